"""Runs f401emu with its GDB server and talks to it: through the real gdb-multiarch in batch
mode, through a raw socket, and over the board's serial line (a TCP port). Paths come from
the environment that ctest sets: F401EMU, F401_FIRMWARE_ELF, GDB (default gdb-multiarch).
Every wait has a bound in wall time; nothing here resolves a host name."""

import os
import re
import socket
import subprocess
import tempfile
import threading
import time
import unittest

F401EMU = os.environ.get("F401EMU", "")
IMAGE = os.environ.get("F401_FIRMWARE_ELF", "")
UNCLAIMED_IMAGE = os.environ.get("F401_UNCLAIMED_IMAGE", "")
GDB = os.environ.get("GDB", "gdb-multiarch")

RECORD = re.compile(rb"^ {0,3}\d{1,4}\.\d{4}, -?\d+;$")


class Emulator:
    """f401emu --gdb 0 with the serial line on a TCP port, its stderr collected."""

    def __init__(self, *args, image=None, wait=True, serial="tcp:0"):
        cmd = [F401EMU, "--gdb", "0", "--serial", serial]
        if wait:
            cmd.append("--gdb-wait")
        cmd += list(args) + [image or IMAGE]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.lines = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.gdb_port = int(self.wait_for(r"gdb server on 127\.0\.0\.1:(\d+)").group(1))
        if serial == "pty":
            self.pty_path = self.wait_for(r"serial on (/dev/pts/\d+)").group(1)
        else:
            self.serial_port = int(self.wait_for(r"serial on tcp 127\.0\.0\.1:(\d+)").group(1))

    def _read(self):
        for raw in self.proc.stderr:
            with self._lock:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))

    def stderr(self):
        with self._lock:
            return "\n".join(self.lines)

    def wait_for(self, pattern, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            m = re.search(pattern, self.stderr())
            if m:
                return m
            if self.proc.poll() is not None:
                self._reader.join(1)
                m = re.search(pattern, self.stderr())
                if m:
                    return m
                raise AssertionError(f"f401emu ended (status {self.proc.returncode}) before "
                                     f"printing /{pattern}/:\n{self.stderr()}")
            time.sleep(0.02)
        raise AssertionError(f"f401emu did not print /{pattern}/ within {timeout} s:\n{self.stderr()}")

    def serial(self):
        return SerialLine(self.serial_port)

    def gdb(self, commands, timeout=60):
        return run_gdb(self.gdb_port, commands, timeout)

    def wait_exit(self, timeout=10.0):
        """The exit status, once the process has ended and all it wrote on stderr is read."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"f401emu still runs after {timeout} s:\n{self.stderr()}")
        # The last lines may still be in the pipe: the reader ends at its end of file.
        self._reader.join(timeout)
        return status

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(2)
        self.proc.stderr.close()


def run_gdb(port, commands, timeout=60):
    """gdb-multiarch -batch on the image, connected to the port; returns its output."""
    script = "set pagination off\nset confirm off\nset width 0\n" + \
             f"target remote 127.0.0.1:{port}\n" + commands.strip() + "\n"
    with tempfile.NamedTemporaryFile("w", suffix=".gdb", delete=False) as f:
        f.write(script)
        path = f.name
    try:
        out = subprocess.run([GDB, "-nx", "-batch", "-x", path, IMAGE], capture_output=True, text=True,
                             timeout=timeout)
    finally:
        os.unlink(path)
    return out.stdout + out.stderr


class SerialLine:
    """The board's USART2 as a TCP client: bytes in, lines out."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def read_lines(self, count, timeout=10.0):
        deadline = time.monotonic() + timeout
        while self.buf.count(b"\n") < count and time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            self.buf += chunk
        lines = self.buf.split(b"\n")
        done, self.buf = lines[:count], b"\n".join(lines[count:]) if len(lines) > count else b""
        return done

    def drain(self, quiet=0.2):
        """What arrives until the line has been quiet for `quiet` seconds."""
        got = self.buf
        self.buf = b""
        while True:
            self.sock.settimeout(quiet)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return got
            if not chunk:
                return got
            got += chunk

    def close(self):
        self.sock.close()


def packet(payload):
    if isinstance(payload, str):
        payload = payload.encode()
    return b"$" + payload + b"#" + b"%02x" % (sum(payload) & 0xFF)


class RawClient:
    """A debugger made by hand, for the inputs a real one never sends."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def recv_until(self, pred, timeout=5.0):
        deadline = time.monotonic() + timeout
        while not pred(self.buf):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no answer within {timeout} s; got {self.buf!r}")
            self.sock.settimeout(left)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError(f"the server closed the connection; got {self.buf!r}")
            self.buf += chunk

    def ack(self):
        """The next acknowledgement byte ('+' or '-')."""
        self.recv_until(lambda b: len(b) >= 1)
        c, self.buf = self.buf[:1], self.buf[1:]
        return c

    def reply(self, timeout=5.0):
        """The next packet's payload (acknowledged)."""
        def complete(b):
            i = b.find(b"$")
            j = b.find(b"#", i + 1) if i >= 0 else -1
            return j >= 0 and len(b) >= j + 3
        self.recv_until(complete, timeout)
        i = self.buf.find(b"$")
        j = self.buf.find(b"#", i + 1)
        payload, self.buf = self.buf[i + 1:j], self.buf[j + 3:]
        self.sock.sendall(b"+")
        return payload

    def ask(self, payload, timeout=5.0):
        self.send(packet(payload))
        a = self.ack()
        if a != b"+":
            raise AssertionError(f"{payload!r} was answered {a!r}")
        return self.reply(timeout)

    def close(self):
        self.sock.close()


def script_file(text):
    """A --script file holding `text`; the caller removes it."""
    f = tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False)
    f.write(text)
    f.close()
    return f.name


class EmulatorCase(unittest.TestCase):
    """A test that starts emulators and script files, each closed or removed at its end."""

    def start(self, *args, **kw):
        emu = Emulator(*args, **kw)
        self.addCleanup(emu.close)
        return emu

    def script(self, text):
        path = script_file(text)
        self.addCleanup(os.unlink, path)
        return path
