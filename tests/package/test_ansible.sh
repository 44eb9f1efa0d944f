#!/usr/bin/env bash
# The Ansible module and the example playbook, run by Debian's ansible-core on this machine
# (connection local) against simulated devices on loopback: a version-up of three devices reported
# per device, then a run with an unreachable device that fails the play and names it.
# Usage: test_ansible.sh CONTRIB-ANSIBLE-DIR QB47LDX-CLI QB47LDX-DEVSIM
set -uo pipefail
contrib=$1 cli=$2 devsim=$3
command -v ansible-playbook >/dev/null || { echo "FAIL: ansible-playbook missing (scripts/deps.sh installs ansible-core)" >&2; exit 1; }

work=$(mktemp -d /tmp/qb47-ansible-XXXXXX)
sim_pid=""
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# Three devices on ports the address field can name (below 32768); another base when one is taken.
devices=3
for attempt in $(seq 1 20); do
    base=$((20000 + RANDOM % 12000))
    : >"$work/sim.out" # before the child opens it, so that the first look finds it
    "$devsim" --devices $devices --utility-port $base --load-port $((base + devices)) --state "$work/state" \
        --log "$work/sim.log" >"$work/sim.out" 2>"$work/sim.err" &
    sim_pid=$!
    for _ in $(seq 1 100); do
        [ "$(grep -c '^ready ' "$work/sim.out")" -ge $devices ] && break
        kill -0 "$sim_pid" 2>/dev/null || break
        sleep 0.05
    done
    [ "$(grep -c '^ready ' "$work/sim.out")" -ge $devices ] && break
    kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; sim_pid=""
done
[ -n "$sim_pid" ] || { echo "FAIL: simulator did not start: $(cat "$work/sim.err")" >&2; exit 1; }

site="$work/site"
mkdir -p "$site"
printf '[SYSTEM]\r\nCHECK=QB47\r\nFILE2=FILE2.A01\r\nFILE3=FILE3.A02\r\nF1MEMO=QB47 V2.00\r\nF2MEMO=QB47 V2.00 2024.05.01\r\nID=admin\r\n' >"$site/qb47ldx.Ini"
{ printf 'QB47VER:QB47 V2.00|2024.05.01\n'; head -c 70000 /dev/urandom; } >"$site/FILE3.A02"
{ printf 'QB47VER:QB47 V2.00|2024.05.01\n'; head -c 5000 /dev/urandom; } >"$site/FILE2.A01"
sed -nE 's/^ready utility=([0-9]+) load=([0-9]+)$/127.0.0.1:\1 \2/p' "$work/sim.out" >"$site/fleet.txt"
# The site's own qb47_parallel must outrank the playbook's default.
printf '[qb47_sites]\nlocalhost ansible_connection=local ansible_python_interpreter=/usr/bin/python3 qb47_parallel=3\n' >"$work/inventory.ini"

export ANSIBLE_HOME="$work/ansible" ANSIBLE_LOCAL_TEMP="$work/ansible/tmp" ANSIBLE_REMOTE_TEMP="$work/ansible/tmp"
# The CLI's history goes with the rest of the test's files.
export XDG_DATA_HOME="$work/data"
export ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_GATHERING=explicit
export ANSIBLE_LOCALHOST_WARNING=0 ANSIBLE_INVENTORY_UNPARSED_WARNING=0 ANSIBLE_DEPRECATION_WARNINGS=0
playbook() { # RUN-NAME [ANSIBLE-ARGS...]: output in RUN-NAME.out, the site's results in RUN-NAME/localhost.json
    local name=$1
    shift
    mkdir -p "$work/$name"
    # The password as the README says: from the controller's environment, not -e.
    QB47LDX_PASSWORD=password ansible-playbook -i "$work/inventory.ini" "$contrib/versionup.yml" \
        -e "qb47_dir=$site" -e "qb47ldx_cli=$cli" -e "qb47_report_dir=$work/$name" "$@" \
        >"$work/$name.out" 2>&1
}

fail=0
playbook run1
rc=$?
[ $rc -eq 0 ] || { echo "FAIL: playbook exit $rc" >&2; cat "$work/run1.out" >&2; fail=1; }
# Check mode: the plan would write every device again.
playbook check --check
# Every device holds the announced version: nothing is written, nothing changed.
playbook current -e qb47_skip_current=true

# A fourth device nobody listens on: the play fails and the module names it.
closed=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1] % 12000 + 20000)')
echo "127.0.0.1:$closed" >>"$site/fleet.txt"
# The second run asks the devices to run the image it writes.
playbook run2 -e qb47_run_written=true
rc2=$?
[ $rc2 -ne 0 ] || { echo "FAIL: the play succeeded with an unreachable device" >&2; fail=1; }

python3 - "$work" "$site" "$closed" <<'PY' || fail=1
import hashlib, json, sys
work, site, closed = sys.argv[1], sys.argv[2], sys.argv[3]

def task(run):
    return json.load(open(f"{work}/{run}/localhost.json"))

ok = True
def check(cond, what):
    global ok
    if not cond:
        print("FAIL:", what, file=sys.stderr)
        ok = False

fleet = [l.split()[0] for l in open(f"{site}/fleet.txt") if l.strip()]
r = task("run1")
check(not r.get("failed") and r["rc"] == 0 and r["changed"], f"first run: {r.get('msg')}")
check(r["cmd"][r["cmd"].index("--parallel") + 1] == "3", f"the inventory's qb47_parallel lost: {r['cmd']}")
rc_ = task("check")
check(rc_["changed"] and "--dry-run" in rc_["cmd"], f"check mode: changed {rc_.get('changed')}, cmd {rc_.get('cmd')}")
cur = task("current")
check(not cur.get("failed") and cur["changed"] is False, f"rerun with every device current: {cur.get('changed')}")
check(all(d.get("skipped") for d in cur.get("devices", [])), f"current devices not skipped: {cur.get('devices')}")
devs = r.get("devices", [])
check([d["device"] for d in devs] == fleet[:3], f"devices in order: {[d['device'] for d in devs]}")
for d in devs:
    # The playbook verifies: the device came back after its reset, area 2 holding the new texts.
    check(d.get("ok") is True and d.get("phase") == "verify", f"{d['device']}: {d}")
    check(d.get("verify", {}).get("area") == 2 and d["verify"].get("text", "").startswith("QB47 V2.00"),
          f"{d['device']}: verify {d.get('verify')}")
    check("バージョンアップが完了しました。" in d.get("messages", []), f"{d['device']}: messages {d.get('messages')}")
    check(d.get("plan", {}).get("file") == "FILE3.A02", f"{d['device']}: plan {d.get('plan')}")
    check(d.get("schema") == 1 and d.get("result") == "ok", f"{d['device']}: schema {d.get('schema')}, result {d.get('result')}")
    check(d.get("image", {}).get("sent") == len(open(f"{site}/FILE3.A02", "rb").read()),
          f"{d['device']}: image {d.get('image')}")
    check(any(v.get("target") for v in d.get("info", {}).values()), f"{d['device']}: no area table")
check(r["summary"]["succeeded"] == 3 and r["summary"]["failed"] == 0, f"summary {r['summary']}")
check("--run-written" not in r["cmd"], f"run_written passed on by default: {r['cmd']}")
check("password" not in " ".join(r["cmd"]), "the password is on the command line")
out = open(f"{work}/run1.out").read()
for name in fleet[:3]:
    check(f"{name}: done" in out, f"the play's output does not report {name}")

# The devices hold the image that was chosen.
sha = hashlib.sha256(open(f"{site}/FILE3.A02", "rb").read()).hexdigest()
stored = [json.loads(l) for l in open(f"{work}/sim.log") if '"image_stored"' in l]
check(sorted(e["dev"] for e in stored[:3] if e.get("sha256") == sha) == [0, 1, 2], f"images stored: {stored}")

r2 = task("run2")
out2 = open(f"{work}/run2.out").read()
check(f"127.0.0.1:{closed}: FAILED in connect" in out2, "the play's output does not report the failure")
check(r2.get("failed") and r2["rc"] == 1, f"second run: rc {r2.get('rc')}")
bad = [d for d in r2.get("devices", []) if not d.get("ok")]
check([d["device"] for d in bad] == [f"127.0.0.1:{closed}"], f"failed devices: {bad}")
check(bad and bad[0].get("phase") == "connect", f"failed phase: {bad}")
check(closed in r2.get("msg", ""), f"message: {r2.get('msg')}")
check(len(r2.get("devices", [])) == 4, "every device reported on failure")
check("--run-written" in r2["cmd"], f"run_written not passed on: {r2['cmd']}")
# run_written: by the devices' own state, each designates and runs the area written (area 2 again).
import glob
states = [json.load(open(f)) for f in sorted(glob.glob(f"{work}/state/*/state.json"))]
check(len(states) == 3 and all(s.get("active") == 2 and s.get("running") == 2 for s in states),
      f"device states: {[(s.get('active'), s.get('running')) for s in states]}")
sys.exit(0 if ok else 1)
PY

[ $fail -eq 0 ] && echo "ansible: ok"
exit $fail
