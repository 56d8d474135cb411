"""wrex.exe --allow under wine: the Windows reading of the prefixes, and
its listener's reset of a Linux transmitter from 127.0.0.2, outside them;
the allowed test after it is exact."""
import re
import unittest

import winelib
from winelib import START_TIMEOUT, WineTestCase, crlf

BUFLEN = 1024
NBUF = 100
RCVBUF = 1048576  # room for every datagram while wine's receives lag


def setUpModule():
    winelib.start_prefix()


def tearDownModule():
    winelib.stop_prefix()


class AllowTest(WineTestCase):
    def test_outsider_is_kept_out_and_the_allowed_test_is_exact(self):
        for udp in (False, True):
            with self.subTest(udp=udp):
                u = ["-u", "-b", RCVBUF] if udp else []
                windows, port = self.exe_receiver("-s", "-l", BUFLEN, "--serve=1",
                                                  "--allow", "127.0.0.1/32,::1", *u,
                                                  udp=udp)
                for source, status in (("127.0.0.2", 0 if udp else 1),
                                       ("127.0.0.1", 0)):
                    linux = self.start("-t", "-s", "-l", BUFLEN, "-n", NBUF, "-p", port,
                                       "--bind", source, *(["-u"] if udp else []),
                                       "127.0.0.1")
                    self.assertEqual(status, linux.wait(START_TIMEOUT), linux.stderr)
                self.assertEqual(0, windows.wait(START_TIMEOUT), windows.stderr)
                got = re.findall(r"wrex-r: (\d+) bytes in", windows.stdout)
                self.assertEqual([str(NBUF * BUFLEN)], got, windows.stdout)
                if udp:
                    self.assertRegex(windows.stderr, r"^wrex-r: \d+ datagrams from "
                                     r"outside --allow, dropped\r\n$")
                else:
                    self.assertEqual(crlf("wrex-r: not allowed: turned away 127.0.0.2\n"
                                          "wrex-r: accept from 127.0.0.1\n"),
                                     windows.stderr)

    def test_prefixes_are_read_as_on_linux(self):
        for value, why in (("localhost", "localhost: no numeric address"),
                           ("127.1", "127.1: no numeric address"),
                           ("10.0.0.1/8", "10.0.0.1/8: bits set past the length"),
                           ("fe80::1%1", "fe80::1%1: no numeric address")):
            with self.subTest(value=value):
                status, _, err = self.exe("-r", "--allow", value)
                self.assertEqual(1, status)
                self.assertTrue(err.startswith(crlf('wrex: --allow: bad value "%s": %s\n'
                                                    % (value, why))), err)


if __name__ == "__main__":
    unittest.main()
