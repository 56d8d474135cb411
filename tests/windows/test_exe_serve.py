"""wrex.exe --serve under wine: tests in a row from the Linux transmitter.

The Windows receiver's listeners (TCP) or sockets (UDP) stay up between
tests, each test runs in its own thread (TCP), and each report is exact.
"""
import re
import unittest

import winelib
from winelib import START_TIMEOUT, WineTestCase, crlf
from wrexlib import free_port, wait_for_port

BUFLEN = 1024
NBUF = 100
RCVBUF = 1048576  # room for every datagram while wine's receives lag


def setUpModule():
    winelib.start_prefix()


def tearDownModule():
    winelib.stop_prefix()


class ServeTest(WineTestCase):
    def test_two_tests_in_a_row(self):
        for proto, host in (("tcp", "127.0.0.1"), ("tcp", "::1"), ("udp", "127.0.0.1")):
            udp = proto == "udp"
            with self.subTest(proto=proto, host=host):
                u = ["-u", "-b", RCVBUF] if udp else []
                port = free_port(ipv6=host == "::1")
                windows = self.start_exe("-r", "-s", "-l", BUFLEN, "-p", port,
                                         "--serve=2", *u)
                wait_for_port(port, udp=udp, timeout=START_TIMEOUT, proc=windows)
                if host == "::1":
                    wait_for_port(port, udp=udp, timeout=START_TIMEOUT, proc=windows,
                                  ipv6=True)
                for n in (NBUF, 2 * NBUF):
                    linux = self.start("-t", "-s", "-l", BUFLEN, "-n", n, "-p", port,
                                       *(["-u"] if udp else []), host)
                    self.assertEqual(0, linux.wait(START_TIMEOUT), linux.stderr)
                self.assertEqual(0, windows.wait(START_TIMEOUT), windows.stderr)
                got = [int(b) for b in re.findall(
                    r"wrex-r: (\d+) bytes in \d+\.\d\d real seconds = .*\+\+\+\r\n",
                    windows.stdout)]
                self.assertEqual([NBUF * BUFLEN, 2 * NBUF * BUFLEN], got, windows.stdout)
                peer = "" if udp else "wrex-r: accept from %s\n" % host
                self.assertEqual(crlf(peer * 2), windows.stderr)


if __name__ == "__main__":
    unittest.main()
