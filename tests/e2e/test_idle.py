"""--idle on either side: what ends a test for want of progress, what does
not, and how its wake-ups are counted; and a transmitter cut short that
must not wait for what will not come."""
import json
import signal
import socket
import threading
import time
import unittest

from wrexlib import WrexTestCase, free_port, read_report, wait_for_port, wait_until


class IdleTest(WrexTestCase):

    def test_a_slow_steady_sender_is_not_idle(self):
        # A byte every 0.1 s for 1.2 s under --idle 0.5: each byte restarts
        # the quiet, so the test ends with the close, whole.
        receiver, port = self.receiver("-s", "--idle", "0.5")
        with socket.create_connection(("127.0.0.1", port), timeout=5) as slow:
            for _ in range(12):
                slow.sendall(b"x")
                time.sleep(0.1)
        self.assertEqual(0, receiver.wait(10), receiver.stderr)
        self.assertEqual(12, read_report(receiver.stdout, "-r").bytes)

    def test_wakeups_are_calls_counted_apart(self):
        # A silent connection: every read is a wake-up, each one a call.
        receiver, port = self.receiver("-s", "--idle", "0.5", "--json")
        with socket.create_connection(("127.0.0.1", port), timeout=5) as silent:
            silent.settimeout(5)
            self.assertEqual(b"", silent.recv(1))
        self.assertEqual(1, receiver.wait(10))
        report = json.loads(receiver.stdout)["report"]
        self.assertEqual(0, report["bytes"])
        self.assertGreaterEqual(report["wakeups"], 4)
        self.assertEqual(report["io_calls"], report["wakeups"])

    def test_transmitter_whose_receiver_never_reads_ends_idle(self):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            listener.settimeout(5)
            port = listener.getsockname()[1]
            began = time.monotonic()
            run = self.start("-t", "-s", "-p", port, "--idle", "0.5", "-n", 100000,
                             "127.0.0.1")
            conn, _ = listener.accept()  # and never read
            with conn:
                status = run.wait(10)
        self.assertLess(time.monotonic() - began, 5)
        self.assertEqual(1, status, run.stderr)
        self.assertTrue(run.stderr.endswith(
            "wrex-t: idle: 127.0.0.1 took less than a buffer in 0.5 s, test ended\n"),
            run.stderr)
        self.assertGreater(read_report(run.stdout, "-t").bytes, 0)

    def test_transmitter_whose_receiver_reads_slowly_is_not_idle(self):
        # 64 KiB every 0.1 s is far more than a buffer per --idle.
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            listener.settimeout(5)
            port = listener.getsockname()[1]
            run = self.start("-t", "-s", "-p", port, "--idle", "0.5", "-n", 300,
                             "127.0.0.1")
            conn, _ = listener.accept()
            got = 0
            with conn:
                conn.settimeout(10)
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    got += len(chunk)
                    time.sleep(0.01 if got > 2000000 else 0.1)
            status = run.wait(10)
        self.assertEqual(0, status, run.stderr)
        self.assertEqual(300 * 8192, got)
        self.assertEqual(300 * 8192, read_report(run.stdout, "-t").bytes)


class InterruptedExchangeTest(WrexTestCase):

    def test_interrupted_udp_transmitter_does_not_wait_for_the_record(self):
        # Nobody answers at the sink; an interrupted test expects no record,
        # so it ends at once and gives no hint about --exchange.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sink:
            sink.bind(("127.0.0.1", 0))
            sink.settimeout(5)
            port = sink.getsockname()[1]
            run = self.start("-t", "-u", "-s", "-p", port, "--exchange", "--time", "10",
                             "--rate", "1M", "127.0.0.1")
            sink.recv(65536)  # it sends
            run.signal(signal.SIGINT)
            began = time.monotonic()
            status = run.wait(10)
        self.assertLess(time.monotonic() - began, 0.8)
        self.assertEqual(1, status)
        self.assertNotIn("receiver sent no figures", run.stderr)
        self.assertIn("interrupted", run.stderr)


if __name__ == "__main__":
    unittest.main()
