"""The GDB server against what no real debugger sends, over a raw socket: bad checksums,
unknown and malformed packets, oversized packets, addresses outside memory, too many
breakpoints, a connection dropped mid-packet, a second debugger, noise. The board must
answer each as the protocol says, and never crash or hang."""

import random
import socket
import time
import unittest

from harness import Emulator, RawClient, packet


class RawProtocol(unittest.TestCase):
    def setUp(self):
        self.emu = Emulator("--speed", "max")
        self.addCleanup(self.emu.close)
        self.client = self.connect()

    def connect(self):
        c = RawClient(self.emu.gdb_port)
        self.addCleanup(c.close)
        return c

    @staticmethod
    def drain(client):
        client.sock.settimeout(0.02)
        try:
            while client.sock.recv(65536):
                pass
        except (socket.timeout, BlockingIOError):
            pass

    def assert_alive(self, client=None):
        c = client or self.client
        self.assertEqual(c.ask("?")[:1], b"T")
        self.assertIsNone(self.emu.proc.poll(), "f401emu ended")

    def test_a_bad_checksum_is_answered_with_a_nak_and_the_resend_is_served(self):
        self.client.send(b"$m8000000,4#00")
        self.assertEqual(self.client.ack(), b"-")
        self.assertEqual(len(self.client.ask("m8000000,4")), 8)

    def test_unknown_packets_get_the_empty_reply(self):
        for p in ("qFrobnicate", "vFlashErase:0,1", "bx", "QStartNoAckMode", "j", "!"):
            self.assertEqual(self.client.ask(p), b"", p)

    def test_malformed_packets_get_an_error(self):
        for p in ("m", "m8000000", "mzz,4", "M20000000,4:zz", "M20000000,4:00", "P", "Pzz=0", "pzz", "Z0",
                  "Z0,80005b8", "vCont;", "vCont;x", "qRcmd,z", "G00", "X20000000,2:a"):
            reply = self.client.ask(p)
            self.assertTrue(reply.startswith(b"E"), f"{p} -> {reply!r}")
        self.assert_alive()

    def test_addresses_outside_any_memory_give_an_error(self):
        for p in ("m30000000,4", "mfffffffc,8", "m2001fffc,8", "M30000000,1:00", "m60000000,4",
                  "Z0,60000000,2"):
            reply = self.client.ask(p)
            self.assertTrue(reply.startswith(b"E"), f"{p} -> {reply!r}")
        # Memory that exists still reads, peripheral registers too.
        self.assertEqual(len(self.client.ask("m20000000,100")), 0x200)
        self.assertEqual(len(self.client.ask("m40023800,4")), 8)

    def monitor(self, command, client=None):
        return bytes.fromhex((client or self.client).ask("qRcmd," + command.encode().hex()).decode()).decode()

    def test_breakpoints_past_the_limit_are_refused(self):
        # By default the chip's comparators (6 in flash, 4 watchpoints; SRAM breakpoints need
        # none); "monitor limits emulator" lifts them to the emulator's own.
        self.assertIn("6 breakpoints in flash", self.monitor("help"))
        self.assertIn("the chip's limits", self.monitor("limits"))
        for mode, flash, watches in (("chip", 6, 4), ("emulator", 32, 8)):
            with self.subTest(mode=mode):
                self.assertIn(f"the {mode}'s limits", self.monitor(f"limits {mode}"))
                replies = [self.client.ask(f"Z0,{0x08000400 + 2 * i:x},2") for i in range(40)]
                self.assertEqual(replies[:flash], [b"OK"] * flash)
                self.assertEqual(set(replies[flash:]), {b"E1c"})  # no room: ENOSPC
                watch = [self.client.ask(f"Z2,{0x20000000 + 4 * i:x},4") for i in range(10)]
                self.assertEqual(watch[:watches], [b"OK"] * watches)
                self.assertEqual(set(watch[watches:]), {b"E1c"})
                self.assertEqual(self.client.ask("z0,8000400,2"), b"OK")
                self.assertEqual(self.client.ask("Z0,8000500,2"), b"OK")
                for i in range(40):
                    self.client.ask(f"z0,{0x08000400 + 2 * i:x},2")
                self.client.ask("z0,8000500,2")
                for i in range(10):
                    self.client.ask(f"z2,{0x20000000 + 4 * i:x},4")
        self.monitor("limits chip")
        sram = [self.client.ask(f"Z0,{0x20001000 + 2 * i:x},2") for i in range(10)]
        self.assertEqual(sram, [b"OK"] * 10)

    def test_a_breakpoint_where_no_code_can_run_is_an_address_error(self):
        # Z0 and Z1 outside flash, its alias and SRAM: EFAULT, with room for more left.
        for addr in ("60000000", "30000000", "40004400", "e000e010", "fffffffe", "1fff0000"):
            for kind in ("0", "1"):
                with self.subTest(addr=addr, kind=kind):
                    self.assertEqual(self.client.ask(f"Z{kind},{addr},2"), b"E0e")
        self.assertEqual(self.client.ask("Z0,8000400,2"), b"OK")

    def test_an_oversized_packet_is_refused_and_the_session_goes_on(self):
        self.client.send(packet(b"M20000000,8000:" + b"00" * 0x8000))
        self.assertEqual(self.client.ack(), b"+")
        self.assertTrue(self.client.reply().startswith(b"E"))
        self.assert_alive()

    def test_an_interrupt_stops_a_running_board_with_sigint(self):
        self.client.send(packet("c"))
        self.assertEqual(self.client.ack(), b"+")
        time.sleep(0.2)
        self.client.send(b"\x03")
        self.assertEqual(self.client.reply(), b"T02")
        before = bytes.fromhex(self.client.ask("qRcmd," + b"time".hex()).decode())
        time.sleep(0.3)
        after = bytes.fromhex(self.client.ask("qRcmd," + b"time".hex()).decode())
        self.assertEqual(before, after)  # halted: simulated time stands still

    def test_a_debugger_that_drops_mid_packet_leaves_the_board_running_for_the_next(self):
        self.assertEqual(len(self.client.ask("m8000000,4")), 8)  # a debugger: it made a packet
        self.client.send(b"$m8000000,")
        self.client.close()
        self.emu.wait_for("debugger disconnected; the board runs on")
        again = self.connect()
        t1 = bytes.fromhex(again.ask("qRcmd," + b"time".hex()).decode())
        again.send(packet("D"))
        self.assertEqual(again.ack(), b"+")
        self.assertEqual(again.reply(), b"OK")
        time.sleep(0.3)
        third = self.connect()
        t2 = bytes.fromhex(third.ask("qRcmd," + b"time".hex()).decode())
        self.assertNotEqual(t1, t2)  # it ran between the sessions

    def test_a_debugger_reconnecting_at_once_is_accepted(self):
        # Its close and its new connection reach the server together; the close is taken first.
        c = self.client
        for i in range(20):
            self.assertEqual(c.ask("?")[:1], b"T", f"connection {i}")
            c.send(packet("c"))  # the board runs: the server looks at its sockets between slices
            self.assertEqual(c.ack(), b"+")
            c.close()
            c = self.connect()
        self.assertEqual(c.ask("?")[:1], b"T")
        self.assertNotIn("one at a time", self.emu.stderr())

    def test_one_debugger_at_a_time(self):
        second = socket.create_connection(("127.0.0.1", self.emu.gdb_port), timeout=5)
        self.addCleanup(second.close)
        self.assertEqual(second.recv(16), b"")  # closed at once
        self.emu.wait_for("one at a time")
        self.assert_alive()

    def test_noise_never_crashes_or_hangs_the_board(self):
        rng = random.Random(7)
        alphabet = b"$#}*+-\x03mMgGpPXZzcsvqD0123456789abcdef,:;="
        for _ in range(20):
            blob = bytes(rng.choice(alphabet) for _ in range(rng.randint(1, 4000)))
            try:
                self.client.send(blob.replace(b"k", b"").replace(b"D", b"d"))
                self.drain(self.client)  # as a debugger would, it reads what comes back
            except OSError:
                break
        # Whatever state the noise left (running, halted, mid-packet), a fresh debugger is served.
        self.client.close()
        self.emu.wait_for("(debugger|connection) (disconnected|detached|stopped reading)")
        fresh = self.connect()
        self.assert_alive(fresh)


class SilentConnections(unittest.TestCase):
    """Connections that never make a packet are no debugger: under --gdb-wait the board stays
    halted at the reset vector until a debugger continues it."""

    def test_a_connection_without_a_packet_does_not_release_gdb_wait(self):
        emu = Emulator("--speed", "max")
        self.addCleanup(emu.close)
        for sent in (b"", b"+", b"+++garbage", b"\x03", b"$m80"):
            with self.subTest(sent=sent):
                s = socket.create_connection(("127.0.0.1", emu.gdb_port), timeout=5)
                if sent:
                    s.sendall(sent)
                time.sleep(0.1)
                s.close()
                time.sleep(0.2)
                c = RawClient(emu.gdb_port)
                reply = c.ask("qRcmd," + b"time".hex())
                self.assertIn(b" (0 cycles", bytes.fromhex(reply.decode()))
                c.send(b"$D#44")
                self.assertEqual(c.ack(), b"+")
                self.assertEqual(c.reply(), b"OK")
                c.close()
                # A debugger that detached lets it run; put it back under --gdb-wait's hold.
                emu.close()
                emu = Emulator("--speed", "max")
                self.addCleanup(emu.close)
        self.assertNotIn("the board runs on", emu.stderr())

    def test_a_silent_connection_does_not_stop_a_running_board(self):
        emu = Emulator("--speed", "max", wait=False)
        self.addCleanup(emu.close)
        s = socket.create_connection(("127.0.0.1", emu.gdb_port), timeout=5)
        self.addCleanup(s.close)
        line = emu.serial()
        self.addCleanup(line.close)
        line.send(b"fvz=500\r")
        line.send(b"start\r")
        self.assertGreaterEqual(len(line.read_lines(20, timeout=10)), 20)  # records flow meanwhile


if __name__ == "__main__":
    unittest.main()
