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

    def test_breakpoints_past_the_limit_are_refused(self):
        replies = [self.client.ask(f"Z0,{0x08000400 + 2 * i:x},2") for i in range(40)]
        self.assertEqual(replies[:32], [b"OK"] * 32)
        self.assertTrue(all(r.startswith(b"E") for r in replies[32:]), replies[32:])
        watch = [self.client.ask(f"Z2,{0x20000000 + 4 * i:x},4") for i in range(10)]
        self.assertEqual(watch[:8], [b"OK"] * 8)
        self.assertTrue(all(r.startswith(b"E") for r in watch[8:]), watch[8:])
        self.assertEqual(self.client.ask("z0,8000400,2"), b"OK")
        self.assertEqual(self.client.ask("Z0,8000500,2"), b"OK")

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
        self.emu.wait_for("debugger (disconnected|detached|stopped reading)")
        fresh = self.connect()
        self.assert_alive(fresh)


if __name__ == "__main__":
    unittest.main()
