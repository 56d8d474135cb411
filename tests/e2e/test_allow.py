"""--allow over loopback: a listening side takes connections and datagrams
only from its prefixes. 127.0.0.2 is a second source address on the
loopback (--bind, or a socket bound to it), outside --allow 127.0.0.1/32;
the test that follows an outsider's is exact."""
import re
import signal
import socket
import time
import unittest

from wrexlib import WrexTestCase, read_report, udp_queued, wait_until

MARKER = b' !"#'
BUFLEN = 1000
OUTSIDER = "127.0.0.2"
DATAGRAM_HELLO = b"wrx2" + bytes(8)
TURNED_AWAY = "wrex-r: not allowed: turned away %s\n"
RESET = "wrex-t: IO: Connection reset by peer\n"


def dropped_line(count):
    return "wrex-r: %d datagrams from outside --allow, dropped\n" % count


def sum_bytes(stdout):
    """The bytes of the report that ends stdout, or of its [sum]."""
    return int(re.findall(r"^wrex-r: (?:\[sum\] )?(\d+) bytes in ", stdout, re.M)[-1])


def outsider_socket(kind, timeout=5):
    s = socket.socket(socket.AF_INET, kind)
    s.settimeout(timeout)
    s.bind((OUTSIDER, 0))
    return s


class AllowTest(WrexTestCase):

    def transmit(self, port, *args, host="127.0.0.1"):
        run = self.start("-t", "-s", "-p", port, *args, host)
        return run.wait(30), run

    def refused_by_reset(self, port, host="127.0.0.1", family=socket.AF_INET,
                         source=OUTSIDER):
        """A connection from source to the listener is reset before it sends
        a byte: the reset may come with the connect or at the first read."""
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.bind((source, 0))
            with self.assertRaises(ConnectionResetError):
                s.connect((host, port))
                s.recv(1)

    def test_tcp_receiver_resets_an_outsider_and_takes_the_next(self):
        # A one-shot receiver, alone or with --parallel: a transmitter from
        # outside (--bind) is reset, named, and read nothing; the allowed
        # one's test is the receiver's, exact.
        for streams in ([], ["--parallel", 2]):
            with self.subTest(streams=streams):
                receiver, port = self.receiver("-s", "--allow", "127.0.0.1/32",
                                               *streams)
                status, outsider = self.transmit(port, "-n", 10, "--bind",
                                                 OUTSIDER, *streams)
                self.assertEqual(1, status, outsider.stderr)
                self.assertIn("Connection reset by peer", outsider.stderr)
                status, honest = self.transmit(port, "-n", 10, *streams)
                self.assertEqual(0, status, honest.stderr)
                self.assertEqual(0, receiver.wait(15), receiver.stderr)
                self.assertEqual((2 if streams else 1) * 10 * 8192,
                                 sum_bytes(receiver.stdout))
                # Each of the outsider's connections, one a stream.
                self.assertEqual(2 if streams else 1,
                                 receiver.stderr.count(TURNED_AWAY % OUTSIDER),
                                 receiver.stderr)
                self.assertNotIn("accept from %s" % OUTSIDER, receiver.stderr)

    def test_parallel_stream_from_outside_is_turned_away(self):
        # Once the first stream came, a connection from outside before the
        # second is reset as well, and the test still gets its two streams.
        receiver, port = self.receiver("-s", "--parallel", 2,
                                       "--allow", "127.0.0.1")
        with socket.create_connection(("127.0.0.1", port), timeout=5) as first:
            receiver.wait_for_output("accept from 127.0.0.1", "stderr")
            self.refused_by_reset(port)
            receiver.wait_for_output(TURNED_AWAY % OUTSIDER, "stderr")
            with socket.create_connection(("127.0.0.1", port), timeout=5) as second:
                for s in (first, second):
                    s.sendall(b"x" * 8192 * 3)
                    s.shutdown(socket.SHUT_WR)
                for s in (first, second):
                    self.assertEqual(b"", s.recv(1))  # the receiver's close
        self.assertEqual(0, receiver.wait(15), receiver.stderr)
        self.assertEqual(2 * 3 * 8192, sum_bytes(receiver.stdout))

    def test_udp_receiver_drops_an_outsiders_datagrams(self):
        # The outsider's start marker, data and end markers found no flow
        # and end none: the allowed transmitter's test is exact, and the
        # dropped datagrams are counted in one line.
        # (the receiver's options, the transmitter's, streams: one port each,
        # and the outsider sends to every one)
        cases = [([], [], 1), (["--serve=1"], [], 1),
                 (["--parallel", 2], ["--parallel", 2], 2)]
        for mode, transmitter_args, streams in cases:
            with self.subTest(mode=mode):
                # Paced, into a buffer of 4 MiB: a receiver slowed on a busy
                # machine loses nothing, and every byte is judged.
                receiver, port = self.receiver("-u", "-s", "-l", BUFLEN, "-b", 4194304,
                                               "--allow", "127.0.0.1/32",
                                               *mode, udp=True)
                with outsider_socket(socket.SOCK_DGRAM) as outsider:
                    sent = [MARKER] + [b"z" * BUFLEN] * 10 + [MARKER] * 5
                    for stream_port in range(port, port + streams):
                        for datagram in sent:
                            outsider.sendto(datagram, ("127.0.0.1", stream_port))
                    status, honest = self.transmit(port, "-u", "-l", BUFLEN,
                                                   "-n", 100, "--rate", "20M",
                                                   *transmitter_args)
                    self.assertEqual(0, status, honest.stderr)
                    self.assertEqual(0, receiver.wait(15), receiver.stderr)
                    outsider.settimeout(0.2)
                    self.assertRaises(socket.timeout, outsider.recv, 65536)
                self.assertEqual(streams * 100 * BUFLEN, sum_bytes(receiver.stdout))
                self.assertEqual(dropped_line(streams * len(sent)), receiver.stderr)

    def test_udp_receiver_drops_an_outsider_transmitter(self):
        # The same with a whole wrex transmitter from outside, before the
        # allowed one; a datagram of each from outside is counted.
        receiver, port = self.receiver("-u", "-s", "-l", BUFLEN,
                                       "--allow", "127.0.0.1", udp=True)
        status, outsider = self.transmit(port, "-u", "-l", BUFLEN, "-n", 20,
                                         "--bind", OUTSIDER)
        self.assertEqual(0, status, outsider.stderr)
        status, honest = self.transmit(port, "-u", "-l", BUFLEN, "-n", 100,
                                       "--rate", "20M")
        self.assertEqual(0, status, honest.stderr)
        self.assertEqual(0, receiver.wait(15), receiver.stderr)
        self.assertEqual(100 * BUFLEN, read_report(receiver.stdout, "-r").bytes)
        m = re.fullmatch(r"wrex-r: (\d+) datagrams from outside --allow, dropped\n",
                         receiver.stderr)
        self.assertIsNotNone(m, receiver.stderr)
        self.assertGreater(int(m.group(1)), 20)  # the data and its markers

    def test_serving_tcp_receiver_resets_outsiders_between_tests(self):
        # Under --serve (with --clients 2, so no outsider is merely busy):
        # each outsider is reset and named, counts as no test, and the
        # allowed tests around them are exact.
        server, port = self.receiver("-s", "--serve=2", "--clients", 2,
                                     "--allow", "10.0.0.0/8,127.0.0.1")
        self.refused_by_reset(port)
        status, first = self.transmit(port, "-n", 10)
        self.assertEqual(0, status, first.stderr)
        status, outsider = self.transmit(port, "-n", 10, "--bind", OUTSIDER)
        self.assertEqual(1, status, outsider.stderr)
        status, second = self.transmit(port, "-n", 20)
        self.assertEqual(0, status, second.stderr)
        self.assertEqual(0, server.wait(15), server.stderr)
        reports = re.findall(r"wrex-r: (\d+) bytes in", server.stdout)
        self.assertEqual([str(10 * 8192), str(20 * 8192)], reports)
        self.assertEqual(2, server.stderr.count(TURNED_AWAY % OUTSIDER), server.stderr)
        self.assertEqual(2, server.stderr.count("accept from 127.0.0.1\n"), server.stderr)
        self.assertNotIn("busy", server.stderr)

    def test_serving_udp_receiver_takes_no_start_marker_from_outside(self):
        # An outsider's start marker under --serve would found the next
        # test; from outside --allow it founds none, nor displaces a flow.
        server, port = self.receiver("-u", "-s", "-l", BUFLEN, "--serve=2",
                                     "--allow", "127.0.0.1", udp=True)
        with outsider_socket(socket.SOCK_DGRAM) as outsider:
            outsider.sendto(MARKER, ("127.0.0.1", port))
            for count in (30, 50):
                status, honest = self.transmit(port, "-u", "-l", BUFLEN,
                                               "-n", count, "--rate", "50M")
                self.assertEqual(0, status, honest.stderr)
                outsider.sendto(MARKER, ("127.0.0.1", port))
            self.assertEqual(0, server.wait(15), server.stderr)
        reports = re.findall(r"wrex-r: (\d+) bytes in", server.stdout)
        self.assertEqual([str(30 * BUFLEN), str(50 * BUFLEN)], reports)
        self.assertIn(dropped_line(1), server.stderr)
        self.assertNotIn(OUTSIDER, server.stdout + server.stderr)

    def test_serving_udp_receiver_says_what_it_dropped_when_interrupted(self):
        # No test came, only an outsider's datagrams: the interrupt between
        # tests still says how many were dropped.
        server, port = self.receiver("-u", "-s", "-l", BUFLEN, "--serve",
                                     "--allow", "127.0.0.1", udp=True)
        with outsider_socket(socket.SOCK_DGRAM) as outsider:
            for datagram in [MARKER] + [b"z" * BUFLEN] * 6:
                outsider.sendto(datagram, ("127.0.0.1", port))
        wait_until(lambda: udp_queued(server.proc.pid, port) == 0,
                   what="the outsider's datagrams read")
        server.signal(signal.SIGINT)
        self.assertEqual(0, server.wait(10), server.stderr)
        self.assertEqual(dropped_line(7), server.stderr)

    def test_outsider_start_marker_displaces_no_silent_flow(self):
        # A served flow silent for over a second gives way to another
        # sender's start marker; never to one from outside --allow.
        server, port = self.receiver("-u", "-s", "-l", BUFLEN, "--serve=1",
                                     "--allow", "127.0.0.1", udp=True)
        to = ("127.0.0.1", port)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as flow, \
                outsider_socket(socket.SOCK_DGRAM) as outsider:
            flow.sendto(MARKER, to)
            for _ in range(10):
                flow.sendto(b"y" * BUFLEN, to)
            time.sleep(1.5)  # the silence itself is what is tested
            outsider.sendto(MARKER, to)
            for _ in range(10):
                flow.sendto(b"y" * BUFLEN, to)
            flow.sendto(MARKER, to)
            self.assertEqual(0, server.wait(15), server.stderr)
        self.assertEqual(20 * BUFLEN, read_report(server.stdout, "-r").bytes)
        self.assertEqual(dropped_line(1), server.stderr)

    def test_reverse_listener_sends_to_no_outsider(self):
        # --reverse: the listening side sends. Over TCP an outsider's
        # connection is reset before its hello is read; over UDP its hello
        # draws no cookie. The allowed connector gets the whole test.
        for udp in (False, True):
            with self.subTest(udp=udp):
                proto = ["-u", "-l", BUFLEN] if udp else []
                sender, port = self.receiver("--reverse", "-s", "-n", 10, *proto,
                                             "--allow", "127.0.0.1", udp=udp)
                kind = socket.SOCK_DGRAM if udp else socket.SOCK_STREAM
                if udp:
                    with outsider_socket(kind, timeout=0.5) as outsider:
                        for _ in range(3):
                            outsider.sendto(DATAGRAM_HELLO, ("127.0.0.1", port))
                        self.assertRaises(socket.timeout, outsider.recv, 65536)
                else:
                    self.refused_by_reset(port)
                status, out, err = self.wrex("-t", "-p", port, "--reverse", "-s",
                                             *proto, "127.0.0.1")
                self.assertEqual(0, status, err)
                self.assertEqual(10 * (BUFLEN if udp else 8192),
                                 read_report(out, "-t").bytes)
                self.assertEqual(0, sender.wait(15), sender.stderr)
                line = dropped_line(3) if udp else TURNED_AWAY % OUTSIDER
                self.assertIn(line, sender.stderr)

    def test_a_peer_is_judged_in_its_own_family(self):
        # Listening on both families: --allow ::1 takes ::1 and turns away
        # 127.0.0.1, and an IPv4 prefix takes no IPv6 peer.
        for allow, refused, taken in (("::1", "127.0.0.1", "::1"),
                                      ("127.0.0.1", "::1", "127.0.0.1")):
            for udp in (False, True):
                with self.subTest(allow=allow, udp=udp):
                    proto = ["-u", "-l", BUFLEN] if udp else []
                    receiver, port = self.receiver("-s", "--allow", allow, *proto,
                                                   udp=udp, ipv6=True)
                    family = socket.AF_INET6 if ":" in refused else socket.AF_INET
                    if udp:
                        with socket.socket(family, socket.SOCK_DGRAM) as s:
                            for datagram in (MARKER, b"z" * BUFLEN, MARKER):
                                s.sendto(datagram, (refused, port))
                        args = ["-n", 40, "--rate", "50M"]
                    else:
                        self.refused_by_reset(port, refused, family, refused)
                        args = ["-n", 10]
                    status, honest = self.transmit(port, *proto, *args, host=taken)
                    self.assertEqual(0, status, honest.stderr)
                    self.assertEqual(0, receiver.wait(15), receiver.stderr)
                    size = BUFLEN * 40 if udp else 8192 * 10
                    self.assertEqual(size, read_report(receiver.stdout, "-r").bytes)
                    line = dropped_line(3) if udp else TURNED_AWAY % refused
                    self.assertIn(line, receiver.stderr)

    def test_command_line_refuses_a_bad_list_and_the_connecting_side(self):
        cases = [
            (["-t", "--allow", "127.0.0.1", "127.0.0.1"],
             "wrex: --allow works only on a receiver (-r)\n"),
            (["-t", "--reverse", "--allow", "127.0.0.1", "127.0.0.1"],
             "wrex: --allow works only on the listening side (-r)\n"),
            (["-r", "--allow", "localhost"],
             'wrex: --allow: bad value "localhost": localhost: no numeric address\n'),
            (["-r", "--allow", "10.0.0.1/8"],
             'wrex: --allow: bad value "10.0.0.1/8": 10.0.0.1/8: bits set past the length\n'),
            (["-r", "--allow", "::/129"],
             'wrex: --allow: bad value "::/129": ::/129: the length is 0 to 128\n'),
            (["-r", "--allow", "127.0.0.1,"],
             'wrex: --allow: bad value "127.0.0.1,": an empty prefix\n'),
            (["-r", "--allow"], "wrex: --allow needs a value\n"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                status, out, err = self.wrex(*args)
                self.assertEqual(1, status)
                self.assertEqual("", out)
                self.assertTrue(err.startswith(line), err)


if __name__ == "__main__":
    unittest.main()
