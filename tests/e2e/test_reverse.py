"""--reverse over loopback: the connecting side receives, the listening side
sends; the hello on the wire; and a side without --reverse, which must end
within its bound on both sides."""
import json
import socket
import time
import unittest

from wrexlib import WrexTestCase, free_port, read_report, wait_for_port

import signal

HELLO = b"wrx\n"  # TCP's, and UDP's before the cookie
DATAGRAM_HELLO = b"wrx2" + bytes(8)
MARKER = b' !"#'
OLD_HELLO_LINE = ("wrex-r: a hello from an older wrex, which cannot take a cookie: "
                  "update the other side\n")
ASKED_LINE = "wrex-r: reverse: the other side asked for --reverse: give it on both sides\n"
# The connecting receiver's wait for data (TCP) or its five hellos a second
# apart (UDP), with room for a slow machine.
MISMATCH_BOUND = 10.0


def pattern(length):
    return bytes(0x20 + i % 95 for i in range(length))


def wait_unread(port, peer_port, timeout=10.0):
    """Waits until the connection to port from peer_port has nothing unread
    on the listening side: what was sent so far was read there."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open("/proc/net/tcp") as f:
            for line in f.read().splitlines()[1:]:
                fields = line.split()
                local, remote = fields[1], fields[2]
                if (int(local.rsplit(":", 1)[1], 16) == port
                        and int(remote.rsplit(":", 1)[1], 16) == peer_port
                        and int(fields[4].split(":")[1], 16) == 0):
                    return
        time.sleep(0.01)
    raise AssertionError("nothing read on port %d" % port)


class ReverseTest(WrexTestCase):
    def reverse_pair(self, host, udp, sender_args, receiver_args):
        """The listening sender and the connecting receiver, both run to
        their end: (sender status, stdout, stderr, receiver's the same)."""
        proto = ["-u"] if udp else []
        sender, port = self.receiver("--reverse", "-s", *proto, *sender_args,
                                     udp=udp, ipv6=":" in host)
        status, out, err = self.wrex("-t", "-p", port, "--reverse", "-s", *proto,
                                     *receiver_args, host)
        return (sender.wait(30), sender.stdout, sender.stderr, status, out, err,
                port)

    def test_figures_as_in_the_usual_direction(self):
        # (host, udp, buffers, length): UDP paced, so loopback loses none.
        cases = [("127.0.0.1", False, 100, 8192), ("::1", False, 100, 8192),
                 ("127.0.0.1", True, 200, 1000), ("::1", True, 200, 1000)]
        for host, udp, nbuf, buflen in cases:
            with self.subTest(host=host, udp=udp):
                pace = ["--rate", "20M"] if udp else []
                s_status, s_out, s_err, r_status, r_out, r_err, port = self.reverse_pair(
                    host, udp, ["-n", nbuf, "-l", buflen] + pace, ["-l", buflen])
                self.assertEqual((0, 0), (s_status, r_status), s_err + r_err)
                self.assertEqual(nbuf * buflen, read_report(s_out, "-r").bytes)
                self.assertEqual(nbuf * buflen, read_report(r_out, "-t").bytes)
                # The banners and notes as typed: -t connects, -r listens.
                proto = "udp" if udp else "tcp"
                self.assertTrue(r_out.startswith(
                    "wrex-t: buflen=%d, nbuf=2048, align=16384/0, port=%d  %s  -> %s\n"
                    "wrex-t: socket\n" % (buflen, port, proto, host)), r_out)
                self.assertTrue(s_out.startswith(
                    "wrex-r: buflen=%d, nbuf=%d, align=16384/0, port=%d  %s\n"
                    "wrex-r: socket\n" % (buflen, nbuf, port, proto)), s_out)
                self.assertEqual("" if udp else "wrex-r: accept from %s\n" % host, s_err)
                self.assertEqual("", r_err)
                # The sender's calls: its writes and, over UDP, 2 + 4 markers.
                self.assertEqual(nbuf + (6 if udp else 0),
                                 read_report(s_out, "-r").io_calls)

    def test_a_receiver_starts_again_on_the_port_at_once(self):
        # The listening sender closes first, so its port is in TIME_WAIT
        # for a minute; a receiver started on it right after must bind.
        s_status, _, s_err, r_status, _, r_err, port = self.reverse_pair(
            "127.0.0.1", False, ["-n", 10, "-l", 1000], ["-l", 1000])
        self.assertEqual((0, 0), (s_status, r_status), s_err + r_err)
        receiver, _ = self.receiver("-s", port=port)
        status, _, err = self.wrex("-t", "-s", "-p", port, "-n", 10, "127.0.0.1")
        self.assertEqual((0, 0), (status, receiver.wait(30)), err + receiver.stderr)
        self.assertEqual(10 * 8192, read_report(receiver.stdout, "-r").bytes)

    def test_time_interval_and_json_follow_the_data(self):
        s_status, s_out, s_err, r_status, r_out, r_err, _ = self.reverse_pair(
            "127.0.0.1", False, ["--time", "1", "--interval", "0.5"],
            ["--interval", "0.5", "--json"])
        self.assertEqual((0, 0), (s_status, r_status), s_err + r_err)
        sent = read_report(s_out, "-r")
        self.assertGreaterEqual(sent.real_seconds, 0.99)
        lines = [l for l in s_out.splitlines() if " sec " in l and "real" not in l]
        self.assertEqual(2, len(lines), s_out)
        doc = json.loads(r_out)
        self.assertEqual("transmitter", doc["role"])
        self.assertEqual((True, 1), (doc["settings"]["reverse"], doc["settings"]["parallel"]))
        self.assertEqual(sent.bytes, doc["report"]["bytes"])
        self.assertEqual(sent.bytes, sum(i["bytes"] for i in doc["intervals"]))
        self.assertEqual(2, len(doc["intervals"]))

    def test_stream_wire_is_the_hello_then_the_data(self):
        sender, port = self.receiver("--reverse", "-s", "-n", 3, "-l", 100)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(HELLO)
            got = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        self.assertEqual(pattern(100) * 3, got)
        self.assertEqual(0, sender.wait(15), sender.stderr)
        self.assertEqual(300, read_report(sender.stdout, "-r").bytes)

    def udp_socket(self, timeout=10):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(s.close)
        s.settimeout(timeout)
        s.bind(("127.0.0.1", 0))
        return s

    def test_datagram_wire_is_the_handshake_then_markers_and_data(self):
        sender, port = self.receiver("--reverse", "-s", "-u", "-n", 3, "-l", 100,
                                     udp=True)
        s = self.udp_socket()
        s.sendto(DATAGRAM_HELLO, ("127.0.0.1", port))
        reply, where = s.recvfrom(65536)
        self.assertEqual((b"wrxc", 12, port), (reply[:4], len(reply), where[1]))
        # The hello again (a lost reply) gets the same cookie.
        s.sendto(DATAGRAM_HELLO, ("127.0.0.1", port))
        self.assertEqual(reply, s.recv(65536))
        s.sendto(b"wrxe" + reply[4:], ("127.0.0.1", port))
        got = [s.recv(65536) for _ in range(3 + 2 + 4)]
        self.assertEqual([MARKER] + [pattern(100)] * 3 + [MARKER] * 5, got)
        self.assertEqual(0, sender.wait(15), sender.stderr)
        self.assertEqual("", sender.stderr)

    def test_datagram_listener_sends_only_to_who_echoes_its_cookie(self):
        # The amplifier case: a hello claims an address, an echo from
        # anywhere else, strays and an older wrex's hello; none gets more
        # than a reply no longer than its hello, and the waiting listener
        # goes on until the true echo.
        sender, port = self.receiver("--reverse", "-s", "-u", "-n", 2, "-l", 100,
                                     udp=True)
        to = ("127.0.0.1", port)
        victim, forger, stray, honest = (self.udp_socket(2) for _ in range(4))
        victim.sendto(DATAGRAM_HELLO, to)
        cookie = victim.recv(65536)
        self.assertEqual(12, len(cookie))
        forger.sendto(b"wrxe" + cookie[4:], to)  # right cookie, wrong port
        victim.sendto(b"wrxe" + bytes(8), to)    # right port, wrong cookie
        for datagram in (MARKER, pattern(100), DATAGRAM_HELLO + b"x", DATAGRAM_HELLO[:11],
                         b"wrxc" + cookie[4:], b""):
            stray.sendto(datagram, to)
        stray.sendto(HELLO, to)
        # The honest connector's cookie differs: one per sender, at random.
        honest.sendto(DATAGRAM_HELLO, to)
        own = honest.recv(65536)
        self.assertNotEqual(cookie[4:], own[4:])
        honest.sendto(b"wrxe" + own[4:], to)
        got = [honest.recv(65536) for _ in range(2 + 2 + 4)]
        self.assertEqual([MARKER] + [pattern(100)] * 2 + [MARKER] * 5, got)
        self.assertEqual(0, sender.wait(15), sender.stderr)
        for s in (victim, forger, stray):
            s.settimeout(0.2)
            self.assertRaises(socket.timeout, s.recv, 65536)
        self.assertEqual(OLD_HELLO_LINE + "wrex-r: 8 datagrams that were no hello, dropped\n",
                         sender.stderr)

    def test_connector_resends_its_hello_a_second_apart(self):
        # A listener that never answers: five hellos, a second apart, then
        # the line.
        listener = self.udp_socket()
        started = time.monotonic()
        connector = self.start("-t", "-u", "-s", "--reverse", "-p",
                               listener.getsockname()[1], "127.0.0.1")
        times = []
        for _ in range(5):
            self.assertEqual(DATAGRAM_HELLO, listener.recv(65536))
            times.append(time.monotonic())
        self.assertEqual(1, connector.wait(MISMATCH_BOUND))
        self.assertLess(time.monotonic() - started, MISMATCH_BOUND)
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertTrue(all(0.8 < g < 1.5 for g in gaps), gaps)
        self.assertEqual("wrex-t: reverse: nothing came from the sender: "
                         "give --reverse on both sides\n", connector.stderr)

    def test_stream_hello_may_come_in_pieces(self):
        sender, port = self.receiver("--reverse", "-s", "-n", 2, "-l", 100)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.sendall(HELLO[:2])
            wait_unread(port, s.getsockname()[1])
            s.sendall(HELLO[2:])
            got = b""
            while len(got) < 200:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        self.assertEqual(pattern(100) * 2, got)
        self.assertEqual(0, sender.wait(15), sender.stderr)

    def test_a_side_without_reverse_ends_within_the_bound(self):
        # (udp, which side has --reverse, its line, the other's status and
        # last line)
        both_send = "reverse: the other side sends too: give --reverse on both sides"
        none_came = "reverse: nothing came from the sender: give --reverse on both sides"
        cases = [
            # Both send: the listener sees data where the hello belongs and
            # ends; its reset ends the plain transmitter.
            (False, "-r", "wrex-r: " + both_send, 1, None),
            # Both receive: the connecting receiver waits for data in vain;
            # the plain receiver got only the hello and says so.
            (False, "-t", "wrex-t: " + none_came, 1, ASKED_LINE),
            (True, "-t", "wrex-t: " + none_came, 1, ASKED_LINE),
        ]
        for udp, reversed_side, line, other_status, other_line in cases:
            with self.subTest(udp=udp, reversed_side=reversed_side):
                proto = ["-u"] if udp else []
                r_extra = ["--reverse"] if reversed_side == "-r" else []
                t_extra = ["--reverse"] if reversed_side == "-t" else []
                started = time.monotonic()
                listener, port = self.receiver("-s", *proto, *r_extra, udp=udp)
                connector = self.start("-t", "-p", port, "-s", *proto, *t_extra,
                                       "127.0.0.1")
                r_status = listener.wait(MISMATCH_BOUND)
                t_status = connector.wait(MISMATCH_BOUND)
                self.assertLess(time.monotonic() - started, MISMATCH_BOUND)
                reversed_run = listener if reversed_side == "-r" else connector
                other = connector if reversed_side == "-r" else listener
                self.assertEqual(1, r_status if reversed_side == "-r" else t_status)
                self.assertEqual(line + "\n", reversed_run.stderr.splitlines(True)[-1])
                self.assertEqual(other_status, other.proc.returncode,
                                 other.stdout + other.stderr)
                if other_line is not None:
                    self.assertEqual(other_line, other.stderr.splitlines(True)[-1])

    def test_plain_receiver_refuses_only_a_lone_hello(self):
        # (udp, what the crafted transmitter sends, status, last line):
        # only the hello alone is refused; the same bytes among data, or
        # after a start marker, are not the hello.
        cases = [(False, [HELLO[:2], HELLO[2:]], 1, ASKED_LINE),
                 (False, [HELLO + b"x"], 0, None),
                 (True, [HELLO], 1, ASKED_LINE),
                 (True, [DATAGRAM_HELLO], 1, ASKED_LINE),
                 (True, [MARKER, pattern(100), DATAGRAM_HELLO, MARKER], 0, None)]
        for udp, sends, status, line in cases:
            with self.subTest(udp=udp, sends=sends):
                receiver, port = self.receiver("-s", *(["-u"] if udp else []), udp=udp)
                if udp:
                    s = self.udp_socket()
                    for datagram in sends:
                        s.sendto(datagram, ("127.0.0.1", port))
                else:
                    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                        for piece in sends:
                            s.sendall(piece)
                            wait_unread(port, s.getsockname()[1])
                self.assertEqual(status, receiver.wait(10), receiver.stderr)
                if line is None:
                    self.assertEqual(100 if udp else 5,
                                     read_report(receiver.stdout, "-r").bytes)
                else:
                    self.assertEqual(line, receiver.stderr.splitlines(True)[-1])

    def test_listener_waits_out_a_plain_transmitter(self):
        # Its markers and data are no hello: the listener drops them and
        # waits on (an interrupt ends it), and the transmitter's data went
        # nowhere.
        listener, port = self.receiver("-s", "-u", "--reverse", udp=True)
        status, _, err = self.wrex("-t", "-p", port, "-s", "-u", "-n", 10, "-l", 100,
                                   "127.0.0.1")
        self.assertEqual(0, status, err)
        self.assertTrue(listener.running())
        listener.signal(signal.SIGINT)
        self.assertEqual(1, listener.wait(MISMATCH_BOUND))
        self.assertEqual("wrex-r: 16 datagrams that were no hello, dropped\n",
                         listener.stderr.splitlines(True)[0])

    def test_listening_sender_needs_the_hello_within_its_bound(self):
        sender, port = self.receiver("--reverse", "-s")
        started = time.monotonic()
        with socket.create_connection(("127.0.0.1", port), timeout=10):
            self.assertEqual(1, sender.wait(MISMATCH_BOUND))
        self.assertLess(time.monotonic() - started, MISMATCH_BOUND)
        self.assertEqual("wrex-r: accept from 127.0.0.1\n"
                         "wrex-r: reverse: no hello from the receiver: "
                         "give --reverse on both sides\n", sender.stderr)


if __name__ == "__main__":
    unittest.main()
