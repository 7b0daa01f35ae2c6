#!/usr/bin/env python3
"""Runs the command lines a Markdown file quotes in blocks marked runnable, against the built
tree, and checks that they still say what the file shows.

A fenced block right after a line "<!-- runnable -->" is a transcript: each line starting with
"$ " is a command, run by bash in a scratch folder that holds build/host (the built programs,
also first on the PATH) and build/firmware/firmware.elf (the image). The lines after a command,
up to the next command, are what it must print: each of them must appear, in the block's order,
among the lines of its standard output or of its standard error (the two streams are matched
on their own, as a terminal interleaves them by chance). Within a line "..." stands for any
text; a line of "..." alone is only a reminder that lines were left out. Every command must end
with exit status 0, unless the marker says "<!-- runnable exit=N -->".

A command ending in " &" runs in the background, as the shell would run it: its lines are
waited for (at most 20 s) before the next command, and it is stopped at the end of the file,
so that a board started in one block serves the blocks after it. Loopback ports are not
fixed: the port 5555 of a file's commands is replaced by one free port, and in the
output every 127.0.0.1:PORT reads as 127.0.0.1:PORT and every /dev/pts/N as /dev/pts/N.

"<!-- runnable gdb -->" marks a GDB session as scripts/debug starts it: the board is booted
halted (f401emu --gdb 0 --gdb-wait --serial pty), gdb-multiarch runs in batch mode with a
breakpoint at main, continued to it, then each "(gdb) COMMAND" of the block in turn, with the
serial line in $F401_PTY; the other lines (but those of scripts/debug itself) are its output,
with the source folder taken off the file names as the transcript shortens them. GDB prints
a few lines only when it runs interactively ("Reading symbols from", "Remote debugging using",
"Continuing.", "Detaching from program", "Ending remote debugging."); those are not looked for.

Usage: quoted_commands.py --bin DIR --elf IMAGE FILE.md...   (exit status 1 on a mismatch)
"""

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

MARKER = re.compile(r"^<!--\s*runnable(?P<args>[^>]*?)\s*-->\s*$")
FENCE = re.compile(r"^(\s*)```")
COMMAND_TIMEOUT_S = 60
SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BACKGROUND_WAIT_S = 20


def normalise(line):
    line = re.sub(r"127\.0\.0\.1:\d+", "127.0.0.1:PORT", line)
    line = re.sub(r"/dev/pts/\d+", "/dev/pts/N", line)
    return line.rstrip()


def pattern(expected):
    """A line as the documentation shows it: "..." is any text, a run of blanks any run."""
    parts = [r"\s+".join(re.escape(w) for w in re.split(r"\s+", p)) for p in normalise(expected).strip().split("...")]
    return re.compile(r"^\s*" + ".*".join(parts) + r"\s*$")


class Block:
    def __init__(self, path, line, args, lines):
        self.path, self.line, self.lines = path, line, lines
        self.gdb = "gdb" in args.split()
        m = re.search(r"exit=(\d+)", args)
        self.exit = int(m.group(1)) if m else 0

    def where(self):
        return f"{self.path}:{self.line}"


def blocks_of(path):
    """The runnable blocks of one Markdown file, with the line each starts on."""
    out = []
    lines = open(path, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        m = MARKER.match(lines[i].strip())
        if not m:
            i += 1
            continue
        j = i + 1
        while j < len(lines) and not lines[j].strip():
            j += 1
        f = FENCE.match(lines[j]) if j < len(lines) else None
        if not f:
            raise SystemExit(f"{path}:{i + 1}: a runnable marker not followed by a fenced block")
        indent = len(f.group(1))
        body = []
        k = j + 1
        while k < len(lines) and not FENCE.match(lines[k]):
            body.append(lines[k][indent:] if lines[k][:indent].strip() == "" else lines[k])
            k += 1
        if k == len(lines):
            raise SystemExit(f"{path}:{j + 1}: a runnable block without its closing fence")
        out.append(Block(path, j + 2, m.group("args"), body))
        i = k + 1
    return out


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Matcher:
    """Finds the expected lines in order within each of the two streams."""

    def __init__(self):
        self.pos = {"out": 0, "err": 0}

    def find(self, expected, streams):
        pat = pattern(expected)
        for name in ("out", "err"):
            lines = streams[name]
            for n in range(self.pos[name], len(lines)):
                if pat.match(normalise(lines[n])):
                    self.pos[name] = n + 1
                    return True
        return False


def split_transcript(block_lines):
    """[(command, [expected lines])] of a plain block."""
    steps = []
    for line in block_lines:
        if line.startswith("$ "):
            steps.append((line[2:].strip(), []))
        elif steps and line.strip() and line.strip() != "...":
            steps[-1][1].append(line)
    return steps


def read_lines(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read().split("\n")


def run_plain(block, env, cwd, failures, port, background):
    steps = split_transcript(block.lines)
    if not steps:
        failures.append(f"{block.where()}: a runnable block without a '$ ' command")
        return
    if True:
        for command, expected in steps:
            cmd = re.sub(r"(?<![0-9])5555(?![0-9])", port, command)
            if cmd.endswith("&"):
                out = tempfile.NamedTemporaryFile(dir=cwd, prefix="bg-out-", delete=False)
                err = tempfile.NamedTemporaryFile(dir=cwd, prefix="bg-err-", delete=False)
                proc = subprocess.Popen(["bash", "-c", "exec " + cmd[:-1].strip()], cwd=cwd, env=env,
                                        stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                        start_new_session=True)
                background.append(proc)
                deadline = time.monotonic() + BACKGROUND_WAIT_S
                while True:
                    streams = {"out": read_lines(out.name), "err": read_lines(err.name)}
                    m = Matcher()
                    missing = [e for e in expected if not m.find(e, streams)]
                    if not missing:
                        break
                    if proc.poll() is not None or time.monotonic() > deadline:
                        failures.append(f"{block.where()}: `{command}` (in the background) did not print:\n"
                                        + "\n".join("    " + e for e in missing)
                                        + "\n  it printed:\n" + indent(streams))
                        return
                    time.sleep(0.05)
                continue
            try:
                r = subprocess.run(["bash", "-c", cmd], cwd=cwd, env=env, capture_output=True, text=True,
                                   stdin=subprocess.DEVNULL, timeout=COMMAND_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                failures.append(f"{block.where()}: `{command}` did not end within {COMMAND_TIMEOUT_S} s")
                return
            streams = {"out": r.stdout.split("\n"), "err": r.stderr.split("\n")}
            problems = []
            if r.returncode != block.exit:
                problems.append(f"exit status {r.returncode}, the block expects {block.exit}")
            m = Matcher()
            missing = [e for e in expected if not m.find(e, streams)]
            if missing:
                problems.append("these lines did not come (in this order):\n"
                                + "\n".join("    " + e for e in missing))
            if problems:
                failures.append(f"{block.where()}: `{command}`: " + "; ".join(problems)
                                + "\n  it printed:\n" + indent(streams))
                return


def stop(proc):
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def indent(streams):
    text = []
    for name in ("out", "err"):
        lines = [l for l in streams[name] if l.strip()]
        if lines:
            text.append(f"  [std{name}]")
            text.extend("    " + l for l in lines[-40:])
    return "\n".join(text)


def run_gdb(block, env, cwd, failures):
    commands, expected = [], []
    interactive_only = ("Reading symbols from", "Remote debugging using", "Continuing.",
                        "Detaching from program", "Ending remote debugging.")
    for line in block.lines:
        if line.startswith(interactive_only):
            continue
        if line.startswith("(gdb) "):
            commands.append(line[len("(gdb) "):].strip())
        elif line.startswith("$ ") or line.startswith("scripts/debug:") or not line.strip():
            continue
        elif line.strip() != "...":
            # GDB wraps a long frame line on a terminal ("    at FILE:LINE"); batch mode does not.
            if expected and re.match(r"^\s+at \S+:\d+$", line):
                expected[-1] += " " + line.strip()
            else:
                expected.append(line)
    gdb = shutil.which("gdb-multiarch", path=env["PATH"])
    if not gdb:
        failures.append(f"{block.where()}: gdb-multiarch is not installed (scripts/deps)")
        return
    log = os.path.join(cwd, "f401emu-gdb.log")
    with open(log, "w") as logf:
        board = subprocess.Popen(["f401emu", "--gdb", "0", "--gdb-wait", "--serial", "pty",
                                  "build/firmware/firmware.elf"], cwd=cwd, env=env, stdout=logf,
                                 stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        deadline = time.monotonic() + BACKGROUND_WAIT_S
        port = pty = None
        while time.monotonic() < deadline and board.poll() is None:
            text = open(log).read()
            p = re.search(r"gdb server on 127\.0\.0\.1:(\d+)", text)
            t = re.search(r"serial on (/dev/\S+)", text)
            if p and t:
                port, pty = p.group(1), t.group(1)
                break
            time.sleep(0.05)
        if not port:
            failures.append(f"{block.where()}: the board did not start its GDB server:\n" + open(log).read())
            return
        gdb_env = dict(env, F401_PTY=pty)
        args = [gdb, "-q", "-nx", "-batch", "-ex", "set pagination off", "-ex", "set confirm off",
                "-ex", "set width 80",
                "-ex", f"target remote 127.0.0.1:{port}", "-ex", "break main", "-ex", "continue"]
        for c in commands:
            args += ["-ex", c]
        args.append("build/firmware/firmware.elf")
        try:
            r = subprocess.run(args, cwd=cwd, env=gdb_env, capture_output=True, text=True,
                               stdin=subprocess.DEVNULL, timeout=COMMAND_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            failures.append(f"{block.where()}: the GDB session did not end within {COMMAND_TIMEOUT_S} s")
            return
        streams = {name: text.replace(SOURCE_ROOT + "/", "").split("\n")
                   for name, text in (("out", r.stdout), ("err", r.stderr))}
        m = Matcher()
        missing = [e for e in expected if not m.find(e, streams)]
        if missing:
            failures.append(f"{block.where()}: the GDB session did not print (in this order):\n"
                            + "\n".join("    " + e for e in missing) + "\n  it printed:\n" + indent(streams))
    finally:
        stop(board)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", required=True, help="folder of the built f401emu and f401daq")
    ap.add_argument("--elf", required=True, help="the firmware image")
    ap.add_argument("files", nargs="+", help="Markdown files")
    a = ap.parse_args()
    for what, p in (("--bin", os.path.join(a.bin, "f401emu")), ("--elf", a.elf)):
        if not os.path.isfile(p):
            raise SystemExit(f"quoted_commands: {p} ({what}) does not exist: build it first (scripts/build)")

    failures = []
    count = 0
    for path in a.files:
        blocks = blocks_of(path)
        with tempfile.TemporaryDirectory(prefix="docs-quoted-") as cwd:
            os.makedirs(os.path.join(cwd, "build", "firmware"))
            os.symlink(os.path.abspath(a.bin), os.path.join(cwd, "build", "host"))
            os.symlink(os.path.abspath(a.elf), os.path.join(cwd, "build", "firmware", "firmware.elf"))
            env = dict(os.environ, PATH=os.path.abspath(a.bin) + os.pathsep + os.environ.get("PATH", ""),
                       LC_ALL="C.UTF-8", TERM="dumb")
            env.pop("DISPLAY", None)
            port, background = str(free_port()), []
            try:
                for b in blocks:
                    count += 1
                    if b.gdb:
                        run_gdb(b, env, cwd, failures)
                    else:
                        run_plain(b, env, cwd, failures, port, background)
            finally:
                for proc in background:
                    stop(proc)
    for f in failures:
        print(f, file=sys.stderr)
    print(f"quoted_commands: {count} runnable block(s) in {len(a.files)} file(s), {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
