"""wrex.exe -t --idle under wine: where the system cannot tell the send
queue, a send that makes no progress for the bound ends the test.
(wine is not real Windows: its sends block as Linux's under it do.)"""
import socket
import unittest

import winelib
from winelib import START_TIMEOUT, WineTestCase, crlf


def setUpModule():
    winelib.start_prefix()


def tearDownModule():
    winelib.stop_prefix()


class IdleTest(WineTestCase):
    def test_transmitter_whose_receiver_never_reads_ends_idle(self):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            listener.settimeout(START_TIMEOUT)
            port = listener.getsockname()[1]
            windows = self.start_exe("-t", "-s", "-p", port, "--idle", "1",
                                     "-n", 100000, "127.0.0.1")
            conn, _ = listener.accept()  # and never read
            with conn:
                status = windows.wait(START_TIMEOUT)
        self.assertEqual(1, status, windows.stderr)
        self.assertTrue(windows.stderr.endswith(crlf(
            "wrex-t: idle: 127.0.0.1 took less than a buffer in 1 s, test ended\n")),
            windows.stderr)


if __name__ == "__main__":
    unittest.main()
