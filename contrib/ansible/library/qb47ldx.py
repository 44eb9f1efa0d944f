#!/usr/bin/python3
# -*- coding: utf-8 -*-
# Ansible module: runs qb47ldx-cli --json on the site host and returns every device's result.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: qb47ldx
short_description: Update QB47 controller devices with qb47ldx-cli
version_added: "1.0"
author:
  - QB47LDX developers
requirements:
  - qb47ldx-cli (package qb47ldx) on the managed host
description:
  - Runs C(qb47ldx-cli COMMAND --json) on the managed host (the site host that reaches the devices)
    and returns one result per device, the device's area tables and version-up plan, and the summary.
  - The devices of one task run in one qb47ldx-cli process, I(parallel) of them at once.
  - The task fails when any device fails (qb47ldx-cli exit code 1) or the command line or the
    settings are wrong (exit code 2); I(devices) is returned in both cases.
  - In check mode C(versionup) runs with C(--dry-run) (logs in, prints the plan, changes nothing) and
    reports C(changed) when the plan would write some device; C(info) runs as usual; C(load),
    C(activate) and C(reset) contact no device and report C(changed).
  - C(changed) is true only when some device was written (image bytes sent), designated or reset; a run
    where every device was current (I(skip_current)) or that only read is not a change.
  - One of I(devices) and I(hosts_file) is required.
options:
  command:
    description: The qb47ldx-cli command.
    type: str
    required: true
    choices: [info, versionup, load, activate, reset]
  devices:
    description: Devices, each C(HOST[:PORT]) as the window's address field takes it.
    type: list
    elements: str
    default: []
  hosts_file:
    description: A file on the managed host with one device per line, C(HOST[:PORT] [LOADPORT]).
    type: path
  file:
    description: C(load) only, the image; the last character of its name names the area.
    type: path
  area:
    description: C(activate) only, the program area to designate.
    type: int
    choices: [1, 2]
  settings:
    description: The settings file [the window's qb47ldx.Ini].
    type: path
  user:
    description: User name [settings ID].
    type: str
  password:
    description:
      - Password, handed over in C(QB47LDX_PASSWORD), never on the command line.
      - Keep it in Ansible Vault or take it from the controller's environment
        (C(lookup('env', 'QB47LDX_PASSWORD'))); never pass it with C(-e), which shows it in the
        controller's process list.
    type: str
  keyfile:
    description: The key file [<chdir>/<settings KEYFILE>.KYF].
    type: path
  dns:
    description: DNS server for host names, C(ADDR[:PORT]).
    type: str
  load_port:
    description: Load port [settings PORT].
    type: int
  parallel:
    description: Devices worked on at once [16].
    type: int
  connect_timeout:
    description: Seconds to wait for each connection.
    type: float
  reply_timeout:
    description: Seconds to wait for each reply.
    type: float
  erase_timeout:
    description: Seconds to wait for the reply to the load start (versionup, load).
    type: float
  dry_run:
    description: C(versionup) only, print the plan and change nothing.
    type: bool
    default: false
  verify:
    description: C(versionup), C(load) - after the CPU reset, log in again and check what the device holds.
    type: bool
    default: false
  canary:
    description: Work on the first N devices alone; the others start only if all N succeeded.
    type: int
  max_failures:
    description: Start no further device once this many devices (C(N)) or this share of them (C(N%)) have
      failed; the devices left out are reported as not started and written to I(failed_hosts).
    type: str
  run_written:
    description: C(versionup) only - designate the program area written instead of program area 1, once the
      load is whole, so the device runs the new image after its reset (with I(verify), checked).
    type: bool
    default: false
  retries:
    description: Retry a device this many times when it fails before its area table is in (never a transfer).
    type: int
  skip_current:
    description: C(versionup), C(load) - leave alone a device whose target area holds the announced version.
    type: bool
    default: false
  failed_hosts:
    description: Write the devices that failed or were left undone to this file, as a hosts file to rerun.
    type: path
  extra_args:
    description: Further qb47ldx-cli options, passed as they are.
    type: list
    elements: str
    default: []
  chdir:
    description: Working directory of qb47ldx-cli; relative FILE2/FILE3 names and the key file are
      taken from it.
    type: path
  executable:
    description: The qb47ldx-cli program.
    type: path
    default: qb47ldx-cli
"""

EXAMPLES = r"""
- name: Version-up of the site's devices
  qb47ldx:
    command: versionup
    hosts_file: /srv/qb47/fleet.txt
    settings: /srv/qb47/qb47ldx.Ini
    chdir: /srv/qb47
    password: "{{ qb47_password }}"   # from Ansible Vault
    parallel: 32
    verify: true
  register: update

- name: Run the image written and prove it runs ("test and confirm")
  qb47ldx:
    command: versionup
    devices: [192.168.10.1, "192.168.10.2:9000"]
    settings: /srv/qb47/qb47ldx.Ini
    chdir: /srv/qb47
    password: "{{ lookup('env', 'QB47LDX_PASSWORD') }}"
    run_written: true
    verify: true
    skip_current: true

- name: Designate program area 2 on one device
  qb47ldx:
    command: activate
    area: 2
    devices: [192.168.10.1]
    password: "{{ qb47_password }}"

- name: The devices that failed
  debug:
    msg: "{{ update.devices | rejectattr('ok') | map(attribute='device') | list }}"
"""

RETURN = r"""
devices:
  description: One entry per device, in the order given. The fields of qb47ldx-cli's JSON result
    (its C(schema) 1, described in json.md beside qb47ldx's README), among them C(ok), C(result),
    C(phase) (where it ended or failed), C(message) (the loader's own text), C(detail), C(reason);
    C(skipped) for a device left alone as current; C(image) (path, area, C(sent) bytes, whether
    complete) once a load began; C(designation) and C(designatedArea) (what the device is designated
    to run after a load began); C(verify) what the check after the reset found. Besides these:
    C(info) the area tables keyed by when they were read (for example C(connected), C(after load),
    C(after reset)); C(plan) the version-up plan; C(messages) every message shown.
  type: list
  elements: dict
  returned: when qb47ldx-cli ran
  sample:
    - device: 192.168.10.1
      schema: 1
      ok: true
      result: ok
      phase: verify
      image: {path: /srv/qb47/FILE3.A02, area: 2, size: 70030, sent: 70030, complete: true}
      designation: designated
      designatedArea: 1
cmd:
  description: The qb47ldx-cli command line that ran (the password is never on it).
  type: list
  elements: str
  returned: always
changed:
  description: Some device was written, designated or reset (in check mode, would be).
  type: bool
  returned: always
summary:
  description: The summary of qb47ldx-cli (devices, succeeded, failed, elapsed, failures).
  type: dict
  returned: when qb47ldx-cli ran
rc:
  description: >
    The exit code of qb47ldx-cli (0 all succeeded or were skipped as current, 1 some device failed,
    2 usage error, 3 interrupted with devices left undone, 4 interrupted with devices cut short).
  type: int
  returned: always
"""

import json
import os

from ansible.module_utils.basic import AnsibleModule

# Commands that change a device when they succeed.
CHANGING = ("versionup", "load", "activate", "reset")


def build_command(p, check_mode):
    args = [p["executable"], p["command"]] + list(p["devices"])
    if p["command"] == "load":
        args.append(p["file"])
    if p["command"] == "activate":
        args.append(str(p["area"]))
    for name, flag in (
        ("hosts_file", "--hosts"),
        ("settings", "--settings"),
        ("user", "--user"),
        ("keyfile", "--keyfile"),
        ("dns", "--dns"),
        ("load_port", "--load-port"),
        ("parallel", "--parallel"),
        ("connect_timeout", "--connect-timeout"),
        ("reply_timeout", "--reply-timeout"),
        ("erase_timeout", "--erase-timeout"),
        ("retries", "--retries"),
        ("canary", "--canary"),
        ("max_failures", "--max-failures"),
        ("failed_hosts", "--failed-hosts"),
    ):
        if p[name] is not None:
            args += [flag, str(p[name])]
    if p["dry_run"] or (check_mode and p["command"] == "versionup"):
        args.append("--dry-run")
    elif p["verify"]:
        args.append("--verify")
    if p["skip_current"]:
        args.append("--skip-current")
    if p["run_written"]:
        args.append("--run-written")
    args += list(p["extra_args"])
    args.append("--json")
    return args


def was_changed(command, dry, devices):
    """Whether some device was (or, in a dry run, would be) written, designated or reset."""
    if command not in CHANGING:
        return False
    if dry:
        # The plan says it: a device whose plan writes a file and that is not already current.
        return any(d.get("ok") and not d.get("skipped") and d.get("plan", {}).get("loadMode", 0) != 0 for d in devices)
    for d in devices:
        if d.get("skipped"):
            continue
        if d.get("image", {}).get("sent", 0) > 0 or d.get("designation") in ("designated", "restored", "unconfirmed", "half-written"):
            return True
        if command in ("activate", "reset") and d.get("ok"):
            return True
    return False


def collect(stdout):
    """Per-device results from the JSON lines, in device order, and the summary."""
    devices = {}
    summary = None
    for line in stdout.splitlines():
        line = line.strip()
        if not line:
            continue
        try:
            event = json.loads(line)
        except ValueError:
            continue
        kind = event.get("event")
        if kind == "summary":
            summary = {k: v for k, v in event.items() if k not in ("event", "t")}
            continue
        if "index" not in event:
            continue
        dev = devices.setdefault(
            event["index"], {"device": event.get("device"), "ok": False, "info": {}, "messages": []}
        )
        if kind == "result":
            dev.update({k: v for k, v in event.items() if k not in ("event", "index", "t")})
        elif kind == "info":
            dev["info"][event.get("when", "")] = {
                k: v for k, v in event.items() if k not in ("event", "device", "index", "t", "when")
            }
        elif kind == "plan":
            dev["plan"] = {k: v for k, v in event.items() if k not in ("event", "device", "index", "t")}
        elif kind == "message":
            dev["messages"].append(event.get("text", ""))
    return [devices[i] for i in sorted(devices)], summary


def main():
    module = AnsibleModule(
        argument_spec=dict(
            command=dict(type="str", required=True, choices=["info", "versionup", "load", "activate", "reset"]),
            devices=dict(type="list", elements="str", default=[]),
            hosts_file=dict(type="path"),
            file=dict(type="path"),
            area=dict(type="int", choices=[1, 2]),
            settings=dict(type="path"),
            user=dict(type="str"),
            password=dict(type="str", no_log=True),
            keyfile=dict(type="path"),
            dns=dict(type="str"),
            load_port=dict(type="int"),
            parallel=dict(type="int"),
            connect_timeout=dict(type="float"),
            reply_timeout=dict(type="float"),
            erase_timeout=dict(type="float"),
            dry_run=dict(type="bool", default=False),
            verify=dict(type="bool", default=False),
            retries=dict(type="int"),
            skip_current=dict(type="bool", default=False),
            run_written=dict(type="bool", default=False),
            canary=dict(type="int"),
            max_failures=dict(type="str"),
            failed_hosts=dict(type="path"),
            extra_args=dict(type="list", elements="str", default=[]),
            chdir=dict(type="path"),
            executable=dict(type="path", default="qb47ldx-cli"),
        ),
        required_if=[("command", "load", ("file",)), ("command", "activate", ("area",))],
        supports_check_mode=True,
    )
    p = module.params
    # devices defaults to [], so required_one_of could never catch a task that names none.
    if not p["devices"] and not p["hosts_file"]:
        module.fail_json(msg="one of devices and hosts_file is required", rc=2)
    if p["dry_run"] and p["command"] != "versionup":
        module.fail_json(msg="dry_run belongs to versionup", rc=2)
    if p["run_written"] and p["command"] != "versionup":
        module.fail_json(msg="run_written belongs to versionup", rc=2)

    args = build_command(p, module.check_mode)
    if module.check_mode and p["command"] not in ("info", "versionup"):
        module.exit_json(changed=True, rc=0, cmd=args, devices=[], msg="check mode: no device contacted")

    environ = {"LC_ALL": "C.UTF-8"}
    if p["password"] is not None:
        environ["QB47LDX_PASSWORD"] = p["password"]
    cwd = p["chdir"] or os.getcwd()
    rc, stdout, stderr = module.run_command(args, cwd=cwd, environ_update=environ)
    devices, summary = collect(stdout)

    changed = was_changed(p["command"], "--dry-run" in args, devices)
    result = dict(changed=changed, rc=rc, cmd=args, devices=devices, summary=summary, stderr=stderr)
    if rc != 0:
        if rc == 2 or summary is None:
            msg = "qb47ldx-cli: " + (stderr.strip() or "exit code %d" % rc)
        else:
            failed = [d["device"] for d in devices if not d.get("ok")]
            msg = "%d of %d devices failed: %s" % (len(failed), len(devices), ", ".join(failed))
        module.fail_json(msg=msg, **result)
    module.exit_json(msg="%d devices succeeded" % len(devices), **result)


if __name__ == "__main__":
    main()
