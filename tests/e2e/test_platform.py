"""A transmitter whose receiver stops reading and goes away, over loopback.

The peer is a socket of the test's own that never reads: the transmitter
fills both socket buffers and blocks in a write, and the peer's close with
unread data resets the connection under it.
"""
import fcntl
import socket
import struct
import termios
import time
import unittest

from wrexlib import WrexTestCase, banner

# Far more than both socket buffers hold, so the transmitter is still
# blocked in a write when the connection goes.
NBUF = 100000


def unread_bytes(conn):
    return struct.unpack("i", fcntl.ioctl(conn, termios.FIONREAD, b"\0\0\0\0"))[0]


def wait_until_blocked(conn, timeout=10.0):
    """Waits until the bytes waiting at the peer stop growing: the
    transmitter is then blocked with its own buffer full."""
    deadline = time.monotonic() + timeout
    last, steady_since = -1, time.monotonic()
    while time.monotonic() < deadline:
        n = unread_bytes(conn)
        if n != last:
            last, steady_since = n, time.monotonic()
        elif n > 0 and time.monotonic() - steady_since > 0.2:
            return
        time.sleep(0.01)
    raise AssertionError("transmitter still writing after %.1fs" % timeout)


class VanishingPeerTest(WrexTestCase):
    def run_against_peer(self, half_close):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            listener.settimeout(10)
            port = listener.getsockname()[1]
            transmitter = self.start("-t", "-s", "-p", port, "-n", NBUF, "127.0.0.1")
            conn, _ = listener.accept()
            with conn:
                if half_close:
                    conn.shutdown(socket.SHUT_WR)
                wait_until_blocked(conn)
        status = transmitter.wait(10)
        want_out = (banner("-t", port).replace("nbuf=2048", "nbuf=%d" % NBUF)
                    + "wrex-t: socket\nwrex-t: connect\n")
        return status, transmitter, want_out

    def test_half_closed_peer_ends_transmitter_through_broken_pipe(self):
        # The peer's end of the stream came first, so the reset finds the
        # connection half closed: the write fails with EPIPE, which must be
        # an error returned, never a signal that kills the process.
        status, transmitter, want_out = self.run_against_peer(half_close=True)
        self.assertEqual(status, 1, "ended by signal %d" % -status if status < 0
                         else transmitter.stderr)
        self.assertEqual(transmitter.stderr, "wrex-t: IO: Broken pipe\nerrno=32\n")
        self.assertEqual(transmitter.stdout, want_out)

    def test_reset_during_a_blocked_write_ends_through_io(self):
        # The write cut short has sent part of its buffer; a short count
        # alone would end the loop as if nbuf were used up.
        status, transmitter, want_out = self.run_against_peer(half_close=False)
        self.assertEqual(status, 1, "ended by signal %d" % -status if status < 0
                         else transmitter.stderr + transmitter.stdout)
        self.assertEqual(transmitter.stderr,
                         "wrex-t: IO: Connection reset by peer\nerrno=104\n")
        self.assertEqual(transmitter.stdout, want_out)


if __name__ == "__main__":
    unittest.main()
