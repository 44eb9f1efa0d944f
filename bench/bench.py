#!/usr/bin/env python3
"""Transfer benchmark of QB47LDX against the device simulator, on loopback.

Measures, side by side and alternating run by run:
  floor   bench_floor_client: blocking sockets, the same login, digest and frames (one round trip per frame)
  cli     qb47ldx-cli load
  window  bench_window_session: the real main window offscreen, the session's default options
for files of 1, 16 and 256 MiB; instructions per frame (callgrind); and a fleet of simulated devices
served by one simulator process and loaded by one qb47ldx-cli process.

Run through bench/run.sh, which builds what is needed first.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

MiB = 1024 * 1024
FRAME = 512
PASSWORD = "password"


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# --- processes --------------------------------------------------------------------------------------


def task_cpu_ns(pid):
    """CPU time of every thread of a live process, in nanoseconds (scheduler accounting)."""
    total = 0
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    total += int(f.read().split()[0])
            except (FileNotFoundError, ProcessLookupError):
                pass
    except FileNotFoundError:
        pass
    return total


SPAWN = None  # bench_spawn_measured, set by Bench


def run_measured(argv, env=None, cwd=None, timeout=1800):
    """Runs argv to its end: (exit code, stdout, stderr, wall seconds, cpu seconds, peak RSS KiB)."""
    out = tempfile.TemporaryFile()
    err = tempfile.TemporaryFile()
    fd, result = tempfile.mkstemp(prefix="qb47-bench-spawn-")
    os.close(fd)
    try:
        p = subprocess.Popen([SPAWN, result] + argv, stdout=out, stderr=err, env=env, cwd=cwd)
        try:
            p.wait(timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        with open(result) as f:
            fields = f.read().split()
    finally:
        os.unlink(result)
    out.seek(0)
    err.seek(0)
    stdout, stderr = out.read().decode(errors="replace"), err.read().decode(errors="replace")
    if len(fields) < 4:
        return (p.returncode or 1, stdout, stderr, 0.0, 0.0, 0)
    code, wall_us, cpu_us, rss = (int(x) for x in fields[:4])
    return (code, stdout, stderr, wall_us / 1e6, cpu_us / 1e6, rss)


def cpu_times():
    """(busy, total) clock ticks of the whole machine, from /proc/stat."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    idle = fields[3] + (fields[4] if len(fields) > 4 else 0)
    total = sum(fields[:8])
    return total - idle, total


def free_port_range(start, count, limit, address="127.0.0.1"):
    """First base port >= start such that base..base+count-1 can all be bound on `address`."""
    base = start
    while base + count <= limit:
        ok = True
        for p in range(base, base + count):
            s = socket.socket()
            try:
                s.bind((address, p))
            except OSError:
                ok = False
                base = p + 1
                break
            finally:
                s.close()
        if ok:
            return base
    raise RuntimeError("no free port range")


class Simulator:
    def __init__(self, exe, workdir, devices, extra=(), tag="", utility_from=21000, load_from=24000,
                 address="127.0.0.1"):
        self.devices = devices
        self.address = address
        self.utility = free_port_range(utility_from, devices, 32767, address)
        self.load = free_port_range(max(load_from, self.utility + devices), devices, 60000, address)
        self.state = os.path.join(workdir, f"sim-state-{devices}{tag}")
        shutil.rmtree(self.state, ignore_errors=True)
        argv = [exe, "--devices", str(devices), "--utility-port", str(self.utility), "--load-port", str(self.load),
                "--address", address, "--state", self.state, "--no-frame-log",
                # Serve again at once after the CPU reset that ends each load: the runs follow each other.
                "--boot-time", "0"] + list(extra)
        self.errlog = open(os.path.join(workdir, f"sim-{devices}{tag}.err"), "w+")
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=self.errlog, text=True)
        self.ports = []
        for _ in range(devices):
            line = self.proc.stdout.readline()
            m = re.match(r"ready utility=(\d+) load=(\d+)", line)
            if not m:
                self.errlog.seek(0)
                raise RuntimeError("simulator did not start: " + line + self.errlog.read())
            self.ports.append((int(m.group(1)), int(m.group(2))))

    def cpu(self):
        return task_cpu_ns(self.proc.pid) / 1e9

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.state, ignore_errors=True)


# --- the three loaders ------------------------------------------------------------------------------


class Bench:
    def __init__(self, args):
        self.args = args
        b = os.path.abspath(args.build)
        global SPAWN
        SPAWN = os.path.join(b, "bench/bench_spawn_measured")
        self.cli = os.path.join(b, "src/ui/qb47ldx-cli")
        self.sim_exe = os.path.join(b, "sim/qb47ldx-devsim")
        self.floor = os.path.join(b, "bench/bench_floor_client")
        self.window = os.path.join(b, "bench/bench_window_session")
        needed = (self.cli, self.sim_exe, SPAWN) + (() if args.mode == "fleet" else (self.floor, self.window))
        for exe in needed:
            if not os.access(exe, os.X_OK):
                raise SystemExit(f"missing {exe}: run bench/run.sh (it builds what is needed)")
        self.work = tempfile.mkdtemp(prefix="qb47-bench-", dir="/tmp")
        # Filled as the runs go, so a failure still reports what was measured.
        self.single_results = {}
        self.fleet_results = {}
        self.env = dict(os.environ, QB47LDX_PASSWORD=PASSWORD)
        self.env.pop("QB47LDX_USER", None)
        with open(os.path.join(self.work, "cli.Ini"), "wb") as f:
            f.write(b"[SYSTEM]\r\nCHECK=QB47\r\n")

    def cleanup(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def make_file(self, size, name):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            left = size
            block = os.urandom(MiB)
            i = 0
            while left > 0:
                # Different bytes in every MiB without the cost of fresh randomness for each.
                chunk = block[i % 251:] + block[:i % 251]
                f.write(chunk[:min(left, MiB)])
                left -= MiB
                i += 1
        return path

    def run_floor(self, sim, dev, path, epoll=False):
        u, l = sim.ports[dev]
        argv = [self.floor] + (["--epoll"] if epoll else []) + ["127.0.0.1", str(u), str(l), path]
        rc, out, err, wall, cpu, rss = run_measured(argv, env=self.env)
        if rc != 0:
            raise RuntimeError("floor client failed: " + err)
        j = json.loads(out.strip().splitlines()[-1])
        return dict(wall=wall, transfer=j["transfer_us"] / 1e6, frames=j["frames"], cpu=cpu, rss=rss)

    def run_cli(self, sim, path, hosts=None, parallel=None, event_loop=None):
        argv = [self.cli, "load", "--json", "--settings", os.path.join(self.work, "cli.Ini")]
        if event_loop:
            argv += ["--event-loop", event_loop]
        if hosts:
            argv += ["--hosts", hosts, "--parallel", str(parallel), path]
        else:
            u, l = sim.ports[0]
            argv += ["--load-port", str(l), f"127.0.0.1:{u}", path]
        rc, out, err, wall, cpu, rss = run_measured(argv, env=self.env)
        if rc != 0:
            raise RuntimeError("qb47ldx-cli failed: " + out[-2000:] + err[-2000:])
        start, end, bytes_sent = {}, {}, {}
        for line in out.splitlines():
            e = json.loads(line)
            if e.get("event") == "phase" and e.get("phase") == "transfer":
                start[e["index"]] = e["t"]
            elif e.get("event") == "phase" and e.get("phase") == "reset":
                end[e["index"]] = e["t"]
            elif e.get("event") == "result":
                bytes_sent[e["index"]] = e.get("image", {}).get("sent", 0)
        if len(end) != len(start) or not start:
            raise RuntimeError("qb47ldx-cli: no transfer seen")
        frames = sum((b + FRAME - 1) // FRAME for b in bytes_sent.values())
        transfer = max(end.values()) - min(start.values())
        return dict(wall=wall, transfer=transfer, frames=frames, cpu=cpu, rss=rss, devices=len(start))

    def run_window(self, sim, path):
        u, l = sim.ports[0]
        ini = os.path.join(self.work, "window.Ini")
        with open(ini, "wb") as f:
            f.write(f"[SYSTEM]\r\nIP=127.0.0.1:{u}\r\nPORT={l}\r\nPASS={PASSWORD}\r\nCHECK=QB47\r\n"
                    f"FILE3={path}\r\n".encode())
        env = dict(self.env, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=self.work)
        rc, out, err, wall, cpu, rss = run_measured([self.window, ini], env=env, cwd=self.work)
        if rc != 0:
            raise RuntimeError("window session failed: " + err[-2000:])
        j = json.loads(out.strip().splitlines()[-1])
        return dict(wall=wall, transfer=j["transfer_us"] / 1e6, frames=j["frames"], cpu=cpu, rss=rss)

    # --- single device ------------------------------------------------------------------------------

    def sizes(self):
        out = []
        for s in self.args.sizes.split(","):
            mib = int(s)
            reps = self.args.reps if self.args.reps else (3 if mib >= 256 else 5)
            out.append((mib, reps))
        return out

    def pin(self, sim):
        """Loader and simulator on one CPU (--cpu): a stop-and-wait exchange runs one side at a time, and
        where the scheduler puts the two sides otherwise decides more than the code does (a wake-up
        across CPUs of a virtual machine can cost more than a whole frame)."""
        if self.args.cpu < 0:
            return
        os.sched_setaffinity(0, {self.args.cpu})
        os.sched_setaffinity(sim.proc.pid, {self.args.cpu})

    def unpin(self, sim=None):
        if self.args.cpu >= 0:
            os.sched_setaffinity(0, range(os.cpu_count()))
            if sim:
                os.sched_setaffinity(sim.proc.pid, range(os.cpu_count()))

    def single(self):
        sim = Simulator(self.sim_exe, self.work, 1)
        self.pin(sim)
        results = self.single_results
        try:
            for mib, reps in self.sizes():
                path = self.make_file(mib * MiB, f"F{mib}M.A02")
                kinds = ["floor", "floor-epoll", "cli", "cli-qt"] + ([] if self.args.no_window else ["window"])
                runs = {k: [] for k in kinds}
                for r in range(reps):
                    order = kinds[r % len(kinds):] + kinds[:r % len(kinds)]
                    for k in order:
                        c0 = sim.cpu()
                        if k == "floor":
                            m = self.run_floor(sim, 0, path)
                        elif k == "floor-epoll":
                            m = self.run_floor(sim, 0, path, epoll=True)
                        elif k == "cli":
                            m = self.run_cli(sim, path)
                        elif k == "cli-qt":
                            m = self.run_cli(sim, path, event_loop="qt")
                        else:
                            m = self.run_window(sim, path)
                        m["sim_cpu"] = sim.cpu() - c0
                        runs[k].append(m)
                        log(f"  {mib:>4} MiB {k:<11} run {r + 1}/{reps}: wall {m['wall']:.3f} s, transfer "
                            f"{m['transfer']:.3f} s, {m['frames'] / m['transfer']:.0f} frames/s, cpu {m['cpu']:.3f} s, "
                            f"rss {m['rss'] / 1024:.1f} MiB, simulator cpu {m['sim_cpu']:.3f} s")
                os.unlink(path)
                results[mib] = runs
        finally:
            sim.stop()
            self.unpin()
        return results

    # --- instructions per frame ---------------------------------------------------------------------

    def callgrind(self):
        if not shutil.which("valgrind"):
            log("valgrind not found: no instruction counts")
            return {}
        # Each answer 1 ms late: every reply finds the loader waiting in its event loop, as in real time
        # (under valgrind the loader is so slow that replies would be waiting already).
        sim = Simulator(self.sim_exe, self.work, 1, extra=["--frame-delay", "1"])
        self.unpin()
        u, l = sim.ports[0]
        counts = {}
        try:
            files = {0: self.make_file(0, "Z0.A02"), 1: self.make_file(MiB, "Z1.A02")}
            kinds = ["floor", "cli"] + ([] if self.args.no_window else ["window"])
            for k in kinds:
                ir = {}
                for mib, path in files.items():
                    outf = os.path.join(self.work, f"callgrind.{k}.{mib}")
                    vg = [shutil.which("valgrind"), "--tool=callgrind", f"--callgrind-out-file={outf}"]
                    env = self.env
                    if k == "floor":
                        argv = vg + [self.floor, "127.0.0.1", str(u), str(l), path]
                    elif k == "cli":
                        argv = vg + [self.cli, "load", "--settings", os.path.join(self.work, "cli.Ini"),
                                     "--load-port", str(l), f"127.0.0.1:{u}", path]
                    else:
                        ini = os.path.join(self.work, "window.Ini")
                        with open(ini, "wb") as f:
                            f.write(f"[SYSTEM]\r\nIP=127.0.0.1:{u}\r\nPORT={l}\r\nPASS={PASSWORD}\r\n"
                                    f"CHECK=QB47\r\nFILE3={path}\r\n".encode())
                        env = dict(self.env, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=self.work)
                        argv = vg + [self.window, ini]
                    rc, out, err, *_ = run_measured(argv, env=env, cwd=self.work)
                    if rc != 0:
                        raise RuntimeError(f"callgrind {k}: " + err[-2000:])
                    with open(outf) as f:
                        m = re.search(r"^totals:\s+(\d+)", f.read(), re.M)
                    ir[mib] = int(m.group(1))
                    os.unlink(outf)
                counts[k] = dict(ir0=ir[0], ir1=ir[1], per_frame=(ir[1] - ir[0]) / (MiB // FRAME))
                log(f"  callgrind {k:<6}: {ir[0]} Ir for an empty file, {ir[1]} for 1 MiB: "
                    f"{counts[k]['per_frame']:.0f} instructions per frame")
        finally:
            sim.stop()
        return counts

    # --- fleet --------------------------------------------------------------------------------------

    def fleet(self):
        counts = [int(n) for n in self.args.fleet.split(",") if n]
        if not counts:
            return {}
        sim = Simulator(self.sim_exe, self.work, max(counts))
        mib = self.args.fleet_mib
        path = self.make_file(mib * MiB, f"FLEET{mib}M.A02")
        results = self.fleet_results
        try:
            for n in counts:
                hosts = os.path.join(self.work, f"hosts{n}.txt")
                with open(hosts, "w") as f:
                    for u, l in sim.ports[:n]:
                        f.write(f"127.0.0.1:{u} {l}\n")
                runs = []
                # One device is one stop-and-wait exchange: placed as in the single-device runs. More
                # devices keep both sides busy at once and get every CPU.
                if n == 1:
                    self.pin(sim)
                else:
                    self.unpin(sim)
                for r in range(self.args.fleet_reps):
                    c0 = sim.cpu()
                    b0, t0 = cpu_times()
                    m = self.run_cli(sim, path, hosts=hosts, parallel=n)
                    m["sim_cpu"] = sim.cpu() - c0
                    b1, t1 = cpu_times()
                    m["machine_busy"] = (b1 - b0) / max(t1 - t0, 1)
                    if m["devices"] != n:
                        raise RuntimeError(f"fleet of {n}: {m['devices']} transfers seen")
                    runs.append(m)
                    log(f"  fleet {n:>3} x {mib} MiB run {r + 1}: wall {m['wall']:.2f} s, transfers "
                        f"{m['transfer']:.2f} s, {m['frames'] / m['transfer']:.0f} frames/s, cli cpu {m['cpu']:.2f} s, "
                        f"rss {m['rss'] / 1024:.1f} MiB, simulator cpu {m['sim_cpu']:.2f} s")
                results[n] = runs
            results["sim_rss"] = sim.rss_kib()
        finally:
            sim.stop()
            self.unpin()
            os.unlink(path)
        return results


# --- fleet against slow devices ---------------------------------------------------------------------


def children_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(x) for x in f.read().split()]
    except (FileNotFoundError, ProcessLookupError):
        return []


def open_files(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except (FileNotFoundError, PermissionError, ProcessLookupError):
        return 0


def run_sampled(argv, env=None, timeout=1800, interval=0.05):
    """As run_measured, and also the most open files the program held (sampled every `interval` s)."""
    r = spawn_sampled(argv, env, timeout, interval)
    return (r["code"], r["out"], r["err"], r["wall"], r["cpu"], r["rss"], r["files"])


def spawn_sampled(argv, env=None, timeout=1800, interval=0.05):
    """Runs argv to its end through bench_spawn_measured: a dict of exit code, output, wall seconds, CPU
    seconds (user + system, and each apart, from wait4), peak RSS KiB and the most open files held."""
    out = tempfile.TemporaryFile()
    err = tempfile.TemporaryFile()
    fd, result = tempfile.mkstemp(prefix="qb47-bench-spawn-")
    os.close(fd)
    peak_files = 0
    try:
        p = subprocess.Popen([SPAWN, result] + argv, stdout=out, stderr=err, env=env)
        deadline = time.monotonic() + timeout
        while p.poll() is None:
            for child in children_of(p.pid):
                peak_files = max(peak_files, open_files(child))
            if time.monotonic() > deadline:
                p.kill()
                p.wait()
                break
            time.sleep(interval)
        with open(result) as f:
            fields = f.read().split()
    finally:
        os.unlink(result)
    out.seek(0)
    err.seek(0)
    stdout, stderr = out.read().decode(errors="replace"), err.read().decode(errors="replace")
    if len(fields) < 6:
        return dict(code=p.returncode or 1, out=stdout, err=stderr, wall=0.0, cpu=0.0, user=0.0, sys=0.0, rss=0,
                    files=peak_files)
    code, wall_us, cpu_us, rss, user_us, sys_us = (int(x) for x in fields[:6])
    return dict(code=code, out=stdout, err=stderr, wall=wall_us / 1e6, cpu=cpu_us / 1e6, user=user_us / 1e6,
                sys=sys_us / 1e6, rss=rss, files=peak_files)


class SlowFleet:
    """One device alone and fleets of N, against devices that answer each frame `delay` ms late; the
    devices spread over simulator processes of at most `per_sim` devices each."""

    def __init__(self, bench, args):
        self.b = bench
        self.args = args
        self.results = []  # one dict per (delay, devices)

    def image_kib(self, devices, delay):
        base = self.args.slow_kib_1ms if delay <= 1 else self.args.slow_kib
        return min(base, self.args.big_fleet_kib) if devices >= 1000 else base

    def start_sims(self, devices, delay):
        sims = []
        # --boot-time 0: the device serves again at once after the CPU reset that ends each load, so the
        # next run finds it ready.
        extra = ["--frame-delay", str(delay), "--timer-spin", str(self.args.timer_spin), "--boot-time", "0"]
        left, u_from, l_from = devices, 21000, 24000
        try:
            while left > 0:
                n = min(left, self.args.per_sim)
                sim = Simulator(self.b.sim_exe, self.b.work, n, extra=extra, tag=f"-d{delay}-{len(sims)}",
                                utility_from=u_from, load_from=l_from)
                sims.append(sim)
                u_from, l_from = sim.utility + n, sim.load + n
                left -= n
        except Exception:
            for sim in sims:
                sim.stop()
            raise
        return sims

    def run(self, sims, devices, path):
        hosts = os.path.join(self.b.work, f"slow-hosts-{devices}.txt")
        with open(hosts, "w") as f:
            for sim in sims:
                for u, l in sim.ports:
                    f.write(f"127.0.0.1:{u} {l}\n")
        argv = [self.b.cli, "load", "--json", "--settings", os.path.join(self.b.work, "cli.Ini"), "--hosts", hosts,
                "--parallel", str(devices), path]
        c0 = [sim.cpu() for sim in sims]
        b0, t0 = cpu_times()
        rc, out, err, wall, cpu, rss, files = run_sampled(argv, env=self.b.env)
        b1, t1 = cpu_times()
        per_sim = [sim.cpu() - c for sim, c in zip(sims, c0)]
        sim_cpu = sum(per_sim)
        if rc != 0:
            raise RuntimeError(f"qb47ldx-cli, {devices} devices: exit {rc}: " + out[-1500:] + err[-1500:])
        ok = 0
        for line in out.splitlines():
            e = json.loads(line)
            ok += e.get("event") == "result" and e.get("ok") is True
        if ok != devices:
            raise RuntimeError(f"qb47ldx-cli, {devices} devices: {ok} succeeded")
        return dict(wall=wall, cpu=cpu, rss=rss, files=files, sim_cpu=sim_cpu, busiest_sim=max(per_sim),
                    machine_busy=(b1 - b0) / max(t1 - t0, 1))

    def measure(self):
        sizes = [int(n) for n in self.args.slow_fleet.split(",") if n]
        delays = [int(d) for d in self.args.delays.split(",") if d]
        for delay in delays:
            for n in sizes:
                kib = self.image_kib(n, delay)
                path = self.b.make_file(kib * 1024, f"SLOW{kib}K.A02")
                frames = (kib * 1024 + FRAME - 1) // FRAME + 1  # and the start command
                single_sims = self.start_sims(1, delay)
                fleet_sims = self.start_sims(n, delay)
                row = dict(devices=n, delay=delay, kib=kib, sims=len(fleet_sims), frames_per_device=frames,
                           single=[], fleet=[])
                try:
                    for r in range(self.args.slow_reps):
                        # Taking turns, so a burst of other work on the machine hits both alike.
                        for kind in (("single", "fleet") if r % 2 == 0 else ("fleet", "single")):
                            sims, count = (single_sims, 1) if kind == "single" else (fleet_sims, n)
                            m = self.run(sims, count, path)
                            row[kind].append(m)
                            log(f"  {delay} ms x {kind} {count:>4} devices, {kib} KiB, run {r + 1}: wall "
                                f"{m['wall']:.2f} s, cli cpu {m['cpu']:.2f} s, rss {m['rss'] / 1024:.1f} MiB, "
                                f"open files {m['files']}, simulator cpu {m['sim_cpu']:.2f} s, machine busy "
                                f"{m['machine_busy'] * 100:.0f} %")
                finally:
                    for sim in single_sims + fleet_sims:
                        sim.stop()
                    os.unlink(path)
                self.results.append(row)
        return self.results


def limit_of(run):
    """Which side held the fleet back: a program that kept a CPU busy, else the machine's CPUs, else
    nothing but the devices' own delay."""
    if run["cpu"] / run["wall"] >= 0.9:
        return "loader"
    if run.get("busiest_sim", 0) / run["wall"] >= 0.9:
        return "simulator"
    if run["machine_busy"] >= 0.85:
        return "CPUs"
    return "device delay"


def report_slow(rows, args):
    lines = []
    w = lines.append
    w(f"Fleet against slow devices: loopback, {os.cpu_count()} CPUs, nice {os.getpriority(os.PRIO_PROCESS, 0)}, "
      f"load average {os.getloadavg()[0]:.2f} at the end; simulator --timer-spin {args.timer_spin}, at most "
      f"{args.per_sim} devices per simulator process; loader and simulators SCHED_{args.sched.upper()}; "
      f"{args.slow_reps} runs each, one device and the fleet taking turns; medians.")
    w("")
    w("Fleet time / one device: the fleet's wall time over one device's wall time, same image, same device delay "
      "(the median of the run-by-run ratios; best: best fleet run over best single run). CLI CPU per frame: the "
      "CLI's user + system CPU over every frame and start command of the run. RSS per device: the fleet's peak "
      "RSS minus one device's, over the devices. Simulator CPU: all simulator processes together, as a share "
      "of one CPU over the fleet's wall time. Machine busy: both CPUs, other work included. Limit, per fleet "
      "run: the loader or a simulator process when it kept a CPU 90 % busy, else the CPUs when the machine was "
      "85 % busy, else the devices' own delay.")
    w("")
    w("| Devices | Delay | Image | Sims | One device s | Fleet s | Fleet / one | Best / best | CLI CPU % | "
      "CLI µs CPU/frame | One device µs CPU/frame | Peak RSS MiB | RSS KiB/device above one | Open files | "
      "Simulator CPU % | Simulator µs CPU/frame | Machine busy % | Limit |")
    w("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for row in rows:
        single, fleet, n = row["single"], row["fleet"], row["devices"]
        frames = row["frames_per_device"] * n
        ratios = [f["wall"] / s["wall"] for f, s in zip(fleet, single)]
        best = min(f["wall"] for f in fleet) / min(s["wall"] for s in single)
        rss_dev = (med([f["rss"] for f in fleet]) - med([s["rss"] for s in single])) / n
        row["ratio"], row["best"], row["rss_per_device"] = med(ratios), best, rss_dev
        row["cli_us_per_frame"] = med([f["cpu"] / frames * 1e6 for f in fleet])
        w(f"| {n:,} | {row['delay']} ms | {row['kib']} KiB | {row['sims']} | {med([s['wall'] for s in single]):.2f} | "
          f"{med([f['wall'] for f in fleet]):.2f} | {med(ratios):.2f}x | {best:.2f}x | "
          f"{med([f['cpu'] / f['wall'] for f in fleet]) * 100:.0f} | {row['cli_us_per_frame']:.1f} | "
          f"{med([s['cpu'] / row['frames_per_device'] * 1e6 for s in single]):.1f} | "
          f"{med([f['rss'] for f in fleet]) / 1024:.1f} | {rss_dev:.1f} | {max(f['files'] for f in fleet)} | "
          f"{med([f['sim_cpu'] / f['wall'] for f in fleet]) * 100:.0f} | "
          f"{med([f['sim_cpu'] / frames * 1e6 for f in fleet]):.1f} | "
          f"{med([f['machine_busy'] for f in fleet]) * 100:.0f} | "
          f"{', '.join(sorted(set(limit_of(f) for f in fleet)))} |")
    w("")
    w("Goals:")
    for row in rows:
        n, d = row["devices"], row["delay"]
        goal = {(1000, 10): 1.3, (128, 1): 1.2}.get((n, d))
        if goal:
            w(f"- {n:,} devices, {d} ms device: fleet time <= {goal}x one device's: {row['ratio']:.2f}x "
              f"(best {row['best']:.2f}x) ({'met' if row['ratio'] <= goal else 'missed'})")
    for row in rows:
        if (row["devices"], row["delay"]) in ((1000, 10), (128, 1)):
            w(f"- CLI CPU per frame <= 6 µs, {row['devices']:,} devices, {row['delay']} ms: "
              f"{row['cli_us_per_frame']:.1f} µs ({'met' if row['cli_us_per_frame'] <= 6 else 'missed'})")
    for row in rows:
        if row["devices"] >= 128:
            w(f"- peak RSS <= 64 KiB per device above one, {row['devices']:,} devices, {row['delay']} ms: "
              f"{row['rss_per_device']:.1f} KiB ({'met' if row['rss_per_device'] <= 64 else 'missed'})")
    return "\n".join(lines)


# --- fleet: the floor against the loader ------------------------------------------------------------


def sha256_file(path):
    import hashlib
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MiB), b""):
            h.update(block)
    return h.hexdigest()


class FleetFloor:
    """Per row (devices, image, device delay): bench_fleet_floor and qb47ldx-cli, taking turns, against the
    same simulators; the CPU of each (wait4), and every device checked in the simulators' logs and state
    after every run. The simulators' own CPU counts for neither."""

    def __init__(self, bench, args):
        self.b = bench
        self.args = args
        self.floor = os.path.join(os.path.abspath(args.build), "bench/bench_fleet_floor")
        if not os.access(self.floor, os.X_OK):
            raise SystemExit(f"missing {self.floor}: run bench/run.sh fleet (it builds what is needed)")
        self.results = []  # one dict per row
        self.huge = None  # the one large run of qb47ldx-cli alone
        # The history the CLI writes after every device stays in the work folder.
        self.env = dict(bench.env, XDG_DATA_HOME=bench.work)

    def versionup(self, hosts, devices, path, parallel=None):
        """qb47ldx-cli's version-up: the devices run program area 1, so FILE3 is loaded, then area 1 is
        designated and the CPU reset; the same exchange as the floor's."""
        ini = os.path.join(self.b.work, "versionup.Ini")
        with open(ini, "wb") as f:
            f.write(f"[SYSTEM]\r\nCHECK=QB47\r\nFILE3={path}\r\n".encode())
        return [self.b.cli, "versionup", "--json", "--settings", ini, "--hosts", hosts, "--parallel",
                str(parallel or devices)]

    @staticmethod
    def rows(text):
        """"DEVICESxKIB:DELAY,..." -> [(devices, kib, delay ms)]."""
        out = []
        for item in (x for x in text.split(",") if x):
            m = re.fullmatch(r"(\d+)x(\d+):(\d+)", item.strip())
            if not m:
                raise SystemExit(f"--floor-rows: {item!r} is not DEVICESxKIB:DELAY")
            devices, kib, delay = (int(g) for g in m.groups())
            if not (1 <= devices <= 20000 and 1 <= kib <= 1024 * 1024 and 0 <= delay <= 1000):
                raise SystemExit(f"--floor-rows: {item!r}: devices 1..20000, KiB 1..1048576, delay 0..1000 ms")
            out.append((devices, kib, delay))
        return out

    def start_sims(self, devices, delay, tag):
        """Simulators of at most --per-sim devices each, every one on its own loopback address, so that
        even 10,000 devices find ports for their listeners."""
        sims = []
        extra = ["--frame-delay", str(delay), "--timer-spin", str(self.args.timer_spin), "--boot-time", "0"]
        try:
            left = devices
            while left > 0:
                n = min(left, self.args.per_sim)
                k = len(sims)
                address = f"127.0.{1 + k // 250}.{2 + k % 250}"
                log_path = os.path.join(self.b.work, f"sim-{tag}-{k}.log")
                sim = Simulator(self.b.sim_exe, self.b.work, n, tag=f"-{tag}-{k}", address=address,
                                extra=extra + ["--log", log_path])
                sim.log_path = log_path
                sims.append(sim)
                left -= n
        except Exception:
            for sim in sims:
                sim.stop()
            raise
        return sims

    @staticmethod
    def log_offsets(sims):
        return [os.path.getsize(sim.log_path) if os.path.exists(sim.log_path) else 0 for sim in sims]

    def verify(self, sims, offsets, kib, sha, area=2):
        """Every device of every simulator: since `offsets`, an accepted login, the image stored whole (size
        and SHA-256 in the log, and the stored file's own bytes), program area 1 designated and a CPU reset
        that rebooted it; and its saved state designating area 1. Waits up to 5 s for the logs' flush."""
        size = kib * 1024
        deadline = time.monotonic() + 5
        while True:
            problems = []
            for sim, off in zip(sims, offsets):
                seen = [dict() for _ in range(sim.devices)]
                with open(sim.log_path, "rb") as f:
                    f.seek(off)
                    for line in f.read().splitlines():
                        e = json.loads(line)
                        d = e.get("dev")
                        if not isinstance(d, int) or not 0 <= d < sim.devices:
                            continue
                        ev = e.get("event")
                        ok = {"result_sent": e.get("result") == "accepted",
                              "image_stored": e.get("area") == area and e.get("size") == size
                              and e.get("sha256") == sha,
                              "area_change": e.get("area") == 1 and e.get("active") == 1 and not e.get("ignored"),
                              "cpu_reset": e.get("reboot") is True}.get(ev)
                        if ok is None:
                            continue
                        s = seen[d].setdefault(ev, [0, 0])
                        s[0] += 1
                        s[1] += 0 if ok else 1
                for d, s in enumerate(seen):
                    for ev in ("result_sent", "image_stored", "area_change", "cpu_reset"):
                        if ev not in s:
                            problems.append(f"{sim.address} device {d}: no {ev}")
                        elif s[ev][1]:
                            problems.append(f"{sim.address} device {d}: {s[ev][1]} wrong {ev}")
            if not problems or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        if problems:
            raise RuntimeError(f"{len(problems)} device problems, first: " + "; ".join(problems[:5]))
        # What the devices keep, read from their state directories rather than from the log.
        for sim in sims:
            for d in range(sim.devices):
                dev_dir = sim.state if sim.devices == 1 else os.path.join(sim.state, f"dev{d}")
                with open(os.path.join(dev_dir, "state.json")) as f:
                    st = json.load(f)
                if st.get("active") != 1 or st["areas"][area - 1].get("size") != size:
                    raise RuntimeError(f"{sim.address} device {d}: state {st.get('active')=}, "
                                       f"size {st['areas'][area - 1].get('size')}")
                if sha256_file(os.path.join(dev_dir, f"area{area}.bin")) != sha:
                    raise RuntimeError(f"{sim.address} device {d}: the stored image differs from the image")

    def hosts_files(self, sims, devices):
        cli_hosts = os.path.join(self.b.work, f"floor-cli-hosts-{devices}.txt")
        floor_hosts = os.path.join(self.b.work, f"floor-hosts-{devices}.txt")
        with open(cli_hosts, "w") as c, open(floor_hosts, "w") as f:
            for sim in sims:
                for u, l in sim.ports:
                    c.write(f"{sim.address}:{u} {l}\n")
                    f.write(f"{sim.address} {u} {l}\n")
        return cli_hosts, floor_hosts

    def run_one(self, kind, sims, devices, kib, sha, cli_hosts, floor_hosts, path):
        if kind == "floor":
            argv = [self.floor, floor_hosts, path]
        else:
            argv = self.versionup(cli_hosts, devices, path) + (["--no-history"] if kind == "cli_nh" else [])
        offsets = self.log_offsets(sims)
        b0, t0 = cpu_times()
        r = spawn_sampled(argv, env=self.env)
        b1, t1 = cpu_times()
        if r["code"] != 0:
            raise RuntimeError(f"{kind}, {devices} devices: exit {r['code']}: " + r["out"][-1500:] + r["err"][-1500:])
        if kind == "floor":
            j = json.loads(r["out"].strip().splitlines()[-1])
            if j["devices"] != devices:
                raise RuntimeError(f"floor: {j['devices']} devices of {devices}")
            r["self"] = j
        else:
            ok = sum(1 for line in r["out"].splitlines()
                     if (e := json.loads(line)).get("event") == "result" and e.get("ok") is True)
            if ok != devices:
                raise RuntimeError(f"qb47ldx-cli, {devices} devices: {ok} succeeded")
        self.verify(sims, offsets, kib, sha)
        r["machine_busy"] = (b1 - b0) / max(t1 - t0, 1)
        del r["out"], r["err"]
        return r

    def measure(self):
        for devices, kib, delay in self.rows(self.args.floor_rows):
            path = self.b.make_file(kib * 1024, f"FLOOR{kib}K.A02")
            sha = sha256_file(path)
            sims = self.start_sims(devices, delay, f"floor{devices}x{kib}d{delay}")
            cli_hosts, floor_hosts = self.hosts_files(sims, devices)
            row = dict(devices=devices, kib=kib, delay=delay, sims=len(sims),
                       frames_per_device=(kib * 1024 + FRAME - 1) // FRAME, floor=[], cli=[], cli_nh=[])
            kinds = ["floor", "cli", "cli_nh"]
            try:
                for r in range(self.args.floor_reps):
                    # Taking turns, so a burst of other work on the machine hits all alike.
                    for kind in kinds[r % 3:] + kinds[:r % 3]:
                        m = self.run_one(kind, sims, devices, kib, sha, cli_hosts, floor_hosts, path)
                        row[kind].append(m)
                        log(f"  {devices} x {kib} KiB, {delay} ms, {kind:<6} run {r + 1}: wall {m['wall']:.2f} s, "
                            f"cpu {m['cpu']:.3f} s (user {m['user']:.3f}, sys {m['sys']:.3f}), rss "
                            f"{m['rss'] / 1024:.1f} MiB, open files {m['files']}, machine busy "
                            f"{m['machine_busy'] * 100:.0f} %; every device checked")
            finally:
                for sim in sims:
                    sim.stop()
                os.unlink(path)
            self.results.append(row)

    def measure_huge(self):
        """qb47ldx-cli alone: one device, then --huge devices, the same image; the peak RSS of each."""
        devices, kib = self.args.huge, self.args.huge_kib
        if devices <= 0:
            return
        path = self.b.make_file(kib * 1024, f"HUGE{kib}K.A02")
        sha = sha256_file(path)
        self.huge = dict(devices=devices, kib=kib, delay=self.args.huge_delay, history=self.args.huge_history,
                         parallel=min(devices, self.args.huge_parallel), runs={})
        try:
            for n in (1, devices):
                sims = self.start_sims(n, self.args.huge_delay, f"huge{n}")
                try:
                    cli_hosts, _ = self.hosts_files(sims, n)
                    offsets = self.log_offsets(sims)
                    # The CLI takes at most 1,024 devices at once; the rest wait for a free slot.
                    argv = self.versionup(cli_hosts, n, path, min(n, self.args.huge_parallel)) + (
                        [] if self.args.huge_history else ["--no-history"])
                    r = spawn_sampled(argv, env=self.env)
                    if r["code"] != 0:
                        tail = (r["out"][-800:] + r["err"][-800:]).strip()
                        raise RuntimeError(f"qb47ldx-cli, {n} devices: exit {r['code']}: {tail}")
                    self.verify(sims, offsets, kib, sha)
                    del r["out"], r["err"]
                    r["sims"] = len(sims)
                    self.huge["runs"][n] = r
                    log(f"  cli alone, {n} x {kib} KiB: wall {r['wall']:.2f} s, cpu {r['cpu']:.2f} s, peak rss "
                        f"{r['rss'] / 1024:.1f} MiB, open files {r['files']}; every device checked")
                finally:
                    for sim in sims:
                        sim.stop()
        except RuntimeError as e:
            self.huge["failed"] = str(e)
            log(f"  cli alone, {devices} devices: failed: {e}")
        finally:
            os.unlink(path)


def report_floor(ff, args):
    lines = []
    w = lines.append
    if ff.results:
        w(f"Fleet against its floor: loopback, {os.cpu_count()} CPUs, nice {os.getpriority(os.PRIO_PROCESS, 0)}, "
          f"load average {os.getloadavg()[0]:.2f} at the end; loader, floor and simulators SCHED_{args.sched.upper()}; "
          f"at most {args.per_sim} devices per simulator process, each on its own loopback address; simulator "
          f"--timer-spin {args.timer_spin}; {args.floor_reps} runs of each program per row, taking turns; medians. CPU: "
          "user + system of the program alone (wait4); the simulators' CPU counts for neither. Floor: "
          "bench_fleet_floor; CLI: qb47ldx-cli versionup --hosts --parallel N (the same exchange: login, load of "
          "FILE3, area change to 1, CPU reset), writing its history as by default; --no-history: the same without. "
          "CLI / floor: the median of the run-by-run ratios; best: best CLI run over best floor run. Per frame: the "
          "CPU over the image's frames of all devices (logins included). Every device was checked after "
          "every run in the simulators' logs and state (login accepted, image stored with its SHA-256, area 1 "
          "designated, CPU reset).")
        w("")
        w("| Devices | Image | Device delay | Frames/device | Sims | Floor CPU s (user / sys) | CLI CPU s (user / sys) | "
          "CLI / floor | Best / best | CLI --no-history CPU s (user / sys) | --no-history / floor | Floor µs CPU/frame | "
          "CLI µs CPU/frame | --no-history µs CPU/frame | Wall s: floor / CLI / --no-history | "
          "Peak RSS MiB: floor / CLI / --no-history | Machine busy % |")
        w("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")

        def cpu(runs):
            return (f"{med([r['cpu'] for r in runs]):.3f} ({med([r['user'] for r in runs]):.3f} / "
                    f"{med([r['sys'] for r in runs]):.3f})")

        for row in ff.results:
            fl, cl, nh, n = row["floor"], row["cli"], row["cli_nh"], row["devices"]
            frames = row["frames_per_device"] * n
            ratios = [c["cpu"] / f["cpu"] for c, f in zip(cl, fl)]
            ratios_nh = [c["cpu"] / f["cpu"] for c, f in zip(nh, fl)]
            best = min(c["cpu"] for c in cl) / min(f["cpu"] for f in fl)
            row["ratio"], row["best"], row["ratio_no_history"] = med(ratios), best, med(ratios_nh)
            each = (fl, cl, nh)
            w(f"| {n:,} | {row['kib']} KiB | {row['delay']} ms | {row['frames_per_device']:,} | {row['sims']} | "
              f"{cpu(fl)} | {cpu(cl)} | {med(ratios):.2f}x | {best:.2f}x | {cpu(nh)} | {med(ratios_nh):.2f}x | "
              + " | ".join(f"{med([r['cpu'] for r in rs]) / frames * 1e6:.1f}" for rs in each) + " | "
              + " / ".join(f"{med([r['wall'] for r in rs]):.2f}" for rs in each) + " | "
              + " / ".join(f"{med([r['rss'] for r in rs]) / 1024:.1f}" for rs in each) + " | "
              + " / ".join(f"{med([r['machine_busy'] for r in rs]) * 100:.0f}" for rs in each) + " |")
    h = ff.huge
    if h:
        if lines:
            w("")
        w(f"qb47ldx-cli versionup alone{'' if h['history'] else ' --no-history'}, {h['devices']:,} devices x "
          f"{h['kib']} KiB with --parallel {h['parallel']:,}, device delay {h['delay']} ms, one run (every device "
          "checked):")
        w("")
        if 1 in h["runs"] and h["devices"] in h["runs"]:
            one, big = h["runs"][1], h["runs"][h["devices"]]
            per = (big["rss"] - one["rss"]) / (h["devices"] - 1) if h["devices"] > 1 else 0
            slot = (big["rss"] - one["rss"]) / (h["parallel"] - 1) if h["parallel"] > 1 else 0
            w("| Devices | Sims | Wall s | CPU s (user / sys) | µs CPU/frame | Peak RSS MiB | RSS KiB/device above one | "
              "RSS KiB per device at once (--parallel) above one | Open files |")
            w("|---|---|---|---|---|---|---|---|---|")
            for n, r in sorted(h["runs"].items()):
                frames = n * ((h["kib"] * 1024 + FRAME - 1) // FRAME)
                w(f"| {n:,} | {r['sims']} | {r['wall']:.2f} | {r['cpu']:.2f} ({r['user']:.2f} / {r['sys']:.2f}) | "
                  f"{r['cpu'] / frames * 1e6:.1f} | {r['rss'] / 1024:.1f} | "
                  f"{per if n > 1 else 0:.1f} | {slot if n > 1 else 0:.1f} | {r['files']} |")
        if h.get("failed"):
            w(f"Failed: {h['failed']}")
    return "\n".join(lines)


# --- report -----------------------------------------------------------------------------------------


def med(xs):
    return statistics.median(xs) if xs else float("nan")


def report(single, cg, fleet, args):
    lines = []
    w = lines.append
    placement = f"loader and simulator on CPU {args.cpu}" if args.cpu >= 0 else "placed by the scheduler"
    w(f"Loopback, {os.cpu_count()} CPUs, nice {os.getpriority(os.PRIO_PROCESS, 0)}, load average "
      f"{os.getloadavg()[0]:.2f} at the end; single device: {placement}; medians of the runs (the loaders take "
      "turns run by run).")
    w("Transfer = load start command to the device record after the end marker; frames/s and MB/s over it.")
    w("")
    w("Vs floor: the median of the ratios of runs taken one after the other; best: best run against best run "
      "(scheduling noise only ever adds time).")
    w("")
    w("| File | Loader | Runs | Wall s | Transfer s | Frames/s | MB/s | CPU s/MiB | Peak RSS MiB | "
      "Vs floor | Best vs best | Simulator CPU |")
    w("|---|---|---|---|---|---|---|---|---|---|---|---|")
    ratios = {}
    for mib, runs in single.items():
        floor = runs["floor"]
        for k, rs in runs.items():
            fps = [r["frames"] / r["transfer"] for r in rs]
            mbs = [r["frames"] * FRAME / r["transfer"] / 1e6 for r in rs]
            cpu = [r["cpu"] / mib for r in rs]
            sim_util = [r["sim_cpu"] / r["wall"] for r in rs]
            sim_pf = [r["sim_cpu"] / r["frames"] * 1e6 for r in rs]
            best = max(fps) / max(r["frames"] / r["transfer"] for r in floor)
            best_text = f"{best * 100:.1f} %" if k != "window" else "-"
            if k == "floor":
                vs = "1"
            elif k in ("cli", "cli-qt", "floor-epoll"):
                rr = [(c["frames"] / c["transfer"]) / (f["frames"] / f["transfer"]) for c, f in zip(rs, floor)]
                ratios[(mib, k)] = med(rr)
                vs = f"{med(rr) * 100:.1f} % of frames/s"
            else:
                extra = [c["wall"] - f["wall"] for c, f in zip(rs, floor)]
                ratios[(mib, k)] = med(extra)
                vs = f"+{med(extra):.2f} s wall"
            w(f"| {mib} MiB | {k} | {len(rs)} | {med([r['wall'] for r in rs]):.3f} | "
              f"{med([r['transfer'] for r in rs]):.3f} | {med(fps):,.0f} | {med(mbs):.2f} | {med(cpu):.4f} | "
              f"{med([r['rss'] for r in rs]) / 1024:.1f} | {vs} | {best_text} | {med(sim_pf):.1f} µs/frame, "
              f"{med(sim_util) * 100:.0f} % busy |")
    if cg:
        w("")
        w("| Loader | Instructions per frame (callgrind, 1 MiB minus empty file) | Instructions, empty file |")
        w("|---|---|---|")
        for k, c in cg.items():
            w(f"| {k} | {c['per_frame']:,.0f} | {c['ir0']:,} |")
    one_fps = None
    if fleet:
        w("")
        w(f"Fleet: one simulator process with N devices, one qb47ldx-cli --hosts --parallel N; {args.fleet_mib} MiB "
          "per device (one device placed as in the single-device runs, more devices on every CPU); aggregate "
          "frames/s from the first transfer start to the last transfer end. CPU ceiling: "
          "what all CPUs of the machine would carry at the measured CPU cost per frame of loader plus simulator; "
          "machine busy: all CPUs, other work included.")
        w("")
        w("| Devices | Runs | Wall s | Aggregate frames/s | vs N x one device | CLI CPU % | CLI µs CPU/frame | "
          "Peak RSS MiB | Simulator CPU % | Simulator µs CPU/frame | CPU ceiling frames/s | Machine busy % |")
        w("|---|---|---|---|---|---|---|---|---|---|---|---|")
        for n, rs in fleet.items():
            if n == "sim_rss":
                continue
            fps = med([r["frames"] / r["transfer"] for r in rs])
            if n == 1:
                one_fps = fps
            vs = f"{fps / (n * one_fps) * 100:.1f} %" if one_fps else "-"
            w(f"| {n} | {len(rs)} | {med([r['wall'] for r in rs]):.2f} | {fps:,.0f} | {vs} | "
              f"{med([r['cpu'] / r['wall'] for r in rs]) * 100:.0f} | "
              f"{med([r['cpu'] / r['frames'] * 1e6 for r in rs]):.1f} | {med([r['rss'] for r in rs]) / 1024:.1f} | "
              f"{med([r['sim_cpu'] / r['wall'] for r in rs]) * 100:.0f} | "
              f"{med([r['sim_cpu'] / r['frames'] * 1e6 for r in rs]):.1f} | "
              f"{med([os.cpu_count() * r['frames'] / (r['cpu'] + r['sim_cpu']) for r in rs]):,.0f} | "
              f"{med([r.get('machine_busy', 0) for r in rs]) * 100:.0f} |")
    # Targets.
    w("")
    w("Targets:")
    for mib in (16, 256):
        if (mib, "cli") in ratios:
            r = ratios[(mib, "cli")]
            best = max(c["frames"] / c["transfer"] for c in single[mib]["cli"]) / max(
                f["frames"] / f["transfer"] for f in single[mib]["floor"])
            w(f"- qb47ldx-cli >= 95 % of the floor's frames/s at {mib} MiB: {r * 100:.1f} % pairwise, "
              f"{best * 100:.1f} % best against best ({'met' if min(r, best) >= 0.95 else 'missed'})")
    for mib in single:
        if (mib, "window") in ratios:
            e = ratios[(mib, "window")]
            w(f"- window <= floor + about 10 s at {mib} MiB: +{e:.2f} s ({'met' if e <= 10.5 else 'missed'})")
    if 1 in single and 256 in single:
        d = (med([r["rss"] for r in single[256]["cli"]]) - med([r["rss"] for r in single[1]["cli"]])) / 1024
        w(f"- qb47ldx-cli peak RSS 256 MiB minus 1 MiB within 5 MB: {d:+.2f} MiB ({'met' if abs(d) * 1.048576 <= 5 else 'missed'})")
        if "window" in single[1]:
            d = (med([r["rss"] for r in single[256]["window"]]) - med([r["rss"] for r in single[1]["window"]])) / 1024
            w(f"- window peak RSS 256 MiB minus 1 MiB: {d:+.2f} MiB")
    if fleet and 128 in fleet and one_fps:
        fps = med([r["frames"] / r["transfer"] for r in fleet[128]])
        w(f"- 128 devices >= 80 % of 128 x one device: {fps / (128 * one_fps) * 100:.1f} % "
          f"({'met' if fps >= 0.8 * 128 * one_fps else 'missed: see the CPU columns'})")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("mode", nargs="?", default="transfer", choices=["transfer", "fleet"],
                    help="transfer: one device per loader, instructions per frame, a fleet of fast devices "
                         "[default]; fleet: one device alone and fleets against devices that answer late")
    ap.add_argument("--build", required=True, help="build directory holding the programs")
    ap.add_argument("--sizes", default="1,16,256", help="file sizes in MiB [1,16,256]")
    ap.add_argument("--reps", type=int, default=0, help="runs per size [5, and 3 for 256 MiB]")
    ap.add_argument("--no-window", action="store_true", help="leave out the window's session path")
    ap.add_argument("--no-callgrind", action="store_true", help="leave out the instruction counts")
    ap.add_argument("--fleet", default="1,16,128", help="fleet sizes, empty for none [1,16,128]")
    ap.add_argument("--fleet-mib", type=int, default=4, help="file size per fleet device in MiB [4]")
    ap.add_argument("--fleet-reps", type=int, default=3, help="runs per fleet size [3]")
    ap.add_argument("--slow-fleet", default="16,128,1000", help="fleet: fleet sizes [16,128,1000]")
    ap.add_argument("--delays", default="1,10", help="fleet: device delays per frame in ms [1,10]")
    ap.add_argument("--slow-kib", type=int, default=256, help="fleet: image KiB with the 10 ms device [256]")
    ap.add_argument("--slow-kib-1ms", type=int, default=1024, help="fleet: image KiB with the 1 ms device [1024]")
    ap.add_argument("--big-fleet-kib", type=int, default=256,
                    help="fleet: image KiB at most for 1,000 devices and more [256]")
    ap.add_argument("--per-sim", type=int, default=250,
                    help="fleet: devices per simulator process at most, 1..1024 [250]")
    ap.add_argument("--timer-spin", type=int, default=0,
                    help="fleet: the simulator's --timer-spin in µs [0: a spinning simulator takes a CPU from "
                         "the fleet]")
    ap.add_argument("--slow-reps", type=int, default=3, help="fleet: runs of each row [3]")
    ap.add_argument("--sched", choices=["batch", "normal"], default="batch",
                    help="fleet: scheduling policy of the loader and the simulators [batch: on one machine the two "
                         "sides would otherwise preempt each other at every frame they send, which real devices "
                         "never do]")
    ap.add_argument("--floor-rows", default="1000x1:0,1000x64:10,128x512:1",
                    help="fleet: rows of bench_fleet_floor against qb47ldx-cli, DEVICESxKIB:DELAY_MS, empty for none "
                         "[1000x1:0,1000x64:10,128x512:1]")
    ap.add_argument("--floor-reps", type=int, default=3, help="fleet: runs of each program per floor row [3]")
    ap.add_argument("--huge", type=int, default=10000,
                    help="fleet: devices of one run of qb47ldx-cli alone (and one device), 0 for none [10000]")
    ap.add_argument("--huge-kib", type=int, default=8, help="fleet: image KiB of that run [8]")
    ap.add_argument("--huge-parallel", type=int, default=1024,
                    help="fleet: --parallel of that run [1024, the most qb47ldx-cli takes]")
    ap.add_argument("--huge-delay", type=int, default=0, help="fleet: device delay in ms of that run [0]")
    ap.add_argument("--huge-history", action="store_true",
                    help="fleet: let that run write its history too [--no-history: a line with fdatasync per device "
                         "would make 10,000 devices take minutes]")
    ap.add_argument("--json", help="also write every measurement to this file")
    ap.add_argument("--cpu", type=int, default=os.cpu_count() - 1,
                    help="CPU for the loader and the simulator in the single-device runs [the last]; -1 to let the "
                         "scheduler place them (the fleet always has every CPU)")
    ap.add_argument("--nice", type=int, default=-10,
                    help="run everything at this nice value when allowed (root) [-10], so background work on "
                         "the machine disturbs the figures less; 0 to leave it")
    args = ap.parse_args()
    if not 1 <= args.per_sim <= 1024:
        ap.error("--per-sim: 1..1024 (what one simulator process serves)")
    if not (0 <= args.huge <= 20000 and 1 <= args.huge_parallel <= 20000 and 1 <= args.huge_kib <= 1024 * 1024 and 0 <= args.huge_delay <= 1000):
        ap.error("--huge 0..20000, --huge-kib 1..1048576, --huge-delay 0..1000")
    if args.nice:
        try:
            os.setpriority(os.PRIO_PROCESS, 0, args.nice)
        except OSError:
            log(f"cannot set nice {args.nice} (not root?): running at {os.getpriority(os.PRIO_PROCESS, 0)}")

    b = Bench(args)
    t0 = time.time()

    def on_signal(signum, _frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    if args.mode == "fleet":
        if args.sched == "batch":
            os.sched_setscheduler(0, os.SCHED_BATCH, os.sched_param(0))  # inherited by every program started
        sf = SlowFleet(b, args)
        ff = FleetFloor(b, args)
        try:
            if args.floor_rows:
                log("fleet against its floor:")
                ff.measure()
            if args.huge:
                log(f"qb47ldx-cli alone, {args.huge} devices:")
                ff.measure_huge()
            if args.slow_fleet:
                log("fleet against slow devices:")
                sf.measure()
        except (RuntimeError, KeyboardInterrupt) as e:
            log(f"benchmark stopped: {e}")
            failed = True
        else:
            failed = False
        finally:
            b.cleanup()
        if ff.results or ff.huge:
            print(report_floor(ff, args))
            print()
        if sf.results:
            print(report_slow(sf.results, args))
        print(f"\n(benchmark took {time.time() - t0:.0f} s)")
        if args.json:
            with open(args.json, "w") as f:
                json.dump(dict(floor=ff.results, huge=ff.huge, slow=sf.results), f, indent=1, default=str)
        sys.exit(1 if failed else 0)
    single, cg, fleet = {}, {}, {}
    try:
        log("single device:")
        if args.sizes:
            b.single()
        if not args.no_callgrind:
            log("instructions per frame:")
            cg = b.callgrind()
        if args.fleet:
            log("fleet:")
            b.fleet()
    except (RuntimeError, KeyboardInterrupt) as e:
        # Print what was measured before the failure.
        log(f"benchmark stopped: {e}")
        failed = True
    else:
        failed = False
    finally:
        b.cleanup()
    single, fleet = b.single_results, b.fleet_results
    text = report(single, cg, fleet, args)
    print(text)
    print(f"\n(benchmark took {time.time() - t0:.0f} s)")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(dict(single={str(k): v for k, v in single.items()}, callgrind=cg,
                           fleet={str(k): v for k, v in fleet.items()}), f, indent=1)
    if failed:
        sys.exit(1)


if __name__ == "__main__":
    main()
