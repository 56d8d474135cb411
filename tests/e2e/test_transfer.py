"""Data moved over loopback: TCP streams, UDP datagrams and markers."""
import signal
import socket
import time
import unittest

from wrexlib import WrexTestCase, bytes_read, free_port, read_report, wait_for_port

MARKER = b' !"#'


def pattern(length):
    """The transmitter's buffer: the printable characters, space first."""
    return bytes(0x20 + i % 95 for i in range(length))


def first_difference(got, want):
    for i, (a, b) in enumerate(zip(got, want)):
        if a != b:
            return i
    return None if len(got) == len(want) else min(len(got), len(want))


def tcp_sockets():
    """(local port, remote port) -> (state, tx_queue, rx_queue) on loopback."""
    table = {}
    with open("/proc/net/tcp") as f:
        for line in f.read().splitlines()[1:]:
            fields = line.split()
            local = int(fields[1].rsplit(":", 1)[1], 16)
            remote = int(fields[2].rsplit(":", 1)[1], 16)
            tx, rx = (int(q, 16) for q in fields[4].split(":"))
            table[(local, remote)] = (fields[3], tx, rx)
    return table


def wait_until(condition, what, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("%s not within %.1fs" % (what, timeout))
        time.sleep(0.002)


def wait_consumed(sender_port, receiver_port):
    """Waits until all sent has been acknowledged (so it has arrived) and
    read by the receiving process, so the next send starts a new read."""

    def consumed():
        table = tcp_sockets()
        sent = table.get((sender_port, receiver_port))
        taken = table.get((receiver_port, sender_port))
        return sent is not None and taken is not None and sent[1] == 0 and taken[2] == 0

    wait_until(consumed, "data read by the receiver", timeout=5)


class FigureChecks:
    def assert_consistent(self, report):
        """Rate, msec/call and calls/sec agree with the bytes, the calls and
        the real seconds shown (rounded to two places)."""
        lo = max(report.real_seconds - 0.005, 0.001)
        hi = report.real_seconds + 0.005
        self.assertEqual(report.unit, "KB")
        self.assertGreaterEqual(report.rate + 0.005, report.bytes / 1024 / hi)
        self.assertLessEqual(report.rate - 0.005, report.bytes / 1024 / lo)
        calls = report.io_calls
        self.assertGreaterEqual(report.msec_per_call + 0.005, lo * 1000 / calls)
        self.assertLessEqual(report.msec_per_call - 0.005, hi * 1000 / calls)
        self.assertGreaterEqual(report.calls_per_sec + 0.005, calls / hi)
        self.assertLessEqual(report.calls_per_sec - 0.005, calls / lo)


class TcpTransferTest(WrexTestCase, FigureChecks):
    def test_complete_runs_move_every_byte(self):
        # (receiver options, nbuf, transmitter's buflen, receiver's buflen).
        # A receiver's buffer larger than the transmitter's leaves a short
        # last buffer (300 * 10000 = 366 * 8192 + 1728) that only the close
        # completes.
        rows = [
            ([], 2048, 8192, 8192),
            (["-B"], 300, 10000, 10000),
            (["-T"], 300, 10000, 10000),
            (["-B", "-T"], 300, 10000, 10000),
            ([], 300, 10000, 8192),
            (["-B"], 300, 10000, 8192),
            ([], 40, 100000, 131072),
        ]
        started = []
        for r_opts, nbuf, t_buflen, r_buflen in rows:
            receiver, port = self.receiver("-s", "-l", r_buflen, *r_opts)
            transmitter = self.start("-t", "-s", "-p", port, "-n", nbuf, "-l", t_buflen,
                                     "127.0.0.1")
            started.append((receiver, transmitter))
        for (r_opts, nbuf, t_buflen, r_buflen), (receiver, transmitter) in zip(rows, started):
            with self.subTest(receiver=r_opts, nbuf=nbuf, sent=t_buflen, read=r_buflen):
                self.assertEqual(transmitter.wait(30), 0, transmitter.stderr)
                self.assertEqual(receiver.wait(30), 0, receiver.stderr)
                sent = read_report(transmitter.stdout, "-t")
                taken = read_report(receiver.stdout, "-r")
                self.assertEqual(sent.bytes, nbuf * t_buflen)
                self.assertEqual(sent.io_calls, nbuf)
                self.assertEqual(taken.bytes, nbuf * t_buflen)
                # No read returns more than a buffer, and the last returns 0.
                self.assertGreaterEqual(taken.io_calls, -(-taken.bytes // r_buflen) + 1)
                self.assert_consistent(sent)
                self.assert_consistent(taken)

    def test_transmitter_sends_the_pattern_buffer_after_buffer(self):
        # 1000 is not a multiple of 95, so a pattern that ran on across
        # buffers instead of starting again with each would show.
        nbuf, buflen = 40, 1000
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            listener.settimeout(10)
            port = listener.getsockname()[1]
            transmitter = self.start("-t", "-s", "-p", port, "-n", nbuf, "-l", buflen,
                                     "127.0.0.1")
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(10)
                stream = bytearray()
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    stream += chunk
        self.assertEqual(transmitter.wait(10), 0, transmitter.stderr)
        want = pattern(buflen) * nbuf
        self.assertIsNone(first_difference(stream, want),
                          "stream of %d bytes differs from the pattern" % len(stream))
        sent = read_report(transmitter.stdout, "-t")
        self.assertEqual((sent.bytes, sent.io_calls), (nbuf * buflen, nbuf))

    def test_full_blocks_gather_pieces_up_to_block_ends(self):
        # Ten pieces of 700 bytes against 1000-byte blocks, each piece read
        # before the next is sent. Plain reads take a piece each; -B cuts
        # the stream at piece ends and at block ends as well (16 reads),
        # never handing on a part of a block. One more read sees the close.
        piece, pieces, buflen = 700, 10, 1000
        rows = [([], pieces + 1), (["-B"], 16 + 1)]
        started = []
        for r_opts, _ in rows:
            started.append(self.receiver("-s", "-l", buflen, *r_opts))
        for (receiver, port) in started:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as sender:
                sender.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                sender_port = sender.getsockname()[1]
                for _ in range(pieces):
                    sender.sendall(pattern(piece))
                    wait_consumed(sender_port, port)
        for (r_opts, calls), (receiver, _) in zip(rows, started):
            with self.subTest(receiver=r_opts):
                self.assertEqual(receiver.wait(10), 0, receiver.stderr)
                taken = read_report(receiver.stdout, "-r")
                self.assertEqual((taken.bytes, taken.io_calls), (piece * pieces, calls))

    def test_stream_ending_mid_buffer_counts_up_to_the_close(self):
        # (why, receiver options, buflen, [(bytes sent, seconds paused
        # after)]). The sender closes after its last pause, so each stream
        # ends part of the way into a buffer whose rest never comes. Every
        # byte still counts, and the interval ends with the close, not with
        # the last byte: the last pause is longer than the tolerance below.
        # A 131072-byte buffer arrives in several segments even on loopback.
        rows = [
            ("less than one buffer", [], 8192, [(100, 0.2), (100, 0.6)]),
            ("whole buffers, then a short one", [], 8192, [(3 * 8192 + 100, 0.6)]),
            ("a pause part-way into a buffer", [], 8192, [(5000, 0.2), (5000, 0.6)]),
            ("full blocks, a short last one", ["-B"], 8192, [(3 * 8192 + 100, 0.6)]),
            ("less than a large buffer", [], 131072, [(100, 0.2), (70000, 0.6)]),
            ("large buffers, then a short one", [], 131072, [(3 * 131072 + 100, 0.6)]),
            ("large full blocks, a short last one", ["-B"], 131072,
             [(3 * 131072 + 100, 0.6)]),
        ]
        for why, r_opts, buflen, pieces in rows:
            with self.subTest(why):
                receiver, port = self.receiver("-s", "-l", buflen, *r_opts)
                with socket.create_connection(("127.0.0.1", port), timeout=10) as sender:
                    began = time.monotonic()
                    sender.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    for length, pause in pieces:
                        sender.sendall(pattern(length))
                        time.sleep(pause)
                held = time.monotonic() - began
                self.assertEqual(receiver.wait(10), 0, receiver.stderr)
                taken = read_report(receiver.stdout, "-r")
                total = sum(length for length, _ in pieces)
                self.assertEqual(taken.bytes, total)
                self.assertGreaterEqual(taken.io_calls, -(-total // buflen) + 1)
                self.assertAlmostEqual(taken.real_seconds, held, delta=0.25)

    def test_receiver_killed_ends_transmitter_through_io(self):
        receiver, port = self.receiver("-s")
        transmitter = self.start("-t", "-s", "-p", port, "-n", 100000000, "127.0.0.1")

        def transferring():
            return any(local == port and state == "01"
                       for (local, _), (state, _, _) in tcp_sockets().items())

        wait_until(transferring, "connection to the receiver")
        wait_until(lambda: any(bytes_read(receiver.proc.pid, port)), "data read")
        receiver.signal(signal.SIGKILL)
        status = transmitter.wait(5)
        self.assertEqual(status, 1, "ended by a signal" if status < 0 else transmitter.stderr)
        self.assertIn(transmitter.stderr,
                      ["wrex-t: IO: Connection reset by peer\nerrno=104\n",
                       "wrex-t: IO: Broken pipe\nerrno=32\n"])
        self.assertEqual(transmitter.stdout.splitlines()[1:], ["wrex-t: socket", "wrex-t: connect"])


class UdpTransferTest(WrexTestCase):
    def test_complete_runs_count_what_arrived(self):
        buflen = 1000
        rows = [100, 0]  # nbuf
        started = []
        for nbuf in rows:
            # Room for the whole burst, so a receiver that falls behind on a
            # busy machine cannot lose all five end markers and wait forever.
            receiver, port = self.receiver("-u", "-s", "-l", buflen, "-b", 1048576,
                                           udp=True)
            transmitter = self.start("-t", "-u", "-s", "-p", port, "-n", nbuf, "-l", buflen,
                                     "127.0.0.1")
            started.append((receiver, transmitter))
        for nbuf, (receiver, transmitter) in zip(rows, started):
            with self.subTest(nbuf=nbuf):
                self.assertEqual(transmitter.wait(15), 0, transmitter.stderr)
                self.assertEqual(receiver.wait(15), 0, receiver.stderr)
                sent = read_report(transmitter.stdout, "-t")
                taken = read_report(receiver.stdout, "-r")
                # start marker, data, end marker, four extra markers
                self.assertEqual((sent.bytes, sent.io_calls), (nbuf * buflen, nbuf + 6))
                # Loopback may drop a datagram when the receiver falls behind;
                # whatever arrived was read whole, between two markers.
                arrived, rest = divmod(taken.bytes, buflen)
                self.assertEqual(rest, 0)
                self.assertLessEqual(arrived, nbuf)
                self.assertEqual(taken.io_calls, arrived + 2)
                if nbuf == 0:
                    self.assertEqual(taken.bytes, 0)

    def test_scripted_datagrams(self):
        # (why, [(sender, length)], bytes, I/O calls); sender 1 is a second
        # socket. The receiver's buffer is 1000 bytes.
        rows = [
            ("markers around data", [(0, 4), (0, 1000), (0, 1000), (0, 1000), (0, 4)],
             3000, 5),
            ("lost start marker: the end marker starts, an extra marker ends",
             [(0, 1000), (0, 1000), (0, 4), (0, 4), (0, 4), (0, 4), (0, 4)], 2000, 4),
            ("lost end marker: the first extra marker ends, the rest is unread",
             [(0, 4), (0, 1000), (0, 1000), (0, 4), (0, 4), (0, 4), (0, 4), (0, 1000)],
             2000, 4),
            ("4 bytes are a marker, 5 are data", [(0, 4), (0, 5), (0, 5), (0, 4)], 10, 4),
            ("1 to 3 bytes are markers too", [(0, 1), (0, 5), (0, 3)], 5, 3),
            ("0 bytes are dropped, never an end",
             [(0, 4), (0, 1000), (0, 0), (0, 1000), (0, 4)], 2000, 5),
            ("0 bytes before any marker found no flow",
             [(1, 0), (0, 4), (0, 1000), (0, 4)], 1000, 4),
            ("no data between the markers", [(0, 4), (0, 4)], 0, 2),
            ("a second sender is read but counts for nothing",
             [(0, 4), (1, 1000), (1, 4), (1, 0), (0, 1000), (0, 4)], 1000, 6),
        ]
        started = [self.receiver("-u", "-s", "-l", 1000, udp=True) for _ in rows]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as first, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as second:
            senders = (first, second)
            for (_, datagrams, _, _), (_, port) in zip(rows, started):
                for sender, length in datagrams:
                    senders[sender].sendto(pattern(length), ("127.0.0.1", port))
                    time.sleep(0.002)  # keeps the two senders' datagrams in order
        for (why, _, want_bytes, want_calls), (receiver, _) in zip(rows, started):
            with self.subTest(why):
                self.assertEqual(receiver.wait(10), 0, receiver.stderr)
                taken = read_report(receiver.stdout, "-r")
                self.assertEqual((taken.bytes, taken.io_calls), (want_bytes, want_calls))

    def test_datagram_longer_than_buffer_ends_through_io(self):
        receiver, port = self.receiver("-u", "-s", "-l", 1000, udp=True)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            for length in (4, 1001):
                sender.sendto(pattern(length), ("127.0.0.1", port))
        self.assertEqual(receiver.wait(10), 1)
        self.assertEqual(receiver.stderr, "wrex-r: IO: Message too long\nerrno=90\n")
        self.assertEqual(receiver.stdout.splitlines()[1:], ["wrex-r: socket"])

    def test_transmitter_sends_markers_around_the_pattern(self):
        # (options, data datagram): a buffer below 5 bytes is raised to 5, so
        # that data never passes for a marker.
        rows = [(["-n", 50, "-l", 1000], pattern(1000)),
                (["-n", 3, "-l", 3], pattern(5))]
        for opts, data in rows:
            with self.subTest(opts=opts):
                nbuf = opts[1]
                want = [MARKER] + [data] * nbuf + [MARKER] * 5
                transmitter, got = self.transmit_to_sink("127.0.0.1", len(want), *opts)
                self.assertEqual(transmitter.wait(10), 0, transmitter.stderr)
                self.assertEqual([len(d) for d in got], [len(d) for d in want])
                self.assertEqual(got, want)
                sent = read_report(transmitter.stdout, "-t")
                self.assertEqual((sent.bytes, sent.io_calls), (nbuf * len(data), len(want)))


if __name__ == "__main__":
    unittest.main()
