#!/usr/bin/env python3
"""Side by side with QEMU: the same probe programs on f401emu and on qemu-system-arm's
netduinoplus2 (another Cortex-M4 board), whole-process wall time, interleaved runs.

Each workload is built twice from bench/qemu/probe.c, once per board. Before any timing, both
boards run each workload once and must print the same bytes: a speed figure of a program that
did something else on one of them would mean nothing.

Columns: f401emu (plain, and with --coverage / --profile on the compute probes), QEMU with
-icount shift=0,sleep=off (one instruction per virtual nanosecond, idle time skipped: QEMU's
deterministic mode, the fair comparison for a cycle-timed board) and QEMU free-running (no
instruction counting; its timers follow the host clock, so the stream takes its simulated time
in wall time).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# The targets this benchmark shows, as ratios of wall time (QEMU's time / f401emu's time).
TARGETS = {
    "compute": {"icount": 2.0, "free": 1.0},
    "ticking": {"icount": 2.0, "free": 1.0},
    "stream": {"icount": 30.0},
}
# --coverage and --profile: within 2x of the plain run on the compute probes.
INSIGHT_LIMIT = 2.0


def parse_args():
    p = argparse.ArgumentParser(prog="scripts/bench --vs-qemu", description=__doc__.split("\n\n")[0])
    p.add_argument("--runs", type=int, default=5, help="interleaved runs of each board and workload (default 5)")
    p.add_argument("--stream-seconds", type=float, default=60.0,
                   help="simulated seconds of the 500 records/s stream (default 60)")
    p.add_argument("--passes", type=int, default=20000,
                   help="CRC-32 passes over 1 KiB in the compute probes (default 20000: about 0.9 G instructions)")
    p.add_argument("--free-stream-runs", type=int, default=1,
                   help="runs of the stream on free-running QEMU, which takes the stream's simulated time in wall "
                        "time (default 1; 0 leaves it out)")
    p.add_argument("--f401emu", default=os.path.join(ROOT, "build", "host", "f401emu"), help="the f401emu to time")
    p.add_argument("--qemu", default="qemu-system-arm", help="the QEMU to time (default qemu-system-arm on PATH)")
    p.add_argument("--json", metavar="FILE", help="also write the figures to FILE as JSON")
    p.add_argument("--no-progress", action="store_true", help="no progress lines on stderr")
    return p.parse_args()


def die(msg):
    print(f"scripts/bench --vs-qemu: {msg}", file=sys.stderr)
    sys.exit(1)


def build(workdir, args):
    gcc = shutil.which("arm-none-eabi-gcc")
    if gcc is None:
        die("arm-none-eabi-gcc not found: install gcc-arm-none-eabi (scripts/deps firmware)")
    records = int(round(args.stream_seconds * 500))
    images = {}
    for board in ("F401", "QEMU"):
        for workload in ("STREAM", "COMPUTE", "TICKING"):
            elf = os.path.join(workdir, f"{workload.lower()}-{board.lower()}.elf")
            cmd = [gcc, "-g", "-O2", "-mcpu=cortex-m4", "-mthumb", "-nostdlib", "-nostartfiles", "-ffreestanding",
                   f"-DBOARD_{board}", f"-DWORKLOAD_{workload}", f"-DSTREAM_RECORDS={records}u",
                   f"-DCOMPUTE_PASSES={args.passes}u", "-T", os.path.join(HERE, "probe.ld"),
                   "-Wl,--no-warn-rwx-segments", "-o", elf, os.path.join(HERE, "probe.c")]
            r = subprocess.run(cmd, capture_output=True, text=True)
            if r.returncode != 0:
                die(f"building the {workload.lower()} probe for {board} failed:\n{r.stderr}")
            images[(workload.lower(), board)] = elf
    return images


# Long enough for every workload: a probe ends asleep with nothing left to do. The timed runs
# stop soon after the probe's end instead (see end_of_probe), so that neither board is timed
# for more than the program.
LONG_RUN = "100000s"


def f401_cmd(args, elf, extra=(), stop_after=LONG_RUN):
    return [args.f401emu, "-q", "--speed", "max", "--stop-after", stop_after, "--serial", "stdio", *extra, elf]


def end_of_probe(report):
    """Simulated seconds until the probe went to sleep for good, from a long run's report: the
    time not spent asleep (a compute probe sleeps only at its end), rounded up, plus a second."""
    seconds = report["simulated_seconds"]
    cycles, idle = report.get("simulated_cycles"), report.get("idle_cycles")
    if cycles and idle is not None:
        seconds *= 1.0 - idle / cycles
    return f"{int(seconds) + 1}s"


def qemu_cmd(args, elf, icount):
    cmd = [args.qemu, "-M", "netduinoplus2", "-display", "none", "-serial", "stdio", "-monitor", "none",
           "-semihosting-config", "enable=on,target=native", "-kernel", elf]
    if icount:
        cmd[1:1] = ["-icount", "shift=0,sleep=off"]
    return cmd


def run(cmd, timeout):
    start = time.perf_counter()
    try:
        r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        die(f"timed out after {timeout} s: {' '.join(cmd)}")
    wall = time.perf_counter() - start
    if r.returncode != 0:
        die(f"exit status {r.returncode}: {' '.join(cmd)}\n{r.stderr.decode(errors='replace')}")
    return wall, r.stdout


def main():
    args = parse_args()
    if args.runs < 1:
        die("--runs takes 1 or more")
    if not os.access(args.f401emu, os.X_OK):
        die(f"{args.f401emu} is not built: run scripts/build first")
    if shutil.which(args.qemu) is None:
        die(f"{args.qemu} not found: install qemu-system-arm (scripts/deps host)")
    progress = (lambda m: None) if args.no_progress else (lambda m: print(m, file=sys.stderr, flush=True))

    workdir = tempfile.mkdtemp(prefix="f401-vs-qemu-")
    try:
        images = build(workdir, args)
        stream_timeout = max(120.0, args.stream_seconds * 3 + 60)
        # The same bytes on both boards, f401emu's count of the instructions each ran, and the
        # simulated time the timed runs need.
        instructions = {}
        stop_after = {}
        for w in ("stream", "compute", "ticking"):
            progress(f"checking the {w} probe prints the same bytes on both boards")
            report = os.path.join(workdir, f"{w}.json")
            _, mine = run(f401_cmd(args, images[(w, "F401")], ["--report", report]), 600.0)
            _, theirs = run(qemu_cmd(args, images[(w, "QEMU")], True), 600.0)
            if mine != theirs or not mine:
                die(f"the {w} probe printed different bytes on the two boards "
                    f"({len(mine)} bytes on f401emu, {len(theirs)} on QEMU)")
            with open(report) as f:
                rep = json.load(f)
            instructions[w] = rep["instructions"]
            stop_after[w] = f"{int(args.stream_seconds) + 1}s" if w == "stream" else end_of_probe(rep)
            _, again = run(f401_cmd(args, images[(w, "F401")], stop_after=stop_after[w]), 600.0)
            if again != mine:
                die(f"the {w} probe did not finish within --stop-after {stop_after[w]} on f401emu")

        # Every column, by workload: (name, command, timeout).
        columns = {}
        for w in ("stream", "compute", "ticking"):
            f_elf, q_elf = images[(w, "F401")], images[(w, "QEMU")]
            stop = stop_after[w]
            cols = [("f401emu", f401_cmd(args, f_elf, stop_after=stop), 600.0)]
            if w != "stream":
                cols.append(("f401emu --coverage",
                             f401_cmd(args, f_elf, ["--coverage", os.path.join(workdir, "c.info")], stop), 600.0))
                cols.append(("f401emu --profile",
                             f401_cmd(args, f_elf, ["--profile", os.path.join(workdir, "c.prof")], stop), 600.0))
            cols.append(("QEMU -icount", qemu_cmd(args, q_elf, True), 600.0))
            cols.append(("QEMU free", qemu_cmd(args, q_elf, False), stream_timeout if w == "stream" else 600.0))
            columns[w] = cols

        times = {(w, name): [] for w, cols in columns.items() for name, _, _ in cols}
        for i in range(args.runs):
            for w, cols in columns.items():
                for name, cmd, timeout in cols:
                    if w == "stream" and name == "QEMU free" and i >= args.free_stream_runs:
                        continue
                    progress(f"run {i + 1}/{args.runs}: {w} on {name}")
                    wall, _ = run(cmd, timeout)
                    times[(w, name)].append(wall)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    def med(w, name):
        t = times.get((w, name), [])
        return statistics.median(t) if t else None

    titles = {
        "stream": f"serial stream, 500 records/s for {args.stream_seconds:g} s, timer interrupt, WFI between records",
        "compute": f"compute: bitwise CRC-32, {instructions['compute'] / 1e6:.1f} M instructions",
        "ticking": f"compute with a 1 kHz SysTick, {instructions['ticking'] / 1e6:.1f} M instructions",
    }
    out = {"machine": {"cores": os.cpu_count(), "load": os.getloadavg()}, "runs": args.runs, "workloads": {}}
    print(f"f401emu against QEMU {qemu_version(args.qemu)} (-M netduinoplus2), whole-process wall time, "
          f"{args.runs} interleaved runs; {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}")
    print("best / median seconds; M instr/s from the median; ratio = QEMU's median / f401emu's median")
    all_met = True
    for w, cols in columns.items():
        print()
        print(titles[w])
        n = instructions[w]
        mine = med(w, "f401emu")
        entry = {"instructions": n, "columns": {}}
        for name, _, _ in cols:
            t = times[(w, name)]
            if not t:
                print(f"  {name:20} (not run)")
                continue
            m = statistics.median(t)
            line = f"  {name:20} {min(t):8.3f} / {m:8.3f} s  {n / m / 1e6:8.0f} M instr/s"
            entry["columns"][name] = {"best": min(t), "median": m, "runs": t}
            if name.startswith("QEMU"):
                ratio = m / mine
                key = "icount" if "icount" in name else "free"
                target = TARGETS[w].get(key)
                verdict = ""
                if target is not None:
                    met = ratio >= target
                    all_met &= met
                    verdict = f"  target >= {target:g}x: {'met' if met else 'NOT met'}"
                line += f"  f401emu is {ratio:6.2f}x{verdict}"
                entry["columns"][name]["ratio"] = ratio
            elif name != "f401emu":
                slower = m / mine
                met = slower <= INSIGHT_LIMIT
                all_met &= met
                line += f"  {slower:5.2f}x the plain run; target <= {INSIGHT_LIMIT:g}x: {'met' if met else 'NOT met'}"
                entry["columns"][name]["vs_plain"] = slower
            print(line)
        out["workloads"][w] = entry
    print()
    print("all targets met" if all_met else "some targets NOT met")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(out, f, indent=1)
    return 0


def qemu_version(qemu):
    r = subprocess.run([qemu, "--version"], capture_output=True, text=True)
    first = r.stdout.splitlines()[0] if r.stdout else ""
    return first.split("version", 1)[-1].split()[0] if "version" in first else "?"


if __name__ == "__main__":
    sys.exit(main())
