"""wrex.exe's own messages under wine: usage, set-up and transfer failures.

The Windows C library writes text streams with CRLF line ends, to a pipe as
to a console, so every line here ends in CRLF. The failure texts are those
of msvcrt.dll, which has none for the socket errno values (100 and up):
the errno line names the cause.
"""
import socket
import unittest

import winelib
from winelib import WineTestCase, crlf
import wrexlib
from wrexlib import WREX, free_port


def setUpModule():
    winelib.start_prefix()


def tearDownModule():
    winelib.stop_prefix()


def banner(role, port, udp=False):
    return crlf(wrexlib.banner(role, port, udp=udp))


class UsageTest(WineTestCase):
    def test_no_argument_prints_the_usage_with_crlf_line_ends(self):
        status, out, err = self.exe()
        self.assertEqual(status, 1)
        self.assertEqual(out, "")
        # The same text as the Linux build, byte for byte, but for the line
        # ends.
        linux_status, _, linux_err = self.wrex()
        self.assertEqual(linux_status, 1)
        self.assertTrue(linux_err.startswith("Usage: wrex -t [-options] host"))
        self.assertEqual(err, crlf(linux_err))
        self.assertNotIn("\n", err.replace("\r\n", ""))


class SetupFailureTest(WineTestCase):
    def test_transmitter_without_receiver_ends_through_connect(self):
        port = free_port()
        status, out, err = self.exe("-t", "-p", port, "127.0.0.1")
        self.assertEqual(status, 1)
        self.assertEqual(out, banner("-t", port) + crlf("wrex-t: socket\n"))
        # errno 107 is ECONNREFUSED in the Windows errno.h.
        self.assertEqual(err, crlf("wrex-t: connect: Unknown error\nerrno=107\n"))

    def test_port_in_use_takes_the_bind_failure_path(self):
        for udp in (False, True):
            with self.subTest(udp=udp):
                kind = socket.SOCK_DGRAM if udp else socket.SOCK_STREAM
                with socket.socket(socket.AF_INET, kind) as holder:
                    holder.bind(("0.0.0.0", 0))
                    if not udp:
                        holder.listen(1)
                    port = holder.getsockname()[1]
                    status, out, err = self.exe("-r", "-p", port,
                                                *(["-u"] if udp else []))
                self.assertEqual(status, 1)
                self.assertEqual(out, banner("-r", port, udp=udp)
                                 + crlf("wrex-r: socket\n"))
                # 10048 is WSAEADDRINUSE; errno 100 is EADDRINUSE.
                self.assertEqual(err, crlf("bind: 10048 is the error\n"
                                           "bind: Unknown error\n"))


class TransferFailureTest(WineTestCase):
    def test_oversized_datagram_ends_the_receiver_through_io(self):
        # A failed receive during the transfer must reach errno, or the run
        # would end as a success with the bytes it had.
        receiver, port = self.exe_receiver("-u", "-s", "-l", 1000, udp=True)
        transmitter = self.start("-t", "-u", "-s", "-l", 2000, "-n", 10,
                                 "-p", port, "127.0.0.1")
        self.assertEqual(transmitter.wait(), 0, transmitter.stderr)
        self.assertEqual(receiver.wait(winelib.START_TIMEOUT), 1)
        self.assertEqual(receiver.stdout, crlf(
            "wrex-r: buflen=1000, nbuf=2048, align=16384/0, port=%d  udp\n"
            "wrex-r: socket\n" % port))
        # errno 115 is EMSGSIZE, from WSAEMSGSIZE.
        self.assertEqual(receiver.stderr, crlf("wrex-r: IO: Unknown error\nerrno=115\n"))


if __name__ == "__main__":
    unittest.main()
