"""--control between hosts: the server on b, its transmitter on a, and a
third host c that plays a stranger who knows what a stranger can learn.
The honest test is exact; c's data connection or UDP hello with the test's
token, a hello sent under a's address, and c outside --allow get nothing.
A peer is played here from this process, with a socket made in its host's
namespace, where the test needs to know the token or to forge a hello."""
import json
import os
import shutil
import signal
import socket
import tempfile
import time
import unittest

import netnslib
from netnslib import HOST_A, HOST_B, HOST_C
from wrexlib import (CONTROL_ACCEPT, CONTROL_CHALLENGE, CONTROL_DONE,
                     CONTROL_FIGURES, CONTROL_KEY_ANSWER, CONTROL_READY, CONTROL_REQUEST,
                     control_field, control_message, figures_bytes,
                     read_control_message, wait_for_port, wrex_has)

netnslib.require_namespaces()

PORT = 5001  # each test has namespaces of its own, so no port is shared
NBUF, BUFLEN, UDP_BUFLEN = 32, 8192, 1000
# A refusal or a drop the server can make at once.
AT_ONCE = 2.0
TOKENLESS = "wrex-r: %d %s without the test's token dropped\n"
# From the system's headers; Python's socket module lacks them.
IP_TRANSPARENT, SO_RCVBUFFORCE, ETH_P_ALL = 19, 33, 3


def sides(document):
    """Each stream of a transmitter's document: (direction, this side's
    bytes, the other side's bytes)."""
    streams = document.get("streams") or [
        dict(document, direction="reverse" if "sender" in document else "forward")]
    found = []
    for s in streams:
        other = s.get("receiver") or s.get("sender")
        found.append((s["direction"], s["report"]["bytes"],
                      other["report"]["bytes"] if other else None))
    return found


def closed_by_peer(conn, timeout=AT_ONCE):
    """Whether the other end closed or reset conn within timeout, having
    sent nothing."""
    conn.settimeout(timeout)
    try:
        return conn.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


@unittest.skipUnless(wrex_has("--control"), "the wrex under test has no --control")
class ControlBedTest(netnslib.NetnsTestCase):

    def bed(self, *server_args):
        """Hosts a, b and c, a --serve --control server on b: (hosts, server)."""
        hosts = self.hosts()
        hosts.add_third_host()
        server = self.start("-r", "-s", "--serve", "--control", "-p", PORT,
                            *server_args, netns=hosts.b)
        wait_for_port(PORT, netns=hosts.b, proc=server)
        wait_for_port(PORT, udp=True, netns=hosts.b, proc=server)
        return hosts, server

    def stop(self, server):
        """Ends the server between tests: its stderr."""
        server.signal(signal.SIGINT)
        self.assertEqual(0, server.wait(10), server.stderr)
        return server.stderr

    def connect(self, ns, host=HOST_B, port=PORT):
        with netnslib.inside(ns):
            conn = socket.create_connection((host, port), timeout=5)
        self.addCleanup(conn.close)
        return conn

    def datagram_socket(self, ns):
        with netnslib.inside(ns):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(s.close)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        s.bind(("0.0.0.0", 0))
        return s

    def request(self, ns, *fields):
        """A control connection from ns whose request was accepted, and
        its token."""
        control = self.connect(ns)
        control.sendall(control_message(CONTROL_REQUEST, b"".join(fields)))
        kind, token = read_control_message(control)
        self.assertEqual(CONTROL_ACCEPT, kind, token)
        self.assertEqual(16, len(token))
        return control, token

    def figures(self, control):
        """The bytes of each figures message, to done."""
        found = []
        while True:
            kind, body = read_control_message(control)
            if kind == CONTROL_DONE:
                return found
            self.assertEqual(CONTROL_FIGURES, kind, body)
            found.append(figures_bytes(body))

    def test_control_tests_from_the_transmitter_are_exact(self):
        hosts, server = self.bed()
        udp = ("-u", "-l", UDP_BUFLEN)
        table = [
            ((), 1, 0, BUFLEN),
            (("--parallel", 2), 2, 0, BUFLEN),
            (("--bidir",), 1, 1, BUFLEN),
            (udp + ("--seq",), 1, 0, UDP_BUFLEN),
            (udp + ("--reverse", "--parallel", 2, "--rate", "100M"), 0, 2, UDP_BUFLEN),
        ]
        for args, forward, reverse, buflen in table:
            with self.subTest(args=args):
                run = self.start("-t", "-s", "--control", "-p", PORT, "-n", NBUF, "--json",
                                 *args, HOST_B, netns=hosts.a)
                self.assertEqual(0, run.wait(30), run.stderr)
                self.assertEqual("", run.stderr)
                want = [("forward", NBUF * buflen, NBUF * buflen)] * forward + \
                       [("reverse", NBUF * buflen, NBUF * buflen)] * reverse
                self.assertEqual(want, sides(json.loads(run.stdout)), run.stdout)
        self.assertNotIn("dropped", self.stop(server))

    def test_tcp_token_from_the_third_host_is_dropped_and_counted(self):
        # c has learnt the token (it crossed the wire in the clear) and
        # connects first: its connection must not become the stream, which
        # comes from the control peer's address.
        hosts, server = self.bed()
        control, token = self.request(hosts.a, control_field(3, "i", NBUF))
        stranger = self.connect(hosts.c)
        stranger.sendall(token)
        self.assertTrue(closed_by_peer(stranger), "c's connection was kept")
        data = self.connect(hosts.a)
        data.sendall(token)
        self.assertEqual((CONTROL_READY, b""), read_control_message(control))
        data.sendall(b"x" * (NBUF * BUFLEN))
        data.shutdown(socket.SHUT_WR)
        self.assertTrue(closed_by_peer(data, 10))
        self.assertEqual([NBUF * BUFLEN], self.figures(control))
        err = self.stop(server)
        self.assertIn(TOKENLESS % (1, "connections"), err)
        self.assertNotIn("accept from %s" % HOST_C, err)

    def watch_udp(self, hosts, spoofed_port):
        """Counters in b of the UDP that comes in on c's link, from c and
        under a's address, and of what b sends to c or to a's spoofed_port."""
        hosts.nft(hosts.b, """
table inet bed {
  counter from_c {}
  counter forged {}
  counter to_c {}
  counter to_spoofed {}
  chain input {
    type filter hook input priority 0; policy accept;
    iifname "%(link)s" ip saddr %(c)s udp dport %(port)d counter name from_c
    iifname "%(link)s" ip saddr %(a)s udp dport %(port)d counter name forged
  }
  chain output {
    type filter hook output priority 0; policy accept;
    ip daddr %(c)s meta l4proto udp counter name to_c
    ip daddr %(a)s udp dport %(spoofed)d counter name to_spoofed
  }
}
""" % dict(link=hosts.vbc, c=HOST_C, a=HOST_A, port=PORT, spoofed=spoofed_port))

    def wait_counted(self, hosts, name, packets=1):
        deadline = time.monotonic() + 5
        while hosts.counters(hosts.b)[name] < packets:
            self.assertLess(time.monotonic(), deadline, "no %s datagram reached b" % name)
            time.sleep(0.02)

    def udp_reverse_test(self, hosts, server, strangers):
        """A UDP test the server sends, played from a: strangers(token)
        sends what c sends, and waits until it reached b, before a's own
        hello. a's stream is exact; the server's stderr is returned."""
        control, token = self.request(
            hosts.a, control_field(1, "B", 1), control_field(2, "i", UDP_BUFLEN),
            control_field(3, "i", NBUF), control_field(12, "Q", 100 * 10 ** 6),
            control_field(17, "B", 1))
        strangers(token)
        data = self.datagram_socket(hosts.a)
        data.sendto(b"wrxt" + token + b"\0\0", (HOST_B, PORT))
        self.assertEqual((CONTROL_READY, b""), read_control_message(control))
        data.settimeout(5)
        buffers = 0
        while buffers < NBUF:
            try:
                datagram, sender = data.recvfrom(65536)
            except socket.timeout:
                self.fail("a's stream had %d of its %d buffers" % (buffers, NBUF))
            self.assertEqual((HOST_B, PORT), sender)
            buffers += len(datagram) == UDP_BUFLEN  # the end markers are short
        self.assertEqual([NBUF * UDP_BUFLEN], self.figures(control))
        return self.stop(server)

    def test_udp_hello_with_the_token_from_the_third_host_draws_nothing(self):
        hosts, server = self.bed()
        self.watch_udp(hosts, 9)
        c = self.datagram_socket(hosts.c)

        def from_c(token):
            c.sendto(b"wrxt" + token + b"\0\0", (HOST_B, PORT))
            self.wait_counted(hosts, "from_c")

        err = self.udp_reverse_test(hosts, server, from_c)
        self.assertIn(TOKENLESS % (1, "datagrams"), err)
        self.assertEqual(0, hosts.counters(hosts.b)["to_c"])

    def test_a_hello_forged_under_the_transmitters_address_draws_nothing(self):
        # c sends a hello as if from a, at a port a does not use: were it
        # taken, the server would send the test's datagrams there, at a.
        spoofed = 6001
        hosts, server = self.bed()
        self.watch_udp(hosts, spoofed)
        with netnslib.inside(hosts.c):
            forger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(forger.close)
        forger.setsockopt(socket.SOL_IP, IP_TRANSPARENT, 1)
        forger.bind((HOST_A, spoofed))

        def forge(token):
            forger.sendto(b"wrxt" + bytes(b ^ 0xff for b in token) + b"\0\0",
                          (HOST_B, PORT))
            self.wait_counted(hosts, "forged")

        err = self.udp_reverse_test(hosts, server, forge)
        self.assertIn(TOKENLESS % (1, "datagrams"), err)
        counted = hosts.counters(hosts.b)
        self.assertEqual(1, counted["forged"])
        self.assertEqual(0, counted["to_spoofed"])

    @unittest.skipUnless(wrex_has("--allow"), "the wrex under test has no --allow")
    def test_a_peer_outside_allow_is_refused_before_anything_is_read(self):
        hosts, server = self.bed("--allow", HOST_A + "/32")
        # A connection from c is reset at once, a request unsent or sent
        # and never answered; the server says whom it turned away.
        # The reset can come before connect returns, which is the same end.
        try:
            silent = self.connect(hosts.c)
        except ConnectionResetError:
            pass
        else:
            self.assertTrue(closed_by_peer(silent), "c's connection waited for a request")
        try:
            asking = self.connect(hosts.c)
            asking.sendall(control_message(CONTROL_REQUEST, control_field(3, "i", NBUF)))
        except ConnectionResetError:
            pass
        else:
            self.assertTrue(closed_by_peer(asking))
        # A hello from c with the token of a's test is dropped as c's.
        c = self.datagram_socket(hosts.c)
        self.watch_udp(hosts, 9)

        def from_c(token):
            c.sendto(b"wrxt" + token + b"\0\0", (HOST_B, PORT))
            self.wait_counted(hosts, "from_c")

        err = self.udp_reverse_test(hosts, server, from_c)
        self.assertEqual(2, err.count("wrex-r: not allowed: turned away %s\n" % HOST_C), err)
        self.assertIn("wrex-r: 1 datagrams from outside --allow, dropped\n", err)
        self.assertNotIn("refused %s" % HOST_C, err)
        self.assertEqual(0, hosts.counters(hosts.b)["to_c"])

    def test_a_capture_of_a_keyed_test_never_shows_the_key(self):
        folder = tempfile.mkdtemp(prefix="wrex-key-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        key = os.urandom(48).replace(b"\n", b"k").replace(b"\r", b"k")
        path = os.path.join(folder, "key")
        with open(path, "wb") as f:
            f.write(key)
        os.chmod(path, 0o600)
        hosts = self.hosts()
        # Every frame on b's end of the link, both ways, from before the
        # server listens until the test ended.
        with netnslib.inside(hosts.b):
            capture = socket.socket(socket.AF_PACKET, socket.SOCK_RAW,
                                    socket.htons(ETH_P_ALL))
        self.addCleanup(capture.close)
        capture.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 1 << 24)
        capture.bind((hosts.vb, 0))
        server = self.start("-r", "-s", "--serve", "--control", "--key", path, "-p", PORT,
                            netns=hosts.b)
        wait_for_port(PORT, netns=hosts.b, proc=server)
        run = self.start("-t", "-s", "--control", "--key", path, "-p", PORT, "-n", NBUF,
                         "--json", HOST_B, netns=hosts.a)
        self.assertEqual(0, run.wait(30), run.stderr)
        self.assertEqual([("forward", NBUF * BUFLEN, NBUF * BUFLEN)],
                         sides(json.loads(run.stdout)))
        self.stop(server)
        frames = []
        capture.setblocking(False)
        while True:
            try:
                frames.append(capture.recv(1 << 18))  # a whole offloaded frame
            except BlockingIOError:
                break
        seen = b"".join(frames)
        # The capture holds the exchange: the challenge and its answer.
        self.assertIn(b"wrxa\x01" + bytes([CONTROL_CHALLENGE]), seen)
        self.assertIn(b"wrxq\x01" + bytes([CONTROL_KEY_ANSWER]), seen)
        self.assertGreater(len(seen), NBUF * BUFLEN)
        for form in (key, key.hex().encode(), key.hex().upper().encode()):
            for at in range(0, len(form) - 8 + 1):
                self.assertNotIn(form[at:at + 8], seen, "the key's bytes crossed the wire")


if __name__ == "__main__":
    unittest.main()
