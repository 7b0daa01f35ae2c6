"""Reverse execution with the real gdb-multiarch against f401emu --gdb: stepping back and
forth over the receive interrupt, reverse-continue to a watchpoint, the reverse line
commands, and what the serial line sees while the board stands in the past."""

import os
import re
import subprocess
import tempfile
import time
import unittest

import harness
from harness import RECORD, Emulator, EmulatorCase, RawClient, packet, script_file

FIRMWARE_MAIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "firmware", "Core", "Src",
                             "main.cpp")


def source_line(text):
    """The number of the firmware's main.cpp line that holds `text` (the lines move when the
    source is edited or reformatted; what the test follows is the statement)."""
    with open(FIRMWARE_MAIN) as f:
        for n, line in enumerate(f, 1):
            if text in line:
                return n
    raise AssertionError(f"no line of {FIRMWARE_MAIN} holds {text!r}")



# The whole register file and the top of the stack and the receive buffer, between markers.
CAPTURE = """
    echo <<<\\n
    info registers
    info registers s0 s1 fpscr
    x/2xw $sp
    output headRX
    echo \n
    x/8xb bufferRX
    echo >>>\\n
"""


def states(out):
    return [s.strip() for s in re.findall(r"<<<\n(.*?)>>>", out, re.S)]


class TimeTravel(EmulatorCase):
    def run_then_halt(self, emu, simulated=5.0, cap=120.0):
        """A raw debugger that lets the board run flat out until its present has reached
        `simulated` seconds, then halts it: a bound in simulated time, whatever the machine's
        load, with a wall-time cap."""
        c = RawClient(emu.gdb_port)
        self.addCleanup(c.close)
        c.ask("?")
        deadline = time.monotonic() + cap
        while True:
            c.send(packet("c"))
            self.assertEqual(c.ack(), b"+")
            time.sleep(0.3)
            c.send(b"\x03")
            self.assertTrue(c.reply(timeout=30).startswith(b"T"))
            present = self.present(c)
            if present >= simulated:
                return c
            self.assertLess(time.monotonic(), deadline,
                            f"the board ran {present} s of the {simulated} s wanted in {cap} s")

    def present(self, c, in_the_past=False):
        """The present in simulated seconds, as `monitor history` gives it; with
        `in_the_past`, also whether the board stands in the past."""
        text = bytes.fromhex(c.ask("qRcmd," + b"history".hex(), timeout=30).decode()).decode()
        m = re.search(r"in the present: ([\d.]+) s simulated", text) or \
            re.search(r"before the present at ([\d.]+) s", text)
        self.assertIsNotNone(m, text)
        return (float(m.group(1)), "in the past:" in text) if in_the_past else float(m.group(1))

    def test_qsupported_offers_reverse_step_and_continue(self):
        emu = self.start("--speed", "max")
        c = RawClient(emu.gdb_port)
        self.addCleanup(c.close)
        reply = c.ask("qSupported:multiprocess+;swbreak+;hwbreak+")
        self.assertIn(b"ReverseStep+", reply)
        self.assertIn(b"ReverseContinue+", reply)

    def test_stepping_back_over_the_usart_interrupt_gives_the_states_of_the_forward_run(self):
        # The second received byte's interrupt: from its handler's first instruction a few
        # steps on, then back across the exception entry into the interrupted code, and
        # forward again to the present.
        script = self.script("0.05 xyz\n")
        ahead, back = 5, 9
        walk = """
            break USART2_IRQHandler if headRX == 1
            continue
            delete
        """ + CAPTURE + ("stepi\n" + CAPTURE) * ahead
        forward = self.start("--speed", "max", "--script", script)
        f = states(forward.gdb(walk + "detach\n", timeout=120))
        self.assertEqual(len(f), ahead + 1)

        emu = self.start("--speed", "max", "--script", script)
        out = emu.gdb(walk + ("reverse-stepi\n" + CAPTURE) * back + ("stepi\n" + CAPTURE) * back +
                      "monitor history\ndetach\n", timeout=120)
        s = states(out)
        self.assertEqual(len(s), ahead + 1 + 2 * back, out)
        self.assertEqual(s[:ahead + 1], f)  # another process, the same forward run
        present = ahead
        went_back = s[present + 1:present + 1 + back]
        came_again = s[present + 1 + back:]
        # Back: the forward states in reverse order, then the code the interrupt came into.
        self.assertEqual(went_back[:ahead], list(reversed(f[:ahead])))
        self.assertRegex(went_back[ahead - 1], r"\npc\s+\S+\s+\S+ <USART2_IRQHandler\(\)>")
        self.assertNotRegex(went_back[-1], r"\npc\s+\S+\s+\S+ <USART2_IRQHandler")
        self.assertRegex(went_back[-1], r"\nxpsr\s+0x[0-9a-f]+?000000\s")  # thread mode
        # Forward again through the same history, up to the present.
        self.assertEqual(came_again, list(reversed(went_back[:-1])) + [f[-1]])
        self.assertIn("in the present:", out)

    def test_reverse_continue_to_a_write_watchpoint_on_headRX_stops_at_the_store_in_the_handler(self):
        emu = self.start("--speed", "max", "--script", self.script("0.05 xyz\n"))
        out = emu.gdb("""
            break USART2_IRQHandler if headRX == 2
            continue
            delete
            watch headRX
            reverse-continue
            print/x $xpsr & 0x1ff
            x/i $pc
            print headRX
            monitor history
            reverse-continue
            print headRX
            continue
            print headRX
            detach
        """, timeout=120)
        self.assertRegex(out, r"Old value = 2\s+New value = 1")
        self.assertIn("= 0x36", out)  # IPSR: USART2's interrupt
        self.assertRegex(out, r"=> 0x[0-9a-f]+ <USART2_IRQHandler\(\)\+\d+>:\s+str\s")
        self.assertRegex(out, r"\$2 = 1\n")
        self.assertRegex(out, r"in the past: [\d.]+ s simulated \(cycle \d+\), [\d.]+ s \(\d+ cycles\) before")
        self.assertRegex(out, r"Old value = 1\s+New value = 0")  # the first byte's store
        self.assertRegex(out, r"\$3 = 0\n")
        # Forward again through the same history: the first store once more.
        self.assertRegex(out, r"Old value = 0\s+New value = 1")
        self.assertRegex(out, r"\$4 = 1\n")

    def test_reverse_next_step_and_finish_walk_back_through_the_lines(self):
        emu = self.start("--speed", "max", "--script", self.script("0.05 fvz=5\\r\n"))
        out = emu.gdb("""
            break checkMessage
            continue
            next
            info line *$pc
            reverse-next
            info line *$pc
            reverse-step
            bt 1
            reverse-finish
            bt 1
            next
            info line *$pc
            detach
        """, timeout=120)
        first = source_line('if (lineStartsWith("adc"))')
        second = source_line('} else if (lineStartsWith("tim_rst"))')
        self.assertIn(f"Line {second} of", out)     # next: to the second test
        self.assertIn(f"Line {first} of", out)      # reverse-next: back to the first
        # reverse-step: into the last call of that line, at its end
        self.assertRegex(out, r"#0 .*lineStartsWith \(keyword=.*\"adc\"\)")
        # reverse-finish: back out to the call in checkMessage
        self.assertRegex(out, r"#0  0x[0-9a-f]+ in checkMessage \(\)")
        # and forward from there through the same history, to the second test again
        self.assertEqual(len(re.findall(rf"Line {second} of", out)), 2, out)

    def test_reverse_continue_without_a_hit_before_stops_at_the_start_of_history(self):
        emu = self.start("--speed", "max", "--script", self.script("0.05 x\n"))
        out = emu.gdb("""
            break USART2_IRQHandler
            continue
            delete
            watch tailTX
            reverse-continue
            info registers pc
            monitor time
            reverse-stepi
            detach
        """, timeout=120)
        self.assertIn("No more reverse-execution history.", out)
        self.assertRegex(out, r"pc\s+\S+\s+\S+ <Reset_Handler")
        self.assertIn("0.000000 s simulated (0 cycles", out)

    def test_the_live_board_has_a_snapshot_near_the_present_when_it_halts(self):
        # Streaming at 500 records/s, then halted: the live board took its snapshots as it
        # ran, so the latest lies within half a second of the present at once, and the
        # first step back is one instruction or exception entry.
        emu = self.start("--speed", "max", "--script", self.script("0.01 fvz=500\\r\n0.02 start\\r\n"))
        c = self.run_then_halt(emu)
        text = bytes.fromhex(c.ask("qRcmd," + b"history".hex()).decode()).decode()
        m = re.search(r"in the present: ([\d.]+) s simulated .* (\d+) snapshots, .* the latest at ([\d.]+) s", text)
        self.assertIsNotNone(m, text)
        present, count, latest = float(m.group(1)), int(m.group(2)), float(m.group(3))
        self.assertGreater(present, 2.0, "the board ran too little")
        self.assertGreater(count, 8, text)
        self.assertLessEqual(present - latest, 0.51, text)

        self.assertTrue(c.ask("bs", timeout=30).startswith(b"T"))
        text = bytes.fromhex(c.ask("qRcmd," + b"history".hex()).decode()).decode()
        m = re.search(r"in the past: [\d.]+ s simulated \(cycle \d+\), [\d.]+ s \((\d+) cycles\) before", text)
        self.assertIsNotNone(m, text)
        self.assertLess(int(m.group(1)), 200, text)  # one instruction or exception entry back

    def test_a_long_move_back_is_acknowledged_at_once_and_stops_on_ctrl_c(self):
        # A watchpoint on a word of SRAM that nothing uses (between the heap's end and the
        # stack): the move back would scan the whole history to the reset. Its packet is
        # acknowledged at once, and Ctrl-C stops it in the past, where it got to.
        emu = self.start("--speed", "max", "--script", self.script("0.01 fvz=500\\r\n0.02 start\\r\n"))
        c = self.run_then_halt(emu, simulated=10.0)
        unused = 0x20010000
        self.assertEqual(c.ask("Z2,%x,4" % unused), b"OK")
        c.send(packet("bc"))
        started = time.monotonic()
        self.assertEqual(c.ack(), b"+")
        # The stop by Ctrl-C below shows the work still went on after the acknowledgement;
        # the wall-time bound is only against an acknowledgement that waits for the scan.
        self.assertLess(time.monotonic() - started, 5.0, "acknowledged before the work")
        time.sleep(0.2)
        c.send(b"\x03")
        self.assertEqual(c.reply(timeout=30), b"T02")
        text = bytes.fromhex(c.ask("qRcmd," + b"history".hex()).decode()).decode()
        self.assertIn("in the past:", text)
        self.assertEqual(c.ask("z2,%x,4" % unused), b"OK")
        self.assertTrue(c.ask("bs", timeout=30).startswith(b"T"), "the session goes on")

    def test_writes_and_a_reset_in_the_past_are_refused(self):
        emu = self.start("--speed", "max", "--script", self.script("0.01 fvz=500\\r\n0.02 start\\r\n"))
        c = self.run_then_halt(emu)
        self.assertTrue(c.ask("bs", timeout=30).startswith(b"T"))
        registers = c.ask("g")
        for write in ("G" + registers.decode(), "Pf=00010008", "M20000100,4:01020304", "X20000100,1:a",
                      "c8000100"):
            self.assertEqual(c.ask(write), b"E0d", write)
        text = bytes.fromhex(c.ask("qRcmd," + b"reset".hex()).decode()).decode()
        self.assertIn("refused", text)
        self.assertEqual(c.ask("g"), registers, "nothing changed")
        text = bytes.fromhex(c.ask("qRcmd," + b"history".hex()).decode()).decode()
        self.assertIn("in the past:", text)

    def test_stepping_three_times_and_back_three_lands_exactly_on_the_breakpoint(self):
        walk = """
            break checkMessage
            continue
        """ + CAPTURE + ("stepi\n" + CAPTURE) * 3 + ("reverse-stepi\n" + CAPTURE) * 3 + "detach\n"
        emu = self.start("--speed", "max", "--script", self.script("0.05 fvz=5\\r\n"))
        s = states(emu.gdb(walk, timeout=120))
        self.assertEqual(len(s), 7)
        self.assertEqual(s[4:], [s[2], s[1], s[0]])
        self.assertRegex(s[6], r"\npc\s+0x80005c4 ")  # checkMessage's first instruction

    def test_in_the_past_nothing_is_sent_again_and_input_waits_for_the_present(self):
        emu = self.start("--speed", "max", "--script", self.script("0.05 fvz=500\\r\n0.1 start\\r\n"))
        serial = emu.serial()
        self.addCleanup(serial.close)
        c = self.run_then_halt(emu)
        before = serial.drain(0.3)
        self.assertGreater(before.count(b"\n"), 10)
        visited_at = self.present(c)

        self.assertIn(b"replaylog:begin", c.ask("bc", timeout=30))
        where = bytes.fromhex(c.ask("qRcmd," + b"history".hex()).decode()).decode()
        self.assertIn("in the past: 0.000000 s", where)
        for _ in range(3):
            c.ask("s")  # forward steps in the past send nothing either
        serial.send(b"stop\r")  # taken once the board is back in the present
        self.assertEqual(serial.drain(0.5), b"")

        # Through history to the present, then on: until the board stands a tenth of a second
        # of simulated time past the present it left (the stop has acted by then), however
        # long the way through history takes the machine.
        deadline = time.monotonic() + 120
        while True:
            c.send(packet("c"))
            self.assertEqual(c.ack(), b"+")
            time.sleep(0.5)
            c.send(b"\x03")
            self.assertTrue(c.reply(timeout=30).startswith(b"T"))
            now, past = self.present(c, in_the_past=True)
            if not past and now >= visited_at + 0.1:
                break
            self.assertLess(time.monotonic(), deadline, "the board did not get back to the present")
        after = serial.drain(0.3)
        lines = (before + after).split(b"\n")
        self.assertEqual(lines[-1], b"")
        records = lines[:-1]
        for r in records:
            self.assertRegex(r, RECORD)
        # One stream, no record twice and none lost: after the first few, 2 ms apart
        # throughout, across the visit to the past too.
        stamps = [round(float(r.split(b",")[0]) * 10000) for r in records]
        gaps = [b - a for a, b in zip(stamps, stamps[1:])]
        self.assertEqual(gaps[10:], [20] * (len(gaps) - 10))
        # The stop sent in the past acted soon after the present: 0.5 s of flat-out running
        # would otherwise have streamed thousands of records.
        self.assertLess(after.count(b"\n"), 20)

    def test_a_debuggers_writes_are_recorded_and_replayed(self):
        # Streaming starts only because the debugger sets the state: the replay must too.
        rec = os.path.join(tempfile.mkdtemp(prefix="f401rec-"), "g.rec")
        self.addCleanup(lambda: (os.unlink(rec), os.rmdir(os.path.dirname(rec))))
        emu = self.start("--speed", "max", "--stop-after", "1s", "--record", rec,
                         "--script", self.script("0.05 fvz=100\\r\n"))
        serial = emu.serial()
        self.addCleanup(serial.close)
        out = emu.gdb("""
            break checkMessage
            continue
            delete
            set var machineState = STATE_ON_TABLE
            detach
        """)
        self.assertIn("Breakpoint 1", out)
        self.assertEqual(emu.wait_exit(20), 0, emu.stderr())
        stream = serial.drain(0.5)
        self.assertGreater(stream.count(b"\n"), 50)
        with open(rec) as f:
            self.assertRegex(f.read(), r"\nmem \d+ [0-9a-f]+ 0[0-9a-f]\n")
        replay = subprocess.run([harness.F401EMU, "-q", "--replay", rec, "--speed", "max"],
                                capture_output=True, timeout=60)
        self.assertEqual(replay.returncode, 0, replay.stderr)
        self.assertEqual(replay.stdout, stream)

    def test_an_image_rebuilt_during_the_session_does_not_change_the_past(self):
        folder = tempfile.mkdtemp(prefix="f401img-")
        image = os.path.join(folder, "firmware.elf")
        self.addCleanup(lambda: (os.unlink(image), os.rmdir(folder)))
        with open(harness.IMAGE, "rb") as src, open(image, "wb") as dst:
            dst.write(src.read())
        emu = self.start("--speed", "max", "--script", self.script("0.05 xyz\n"), image=image)
        emu.gdb("break USART2_IRQHandler if headRX == 2\ncontinue\n")  # the board runs on after
        with open(image, "wb") as f:
            f.write(b"not an image any more")
        out = emu.gdb("""
            watch headRX
            reverse-continue
            x/i $pc
            print headRX
            detach
        """, timeout=120)
        m = re.search(r"Old value = (\d+)\s+New value = (\d+)", out)
        self.assertIsNotNone(m, out)
        self.assertEqual(int(m.group(2)), int(m.group(1)) - 1)  # the last byte's store, undone
        self.assertRegex(out, r"<USART2_IRQHandler\(\)\+\d+>:\s+str\s")


if __name__ == "__main__":
    unittest.main()
