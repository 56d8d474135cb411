"""UDP pacing and segmentation offload over loopback: --rate, --gso, --gro.

Loopback hands a --gso send to a --gro receiver as one coalesced train, so
these runs test the receiver's splitting for real; without --gro the
kernel cuts the train into datagrams for it.
"""
import hashlib
import socket
import time
import unittest

from wrexlib import WrexTestCase, read_report

MARKER = b' !"#'
UDP_SEGMENT = 103  # the Linux socket options, level IPPROTO_UDP
UDP_GRO = 104
ROOM = 4194304  # -b for the receiver: no datagram of these runs is dropped
# The long options follow the host: a wrex that did not know them would
# take the first for its host otherwise, and look that name up.


def pattern(length):
    return bytes(0x20 + i % 95 for i in range(length))


def digests(datagrams):
    """Each datagram's length and hash: a failed comparison shows which
    datagram differs, not every byte of the train."""
    return [(len(d), hashlib.sha1(d).hexdigest()[:12]) for d in datagrams]


def batches(nbuf, per_send):
    return -(-nbuf // per_send)


class OffloadRunTest(WrexTestCase):
    def run_pair(self, rx_args, tx_args, nbuf, buflen):
        receiver, port = self.receiver("-u", "-s", "-l", buflen, "-b", ROOM, *rx_args,
                                       udp=True)
        transmitter = self.start("-t", "-u", "-s", "-p", port, "-n", nbuf, "-l", buflen,
                                 "127.0.0.1", *tx_args)
        self.assertEqual(transmitter.wait(30), 0, transmitter.stderr)
        self.assertEqual(receiver.wait(30), 0, receiver.stderr)
        return read_report(transmitter.stdout, "-t"), read_report(receiver.stdout, "-r")

    def test_offloaded_runs_count_every_byte(self):
        # (transmitter, receiver, buflen, datagrams per send). 44 datagrams
        # of 1472 bytes fit in 65507; 64 is the kernel's most.
        rows = [
            (["--gso"], [], 1472, 44),
            (["--gso"], ["--gro"], 1472, 44),
            (["--gso"], ["--gro"], 100, 64),
            ([], ["--gro"], 1472, 1),
        ]
        nbuf = 2000
        for tx_args, rx_args, buflen, per_send in rows:
            with self.subTest(tx=tx_args, rx=rx_args, buflen=buflen):
                sent, taken = self.run_pair(rx_args, tx_args, nbuf, buflen)
                # Real system calls: the batches between the markers, then
                # the four extra markers.
                self.assertEqual((sent.bytes, sent.io_calls),
                                 (nbuf * buflen, batches(nbuf, per_send) + 6))
                self.assertEqual(taken.bytes, nbuf * buflen)
                if rx_args:
                    # Each read takes a train, or one datagram when the
                    # kernel had nothing to coalesce.
                    self.assertLessEqual(taken.io_calls, nbuf + 2)
                    if per_send > 1:
                        self.assertLess(taken.io_calls, nbuf // 4)
                else:
                    self.assertEqual(taken.io_calls, nbuf + 2)

    def test_batches_leave_as_the_same_datagrams(self):
        # 150 datagrams of 1000 bytes: batches of 64, 64 and a short one of
        # 22, each datagram the pattern from its start.
        nbuf, buflen = 150, 1000
        want = [MARKER] + [pattern(buflen)] * nbuf + [MARKER] * 5
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sink:
            sink.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            sink.bind(("127.0.0.1", 0))
            sink.settimeout(5)
            transmitter = self.start("-t", "-u", "-s", "-p", sink.getsockname()[1],
                                     "-n", nbuf, "-l", buflen, "127.0.0.1", "--gso")
            got = [sink.recv(65536) for _ in want]
            sink.settimeout(0.2)
            self.assertRaises(socket.timeout, sink.recv, 65536)
        self.assertEqual(transmitter.wait(10), 0, transmitter.stderr)
        self.assertEqual(digests(got), digests(want))
        sent = read_report(transmitter.stdout, "-t")
        self.assertEqual((sent.bytes, sent.io_calls), (nbuf * buflen, 3 + 6))

    def test_coalesced_trains_are_judged_datagram_by_datagram(self):
        # (why, [(sender, lengths of one send)], bytes, I/O calls). A send
        # of several lengths leaves with UDP_SEGMENT at the first, and
        # reaches the receiver as one train: its last datagram may be
        # shorter. The receiver's buffer is 1000 bytes.
        rows = [
            ("an end marker at the end of a train",
             [(0, [4]), (0, [1000, 1000, 1000, 4])], 3000, 2),
            ("a start marker alone, then trains",
             [(0, [4]), (0, [1000] * 5), (0, [1000, 500]), (0, [4])], 6500, 4),
            ("a stranger's train is read and dropped whole",
             [(0, [4]), (1, [1000, 1000, 4]), (0, [1000, 1000]), (0, [4])], 2000, 4),
            ("the end marker's train ends the run; what follows is unread",
             [(0, [4]), (0, [10, 10, 4]), (0, [1000])], 20, 2),
        ]
        started = [self.receiver("-u", "-s", "-l", 1000, "--gro", udp=True) for _ in rows]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as first, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as second:
            senders = (first, second)
            for (_, sends, _, _), (_, port) in zip(rows, started):
                for sender, lengths in sends:
                    s = senders[sender]
                    s.setsockopt(socket.IPPROTO_UDP, UDP_SEGMENT, lengths[0])
                    data = b"".join(pattern(n) for n in lengths)
                    s.sendto(data, ("127.0.0.1", port))
                    time.sleep(0.002)  # keeps the two senders' trains in order
        for (why, _, want_bytes, want_calls), (receiver, _) in zip(rows, started):
            with self.subTest(why):
                self.assertEqual(receiver.wait(10), 0, receiver.stderr)
                taken = read_report(receiver.stdout, "-r")
                self.assertEqual((taken.bytes, taken.io_calls), (want_bytes, want_calls))

    def test_datagram_of_a_train_longer_than_buffer_ends_through_io(self):
        receiver, port = self.receiver("-u", "-s", "-l", 1000, "--gro", udp=True)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            sender.sendto(MARKER, ("127.0.0.1", port))
            sender.setsockopt(socket.IPPROTO_UDP, UDP_SEGMENT, 1001)
            sender.sendto(pattern(1001) * 2, ("127.0.0.1", port))
        self.assertEqual(receiver.wait(10), 1)
        self.assertEqual(receiver.stderr, "wrex-r: IO: Message too long\nerrno=90\n")

    def test_gso_refuses_datagrams_longer_than_the_path(self):
        # lo's MTU is 65536: 65507 bytes of data fit with IPv4's 28 bytes of
        # headers, not with IPv6's 48. Refused at set-up, before any send;
        # nothing needs to listen.
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as unused:
            unused.bind(("::1", 0))
            port = unused.getsockname()[1]
            transmitter = self.start("-t", "-u", "-s", "-p", port, "-n", 10, "-l", 65507,
                                     "::1", "--gso")
            self.assertEqual(transmitter.wait(10), 1, transmitter.stderr)
            self.assertEqual(transmitter.stderr, "wrex-t: --gso: Message too long\nerrno=90\n")
            self.assertTrue(transmitter.stdout.endswith("wrex-t: socket\n"), transmitter.stdout)
            unused.settimeout(0.2)
            self.assertRaises(socket.timeout, unused.recv, 65536)

    def test_paced_run_takes_its_time(self):
        # 2.5 MB at 20 Mbit/s is a second of data; how closely the rate is
        # held is the bench's business, here only that pacing waits at all
        # and loses nothing.
        nbuf, buflen = 1700, 1472
        for tx_args in (["--rate", "20M"], ["--rate", "20M", "--gso"]):
            with self.subTest(tx=tx_args):
                started = time.monotonic()
                sent, taken = self.run_pair([], tx_args, nbuf, buflen)
                self.assertGreaterEqual(time.monotonic() - started, 0.8)
                self.assertGreaterEqual(sent.real_seconds, 0.8)
                self.assertLess(sent.real_seconds, 5)
                self.assertEqual(taken.bytes, nbuf * buflen)


if __name__ == "__main__":
    unittest.main()
