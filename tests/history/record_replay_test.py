"""Record and replay with f401emu itself: a TCP session with commands at random (seeded)
times, replayed byte for byte with the same trace and final state; a recording cut by a
kill; what a replay refuses; and the same output at any --speed."""

import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

F401EMU = os.environ.get("F401EMU", "")
IMAGE = os.environ.get("F401_FIRMWARE_ELF", "")
DEBUG_IMAGE = IMAGE.replace("/firmware/firmware.elf", "/firmware-debug/firmware.elf")
RECORD = re.compile(rb"^ {0,3}\d{1,4}\.\d{4}, -?\d+;$")
# Host-side figures: the wall clock, and the count of instructions, which includes the idle
# loop's passes that the fast-forward ran before it could skip (how many depends on where the
# host's slices fell, not on anything the board or its peer sees).
WALL_FIELDS = ("wall_seconds", "simulated_seconds_per_wall_second", "instructions")


def report_state(path):
    with open(path) as f:
        r = json.load(f)
    return {k: v for k, v in r.items() if k not in WALL_FIELDS}


class Session:
    """f401emu on a TCP port with a client attached at once, reading all it sends."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([F401EMU, "--serial", "tcp:0", *args, IMAGE],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        line = b""
        deadline = time.monotonic() + 10
        while b"serial on tcp" not in line and time.monotonic() < deadline:
            line = self.proc.stderr.readline()
            if not line:
                break
        m = re.search(rb"127\.0\.0\.1:(\d+)", line)
        if not m:
            self.proc.kill()
            raise AssertionError(f"no port in {line!r}")
        self.sock = socket.create_connection(("127.0.0.1", int(m.group(1))), timeout=10)
        self.received = b""
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            self.received += chunk

    def finish(self, timeout=20):
        rc = self.proc.wait(timeout)
        self.reader.join(5)
        self.sock.close()
        self.proc.stderr.close()
        return rc


class RecordReplay(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="f401rec-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def replay(self, *args):
        return subprocess.run([F401EMU, "-q", *args], capture_output=True, timeout=120)

    def test_a_tcp_session_with_commands_at_random_times_replays_byte_for_byte(self):
        rng = random.Random(2101)
        rec, vcd, report = self.path("s.rec"), self.path("a.vcd"), self.path("a.json")
        s = Session("--speed", "realtime", "--stop-after", "3s", "--record", rec, "--vcd", vcd,
                    "--report", report)
        commands = [b"fvz=200\r", b"start\r"] + [rng.choice(
            [b"fper=3\r", b"adc\r", b"stop\r", b"tim_rst\r", b"fvz=500\r", b"start\r", b"fvz=7\r", b"x\r"])
            for _ in range(8)]
        start = time.monotonic()
        for when, cmd in zip(sorted(rng.uniform(0.1, 2.6) for _ in commands), commands):
            time.sleep(max(0.0, start + when - time.monotonic()))
            cut = rng.randrange(1, len(cmd) + 1)  # some lines arrive in two pieces
            s.sock.sendall(cmd[:cut])
            if cut < len(cmd):
                time.sleep(rng.uniform(0.001, 0.02))
                s.sock.sendall(cmd[cut:])
        self.assertEqual(s.finish(), 0)
        stream = s.received
        self.assertGreater(stream.count(b"\n"), 50)
        for line in stream.split(b"\n")[:-1]:
            self.assertRegex(line, RECORD)

        out = self.replay("--replay", rec, "--speed", "max", "--vcd", self.path("b.vcd"),
                          "--report", self.path("b.json"))
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, stream)
        with open(vcd, "rb") as a, open(self.path("b.vcd"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertEqual(report_state(self.path("b.json")), report_state(report))
        print(f"\nrecording of a 3 s session with {len(commands)} commands: {os.path.getsize(rec)} bytes")

    def test_a_killed_recording_replays_up_to_its_last_second(self):
        rec = self.path("k.rec")
        s = Session("--speed", "realtime", "--record", rec)
        time.sleep(0.2)
        s.sock.sendall(b"fvz=100\rstart\r")
        time.sleep(2.5)
        s.proc.send_signal(signal.SIGKILL)
        s.finish()
        with open(rec) as f:
            text = f.read()
        self.assertNotIn("\nend ", text)
        marks = [int(m) for m in re.findall(r"^at (\d+)$", text, re.M)]
        self.assertTrue(marks, text)
        self.assertGreaterEqual(marks[-1], 16_000_000 * 3 // 2)  # at most the last second lost
        out = self.replay("--replay", rec, "--speed", "max")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertGreater(len(out.stdout), 0)
        self.assertTrue(s.received.startswith(out.stdout))

    def test_a_replay_refuses_another_image_or_other_options(self):
        rec = self.path("r.rec")
        script = self.path("s.txt")
        with open(script, "w") as f:
            f.write("0.01 fvz=5\\r\n")
        made = subprocess.run([F401EMU, "-q", "--speed", "max", "--stop-after", "50ms", "--script", script,
                               "--adc", "noise:1.5:0.2", "--seed", "4", "--record", rec, IMAGE],
                              capture_output=True, timeout=60)
        self.assertEqual(made.returncode, 0, made.stderr)
        cases = [
            (["--adc", "const:1"], 1, "recorded with --adc noise:1.5:0.2, not const:1"),
            (["--seed", "5"], 1, "recorded with --seed 4, not 5"),
            (["--fault", "hsi-not-ready"], 1, "recorded with --fault none, not hsi-not-ready"),
            (["--no-strict"], 1, "recorded in strict mode"),
            (["--pin", "PA1=const:2"], 1, "recorded with --pin (none), not PA1=const:2"),
            (["--script", script], 2, "leave out --script"),
            (["--serial", "pty"], 2, "leave out --serial"),
        ]
        if os.path.exists(DEBUG_IMAGE):
            cases.append(([DEBUG_IMAGE], 1, "is not the one recorded"))
        for args, status, says in cases:
            out = self.replay("--replay", rec, *args)
            self.assertEqual(out.returncode, status, (args, out.stderr))
            self.assertIn(says, out.stderr.decode(), args)
        # The same options named again are no conflict.
        out = self.replay("--replay", rec, "--seed", "4", "--adc", "noise:1.5:0.2", IMAGE)
        self.assertEqual(out.returncode, 0, out.stderr)
        # Not a recording at all.
        out = self.replay("--replay", script)
        self.assertEqual(out.returncode, 1)
        self.assertIn("not an f401emu recording", out.stderr.decode())

    def test_a_recording_that_cannot_be_written_is_a_clear_error(self):
        for target, says in (("/dev/full", "No space left on device"),
                             (self.path("no/such/folder/r.rec"), "does not exist")):
            out = subprocess.run([F401EMU, "-q", "--speed", "max", "--stop-after", "10ms", "--record", target, IMAGE],
                                 capture_output=True, timeout=60)
            self.assertEqual(out.returncode, 1, target)
            err = out.stderr.decode()
            self.assertIn("cannot write the recording", err)
            self.assertIn(says, err)

    def test_an_output_that_is_an_input_or_another_output_is_refused_before_the_run(self):
        image = self.path("fw.elf")
        shutil.copy(IMAGE, image)
        script = self.path("s.txt")
        with open(script, "w") as f:
            f.write("0.01 fvz=5\\r\n")
        csv = self.path("v.csv")
        with open(csv, "w") as f:
            f.write("0,1.0\n1,2.0\n")
        x = self.path("x.out")
        cases = [
            (["--record", image], "--record '%s' is the file the run reads as the image" % image),
            (["--record", script, "--script", script], "is the file the run reads as --script"),
            (["--vcd", csv, "--adc", "csv:" + csv], "is the file the run reads as --adc"),
            (["--record", x, "--vcd", x], "--record and --vcd both name"),
            (["--record", x, "--report", x], "--record and --report both name"),
            (["--coverage", x, "--profile", self.path("./x.out")], "--coverage and --profile both name"),
        ]
        with open(image, "rb") as f:
            image_bytes = f.read()
        for args, says in cases:
            with self.subTest(args=args):
                out = subprocess.run([F401EMU, "-q", "--speed", "max", "--stop-after", "10ms", *args, image],
                                     capture_output=True, timeout=60)
                self.assertEqual(out.returncode, 2, out.stderr)
                self.assertIn(says, out.stderr.decode())
                self.assertFalse(os.path.exists(x), "nothing is written")
        with open(image, "rb") as f:
            self.assertEqual(f.read(), image_bytes, "the image is as it was")
        with open(script) as f:
            self.assertEqual(f.read(), "0.01 fvz=5\\r\n")
        # Outputs that are no regular file may be shared.
        out = subprocess.run([F401EMU, "-q", "--speed", "max", "--stop-after", "10ms", "--vcd", "/dev/null",
                              "--report", "/dev/null", image], capture_output=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)

    def test_an_input_that_is_no_file_of_lines_is_a_clear_error(self):
        # A device without line ends is refused within a bounded read, a folder by name.
        cases = [
            (["--replay", "/dev/zero"], "the recording '/dev/zero', line 1: longer than 262144 bytes without a line end"),
            (["--replay", self.dir], "is a folder, not a file"),
            (["--script", "/dev/zero", IMAGE], "the script '/dev/zero', line 1: longer than 65536 bytes"),
            (["--script", self.dir, IMAGE], "the script '%s' is a folder" % self.dir),
            (["--adc", "csv:/dev/zero", IMAGE], "the analogue input file '/dev/zero', line 1: longer than"),
            (["--adc", "csv:" + self.dir, IMAGE], "is a folder, not a file"),
        ]
        for args, says in cases:
            with self.subTest(args=args):
                out = subprocess.run([F401EMU, "-q", "--speed", "max", "--stop-after", "10ms", *args],
                                     capture_output=True, timeout=60)
                self.assertEqual(out.returncode, 1, out.stderr)
                self.assertIn(says, out.stderr.decode())

    def test_a_recording_with_a_csv_source_replays_from_another_folder(self):
        rec = self.path("r.rec")
        with open(self.path("b.csv"), "w") as f:
            f.write("0,0.5\n0.02,2.5\n")
        made = subprocess.run([F401EMU, "-q", "--speed", "max", "--stop-after", "50ms", "--adc", "csv:b.csv",
                               "--record", rec, IMAGE], capture_output=True, timeout=60, cwd=self.dir)
        self.assertEqual(made.returncode, 0, made.stderr)
        with open(rec) as f:
            self.assertIn("adc csv:" + os.path.realpath(self.path("b.csv")) + "\n", f.read())
        elsewhere = tempfile.mkdtemp(prefix="f401rec-other-")
        self.addCleanup(shutil.rmtree, elsewhere)
        out = subprocess.run([F401EMU, "-q", "--replay", rec], capture_output=True, timeout=60, cwd=elsewhere)
        self.assertEqual(out.returncode, 0, out.stderr)
        # Naming the same file again, by another path, is no conflict.
        out = subprocess.run([F401EMU, "-q", "--replay", rec, "--adc", "csv:./b.csv"], capture_output=True,
                             timeout=60, cwd=self.dir)
        self.assertEqual(out.returncode, 0, out.stderr)

    def test_a_file_size_limit_is_a_message_and_status_1_and_leaves_earlier_files_whole(self):
        import resource

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

        for option, what in (("--vcd", "the trace"), ("--record", "the recording"),
                             ("--coverage", "the coverage tracefile"), ("--profile", "the profile")):
            with self.subTest(option=option):
                target = self.path("out" + option)
                earlier = "earlier file, kept whole\n"
                with open(target, "w") as f:
                    f.write(earlier)
                image = DEBUG_IMAGE if option in ("--coverage", "--profile") and os.path.exists(DEBUG_IMAGE) \
                    else IMAGE
                out = subprocess.run([F401EMU, "-q", "--speed", "max", "--stop-after", "2s", "--script",
                                      self._streaming_script(), option, target, image],
                                     capture_output=True, timeout=120, preexec_fn=limit)
                self.assertEqual(out.returncode, 1, (option, out.returncode, out.stderr))
                err = out.stderr.decode()
                self.assertIn("cannot write " + what, err)
                self.assertIn("File too large", err)
                if option in ("--coverage", "--profile", "--vcd"):
                    with open(target) as f:
                        self.assertEqual(f.read(), earlier, "the earlier file is left as it was")

    def _streaming_script(self):
        script = self.path("stream.txt")
        with open(script, "w") as f:
            f.write("0.01 fvz=500\\r\n0.02 start\\r\n")
            # Commands enough that the recording of them outgrows the limit too.
            for i in range(400):
                f.write("%.3f fper=%d\\r\n" % (0.03 + 0.004 * i, 1 + i % 9))
        return script

    def test_the_same_inputs_give_the_same_output_trace_and_state_at_any_speed(self):
        script = self.path("s.txt")
        with open(script, "w") as f:
            f.write("0.05 fvz=500\\r\n0.2 start\\r\n0.5 fper=7\\r\n0.7 adc\\r\n0.9 fvz=3\\r\n1.0 start\\r\n")
        runs = {}
        for speed in ("max", "realtime"):
            out = subprocess.run([F401EMU, "-q", "--speed", speed, "--stop-after", "1.2s", "--script", script,
                                  "--adc", "noise:1.6:0.3", "--vcd", self.path(speed + ".vcd"),
                                  "--vcd-signals", "all", "--report", self.path(speed + ".json"),
                                  "--record", self.path(speed + ".rec"), IMAGE],
                                 capture_output=True, timeout=60)
            self.assertEqual(out.returncode, 0, out.stderr)
            with open(self.path(speed + ".vcd"), "rb") as f:
                runs[speed] = (out.stdout, f.read(), report_state(self.path(speed + ".json")))
        self.assertGreater(runs["max"][0].count(b"\n"), 100)
        self.assertEqual(runs["max"], runs["realtime"])
        # The recordings differ only in nothing: the inputs and the cycles they were taken at.
        with open(self.path("max.rec")) as a, open(self.path("realtime.rec")) as b:
            strip = lambda t: [l for l in t.splitlines() if not l.startswith("at ")]
            self.assertEqual(strip(a.read()), strip(b.read()))

    def test_button_presses_and_pin_sources_come_back_in_a_replay(self):
        script = self.path("b.txt")
        with open(script, "w") as f:
            f.write("0.01 @button press\n0.02 @button release\n0.03 @button press\n0.04 fvz=5\\r\n")
        rec, report = self.path("b.rec"), self.path("b.json")
        made = subprocess.run([F401EMU, "-q", "--speed", "max", "--stop-after", "60ms", "--script", script,
                               "--pin", "PC0=square:100:0:3.3", "--record", rec, "--report", report, IMAGE],
                              capture_output=True, timeout=60)
        self.assertEqual(made.returncode, 0, made.stderr)
        with open(rec) as f:
            lines = f.read().splitlines()
        self.assertIn("pin PC0=square:100:0:3.3", lines)
        self.assertEqual([l.split()[0] + " " + l.split()[2] for l in lines if l.startswith("button ")],
                         ["button press", "button release", "button press"])
        out = self.replay("--replay", rec, "--report", self.path("c.json"))
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(report_state(self.path("c.json")), report_state(report))
        with open(report) as f:
            nucleo = json.load(f)["nucleo"]
        self.assertEqual((nucleo["b1_presses"], nucleo["b1_pressed"]), (2, True))


if __name__ == "__main__":
    unittest.main()
