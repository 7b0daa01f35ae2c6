"""Sessions of the real gdb-multiarch, in batch mode, against f401emu --gdb running the real
image: what a firmware developer does when a test fails."""

import os
import re
import tempfile
import time
import unittest

from harness import RECORD, UNCLAIMED_IMAGE, Emulator, EmulatorCase, RawClient, packet, run_gdb, script_file



class GdbSession(EmulatorCase):
    def test_breakpoint_at_checkMessage_shows_the_line_in_bufferRX(self):
        emu = self.start("--speed", "max", "--script", self.script("0.1 fvz=5\\r\n"))
        out = emu.gdb("""
            break checkMessage
            continue
            print bufferRX
            print headRX
            ptype headRX
            info line *$pc
            monitor time
            detach
        """)
        self.assertRegex(out, r"Breakpoint 1(\.\d)?, checkMessage \(\)")
        self.assertIn('= "fvz=5", \'\\000\' <repeats 58 times>', out)
        self.assertIn("type = volatile long", out)  # full debug information: types and lines
        self.assertRegex(out, r'Line \d+ of ".*main\.cpp"')
        m = re.search(r"(\d+\.\d+) s simulated \((\d+) cycles", out)
        self.assertIsNotNone(m, out)
        self.assertGreater(float(m.group(1)), 0.1)  # the script's line arrived at 0.1 s
        emu.wait_for("debugger detached; the board runs on")

    def test_watchpoint_on_headRX_stops_inside_the_receive_handler_and_stepi_walks_it(self):
        emu = self.start("--speed", "max", "--script", self.script("0.05 x\n"))
        out = emu.gdb("""
            watch headRX
            continue
            print/x $xpsr & 0x1ff
            delete
            stepi
            stepi
            stepi
            info symbol $pc
            bt
            detach
        """)
        self.assertIn("Hardware watchpoint 1: headRX", out)
        self.assertRegex(out, r"Old value = 0\s+New value = 1")
        self.assertRegex(out, r"in USART2_IRQHandler \(\)")
        self.assertIn("= 0x36", out)  # IPSR: exception 16 + 38, USART2's interrupt
        self.assertRegex(out, r"USART2_IRQHandler( \+ \d+)? in section \.text")
        # The unwinder sees through the exception frame to the interrupted code.
        self.assertIn("<signal handler called>", out)

    def test_stepi_enters_the_receive_interrupt_when_its_byte_arrives(self):
        # The byte after the CR arrives while checkMessage runs; single steps take it.
        emu = self.start("--speed", "max", "--script", self.script("0.1 fvz=5\\ra\n"))
        out = emu.gdb("""
            break checkMessage
            continue
            delete
            set $n = 0
            while (unsigned)$pc != (unsigned)&USART2_IRQHandler && $n < 3000
              stepi
              set $n = $n + 1
            end
            printf "steps %d pc %#x\\n", $n, (unsigned)$pc
            info symbol $pc
            detach
        """, timeout=120)
        m = re.search(r"steps (\d+) pc (0x[0-9a-f]+)", out)
        self.assertIsNotNone(m, out)
        self.assertLess(int(m.group(1)), 3000, out)
        self.assertIn("USART2_IRQHandler in section .text", out)

    def test_info_registers_shows_primask_set_inside_Error_Handler(self):
        emu = self.start("--speed", "max", "--fault", "hsi-not-ready")
        out = emu.gdb("""
            break Error_Handler
            continue
            info registers primask
            stepi 4
            info registers
            info registers s0 d0 fpscr msp psp basepri faultmask control
            detach
        """)
        self.assertRegex(out, r"Breakpoint 1, Error_Handler \(\)")
        regs = re.findall(r"^primask\s+(0x[0-9a-f]+)", out, re.M)
        self.assertEqual(len(regs), 2, out)
        self.assertEqual(regs[0], "0x0")  # at its entry: not yet masked
        self.assertEqual(regs[1], "0x1")  # after __disable_irq
        for name in ("r0", "sp", "lr", "pc", "xpsr", "msp", "s0", "d0", "fpscr", "basepri", "faultmask",
                     "control"):
            self.assertRegex(out, rf"(?m)^{name}\s+", name)

    def test_monitor_reset_halts_at_the_reset_vector_and_time_stands_still_while_halted(self):
        emu = self.start("--speed", "max", "--script", self.script("0.1 fvz=5\\r\n"))
        out = emu.gdb("""
            break checkMessage
            continue
            monitor time
            shell sleep 0.5
            monitor time
            monitor reset
            maint flush register-cache
            info registers pc
            print headRX
            monitor time
            monitor help
            detach
        """)
        times = re.findall(r"(\d+\.\d+) s simulated \((\d+) cycles", out)
        self.assertEqual(len(times), 3, out)
        self.assertEqual(times[0], times[1])  # half a second of wall time, not a cycle simulated
        self.assertIn("board reset; halted at the reset vector", out)
        self.assertRegex(out, r"pc\s+0x[0-9a-f]+\s+0x[0-9a-f]+ <Reset_Handler")
        # NRST resets no SRAM (RM0368 6.1.2): at the reset vector headRX still counts the
        # 6 bytes of "fvz=5\r"; the image's start-up code clears it afterwards.
        self.assertIn("$1 = 6", out)
        self.assertIn("monitor time", out)  # the help lists the commands

    def test_detach_lets_the_records_stream_on_and_nothing_is_lost_while_halted(self):
        emu = self.start(wait=False)  # realtime, running before the debugger comes
        line = emu.serial()
        self.addCleanup(line.close)
        line.send(b"fvz=100\rstart\r")
        self.assertEqual(len(line.read_lines(20, timeout=10)), 20)
        out = emu.gdb("""
            monitor time
            shell sleep 0.5
            monitor time
            info registers pc
            detach
        """)
        times = re.findall(r"(\d+) cycles", out)
        self.assertEqual(len(times), 2, out)
        self.assertEqual(times[0], times[1])
        emu.wait_for("debugger detached; the board runs on")
        # Records go on from where they stopped: no byte was lost or cut by the halt.
        lines = line.read_lines(50, timeout=10)
        self.assertEqual(len(lines), 50)
        for l in lines[1:]:
            self.assertRegex(l, RECORD)

    def test_a_fault_halts_the_board_and_the_debugger_sees_it(self):
        emu = self.start("--speed", "max")
        out = emu.gdb("""
            break main
            continue
            set $pc = 0x30000000
            continue
            info symbol $pc
            bt
            detach
        """)
        self.assertIn("Program received signal SIGSEGV", out)
        self.assertIn("f401emu: HardFault: the instruction at 0x30000000 faulted", out)
        self.assertIn("HardFault_Handler in section .text", out)

    @unittest.skipUnless(UNCLAIMED_IMAGE and os.path.exists(UNCLAIMED_IMAGE), "unclaimed-access image not built")
    def test_an_unclaimed_access_in_strict_mode_halts_for_the_debugger(self):
        emu = self.start("--speed", "max", image=UNCLAIMED_IMAGE)
        out = run_gdb(emu.gdb_port, """
            continue
            print/x $pc
            kill
        """)
        self.assertIn("Program received signal SIGSEGV", out)
        self.assertRegex(out, r"f401emu: unclaimed write of 4 bytes at 0x40001000")
        self.assertEqual(emu.wait_exit(), 0)
        self.assertIn("the debugger ended the run", emu.stderr())

    def test_a_lockup_halts_for_the_debugger_until_a_reset(self):
        # The stack pointer 16 bytes above the bottom of RAM: the next calls push below it. The
        # store faults, and the HardFault it escalates to cannot stack its frame either: on
        # this core that is a HardFault with STKERR, entered all the same. A fetch from no
        # memory inside the HardFault handler then has nowhere to go: the core locks up.
        emu = self.start("--speed", "max")
        out = emu.gdb("""
            break main
            continue
            set $sp = 0x20000010
            continue
            set $pc = 0x30000000
            continue
            print/x $sp
            x/1wx 0x20000000
            monitor time
            stepi
            continue
            monitor time
            monitor reset
            continue
            detach
        """)
        # the HardFault, the lockup, then stepi and continue in the locked-up core
        self.assertEqual(out.count("Program received signal SIGSEGV"), 4, out)
        self.assertIn("f401emu: HardFault: the instruction at 0x080001F2 faulted", out)
        self.assertIn("f401emu: processor lockup: BusFault IBUSERR at 0x30000000 while at execution priority -1",
                      out)
        self.assertRegex(out, r"\$1 = 0x1fff")  # registers as the fault left them
        self.assertRegex(out, r"0x20000000 <[^>]+>:\s+0x")  # memory can be read
        times = re.findall(r"\((\d+) cycles", out)
        self.assertEqual(len(times), 2, out)
        self.assertEqual(times[0], times[1])  # a locked-up core runs nothing
        self.assertEqual(out.count("Breakpoint 1, main"), 2, out)  # after the reset it runs again
        emu.wait_for("halted for the debugger")
        self.assertIsNone(emu.proc.poll(), "the lockup ended the emulator")

    def test_without_a_debugger_a_lockup_ends_the_run_loudly(self):
        # The vector table moved to where there is no memory and the PC sent there: the fetch
        # faults, and the HardFault's vector cannot be read. The debugger leaves before the
        # lockup, or after it.
        for leave in ("before", "after"):
            with self.subTest(leave=leave):
                emu = self.start("--speed", "max", wait=False)
                raw = RawClient(emu.gdb_port)
                self.addCleanup(raw.close)
                raw.ask("?")
                self.assertEqual(raw.ask("Me000ed08,4:00000030"), b"OK")
                self.assertEqual(raw.ask("P0f=00000030"), b"OK")
                if leave == "after":
                    raw.send(packet("c"))
                    self.assertEqual(raw.ack(), b"+")
                    told = raw.reply()
                    self.assertEqual(told[:1], b"O")
                    self.assertIn(b"processor lockup", bytes.fromhex(told[1:].decode()))
                    self.assertEqual(raw.reply(), b"T0b")
                    self.assertIsNone(emu.proc.poll(), "the lockup ended the emulator under the debugger")
                raw.send(packet("D"))
                self.assertEqual(raw.ack(), b"+")
                self.assertEqual(raw.reply(), b"OK")
                self.assertEqual(emu.wait_exit(), 1)
                self.assertIn("processor lockup", emu.stderr())
                self.assertIn("stopped (halted)", emu.stderr())

    def test_the_debugger_is_served_while_the_clock_stands_still_for_a_pty_peer(self):
        emu = self.start("--speed", "max", "--script", self.script("0.05 fvz=500\\r\n0.1 start\\r\n"),
                         wait=False, serial="pty")
        peer = os.open(emu.pty_path, os.O_RDWR | os.O_NOCTTY)  # opened, never read
        self.addCleanup(os.close, peer)
        emu.wait_for("the serial peer is not reading", timeout=30)
        raw = RawClient(emu.gdb_port)
        took = []
        for p in ("?", "qRcmd," + b"time".hex(), "p0f", "m8000000,4"):
            t = time.monotonic()
            reply = raw.ask(p, timeout=10.0)  # a bound against no answer; the figures are printed
            took.append((time.monotonic() - t) * 1000)
            self.assertNotEqual(reply[:1], b"E", p)
        print(f"\nGDB replies while the clock stands still: " + ", ".join(f"{t:.1f} ms" for t in took))
        raw.close()
        emu.wait_for("debugger disconnected")
        out = emu.gdb("""
            info registers pc
            x/1wx 0x08000000
            monitor time
            detach
        """, timeout=20)
        self.assertRegex(out, r"pc\s+0x8")
        self.assertRegex(out, r"0x8000000 <[^>]+>:\s+0x20018000")
        self.assertIn("s simulated", out)
        self.assertIn("detached", out)

    def test_kill_ends_the_run(self):
        emu = self.start("--speed", "max")
        emu.gdb("kill")
        self.assertEqual(emu.wait_exit(), 0)
        self.assertIn("stopped (debugger-kill)", emu.stderr())


if __name__ == "__main__":
    unittest.main()
