"""--reverse over loopback: the connecting side receives, the listening side
sends; the hello on the wire; and a side without --reverse, which must end
within its bound on both sides."""
import json
import socket
import time
import unittest

from wrexlib import WrexTestCase, free_port, read_report, wait_for_port

HELLO = b"wrx\n"
MARKER = b' !"#'
# The connecting receiver's wait for data (TCP) or its five hellos a second
# apart (UDP), with room for a slow machine.
MISMATCH_BOUND = 10.0


def pattern(length):
    return bytes(0x20 + i % 95 for i in range(length))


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

    def test_datagram_wire_is_the_hello_then_markers_and_data(self):
        sender, port = self.receiver("--reverse", "-s", "-u", "-n", 3, "-l", 100,
                                     udp=True)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(10)
            s.bind(("127.0.0.1", 0))
            s.sendto(HELLO, ("127.0.0.1", port))
            got = [s.recv(65536) for _ in range(3 + 2 + 4)]
        self.assertEqual([MARKER] + [pattern(100)] * 3 + [MARKER] * 5, got)
        self.assertEqual(0, sender.wait(15), sender.stderr)

    def test_a_side_without_reverse_ends_within_the_bound(self):
        # (udp, which side has --reverse, its line, the other's status)
        both_send = "reverse: the other side sends too: give --reverse on both sides"
        none_came = "reverse: nothing came from the sender: give --reverse on both sides"
        cases = [
            # Both send: the listener sees data where the hello belongs and
            # ends; its reset ends the plain transmitter.
            (False, "-r", "wrex-r: " + both_send, 1),
            (True, "-r", "wrex-r: " + both_send, 0),
            # Both receive: the connecting receiver waits for data in vain;
            # the plain receiver ends at the end of its stream (TCP) or its
            # second marker, which a second hello is (UDP).
            (False, "-t", "wrex-t: " + none_came, 0),
            (True, "-t", "wrex-t: " + none_came, 0),
        ]
        for udp, reversed_side, line, other_status in cases:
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
