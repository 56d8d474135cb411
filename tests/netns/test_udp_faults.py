"""UDP between two hosts: lost markers, random loss and a stray sender.

Host b's end of the link is a 2 MiB/s bottleneck that queues instead of
dropping, so the receiver keeps up and every datagram lost is one that an
nftables rule on host b dropped. Counters behind the rules count what
arrived, independently of the tool.
"""
import subprocess
import sys
import time
import unittest

import netnslib
from netnslib import HOST_A, HOST_B, figure, report
from wrexlib import wait_for_port

netnslib.require_namespaces()

PORT = 5001  # each test has namespaces of its own, so no port is shared
BUFLEN = 1000
MARKER = "udp length 12"  # 8 bytes of header and a 4-byte payload
DATA = "udp length > 12"


def ruleset(loss):
    """Drops what loss matches on host b's input, then counts the flow
    from host a and anything else sent to the port."""
    return """
        table inet wrex {
          counter lost {}
          counter markers {}
          counter data {}
          counter stray {}
          chain input {
            type filter hook input priority 0; policy accept;
            udp dport %(port)d %(loss)s counter name lost drop
            ip saddr != %(a)s udp dport %(port)d counter name stray accept
            udp dport %(port)d %(marker)s counter name markers
            udp dport %(port)d %(data)s counter name data
          }
        }""" % dict(port=PORT, loss=loss, a=HOST_A, marker=MARKER, data=DATA)


class UdpFaults(netnslib.NetnsTestCase):

    def setUp(self):
        super().setUp()
        self.pair = self.hosts(bandwidth="2M")

    def start_receiver(self, *extra):
        receiver = self.start("-r", "-s", "-u", "-l", BUFLEN, *extra,
                              netns=self.pair.b)
        wait_for_port(PORT, udp=True, netns=self.pair.b, proc=receiver)
        self.rcvbuf_errors = self.pair.udp_stats(self.pair.b)["RcvbufErrors"]
        return receiver

    def start_transmitter(self, nbuf):
        return self.start("-t", "-s", "-u", "-l", BUFLEN, "-n", nbuf, HOST_B,
                          netns=self.pair.a)

    def assert_counts_arrivals(self, receiver):
        """The receiver's bytes are the data datagrams that reached its
        socket times buflen; returns (bytes, arrived)."""
        counted = report(receiver.stdout)
        self.assertIsNotNone(counted, receiver.stdout)
        arrived = self.pair.counters(self.pair.b)["data"]
        overflowed = (self.pair.udp_stats(self.pair.b)["RcvbufErrors"]
                      - self.rcvbuf_errors)
        # Datagrams the socket had no room for never reached the tool.
        self.assertEqual(0, counted[0] % BUFLEN)
        self.assertLessEqual(counted[0], arrived * BUFLEN)
        self.assertGreaterEqual(counted[0], (arrived - overflowed) * BUFLEN)
        return counted, arrived

    def test_lost_marker_still_counts_every_datagram(self):
        # numgen inc numbers the markers as they arrive: 0 is the start
        # marker, 1 the end marker, 2 to 5 the extra end markers.
        cases = [
            ("start marker dropped", MARKER + " numgen inc mod 1000000 0"),
            ("end marker dropped", MARKER + " numgen inc mod 1000000 1"),
        ]
        nbuf = 2000
        for why, loss in cases:
            with self.subTest(why):
                self.pair.nft(self.pair.b, "flush ruleset\n" + ruleset(loss))
                receiver = self.start_receiver()
                transmitter = self.start_transmitter(nbuf)
                self.assertEqual(0, transmitter.wait(30), transmitter.stderr)
                self.assertEqual(0, receiver.wait(30), receiver.stderr)
                counted, arrived = self.assert_counts_arrivals(receiver)
                self.assertEqual(nbuf, arrived)
                self.assertEqual(nbuf * BUFLEN, counted[0])
                self.assertEqual(1, self.pair.counters(self.pair.b)["lost"])
                sent = report(transmitter.stdout)
                figure("udp, %s: receiver counted %d of %d bytes in %.2f s "
                       "(%s); transmitter %.2f s"
                       % (why, counted[0], nbuf * BUFLEN, counted[1], counted[2],
                          sent[1]))

    def test_all_end_markers_lost_receiver_keeps_waiting(self):
        self.pair.nft(self.pair.b, ruleset(MARKER + " numgen inc mod 1000000 != 0"))
        receiver = self.start_receiver()
        transmitter = self.start_transmitter(500)
        self.assertEqual(0, transmitter.wait(30), transmitter.stderr)
        deadline = time.monotonic() + 10
        while self.pair.counters(self.pair.b)["lost"] < 5:
            self.assertLess(time.monotonic(), deadline, "end markers never arrived")
            time.sleep(0.05)
        last_marker = time.monotonic()
        time.sleep(3)
        self.assertTrue(receiver.running(), "the receiver stopped without an end marker")
        wait_for_port(PORT, udp=True, netns=self.pair.b, timeout=1)
        waited = time.monotonic() - last_marker
        receiver.kill()
        self.assertEqual(-9, receiver.wait(5))
        self.assertEqual(500, self.pair.counters(self.pair.b)["data"])
        figure("udp, all five end markers dropped: receiver still waiting "
               "%.1f s after the last one arrived, ended by the test" % waited)

    def test_random_loss_counts_what_arrived(self):
        self.pair.nft(self.pair.b, ruleset("numgen random mod 100 < 5"))
        nbuf = 2000
        receiver = self.start_receiver()
        transmitter = self.start_transmitter(nbuf)
        self.assertEqual(0, transmitter.wait(30), transmitter.stderr)
        self.assertEqual(0, receiver.wait(30),
                         "still waiting: every end marker lost? " + receiver.stderr)
        counted, arrived = self.assert_counts_arrivals(receiver)
        lost = self.pair.counters(self.pair.b)["lost"]
        self.assertGreater(lost, 0, "the loss rule dropped nothing")
        self.assertLess(arrived, nbuf)
        sent = report(transmitter.stdout)
        self.assertEqual(nbuf * BUFLEN, sent[0])
        figure("udp, 5%% random loss: %d of %d datagrams (markers included) "
               "dropped, %d data datagrams arrived, receiver counted %d bytes "
               "(%s), transmitter claimed %d"
               % (lost, nbuf + 6, arrived, counted[0], counted[2], sent[0]))

    def test_stray_sender_is_ignored(self):
        self.pair.nft(self.pair.b, ruleset("meta mark 0xdead"))  # drops nothing
        # A third socket on host b itself, past the bottleneck, so its
        # datagrams land between the flow's; it fires when told to.
        stray = subprocess.Popen(
            ["ip", "netns", "exec", self.pair.b, sys.executable, "-c",
             "import socket,sys\n"
             "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
             "s.bind((%r,0)); print('ready',flush=True); sys.stdin.readline()\n"
             "for i in range(20):\n"
             "    s.sendto(b' !\"#', (%r,%d))\n"
             "    s.sendto(b'x'*%d, (%r,%d))\n" % (HOST_B, HOST_B, PORT, BUFLEN, HOST_B, PORT)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(stray.communicate, timeout=5)
        self.addCleanup(stray.kill)
        self.assertEqual("ready\n", stray.stdout.readline())
        nbuf = 3000  # about 1.5 s through the bottleneck
        receiver = self.start_receiver()
        transmitter = self.start_transmitter(nbuf)
        deadline = time.monotonic() + 10
        while self.pair.counters(self.pair.b)["data"] < 1:
            self.assertLess(time.monotonic(), deadline, "the flow never started")
            time.sleep(0.01)
        stray.stdin.write("go\n")
        stray.stdin.flush()
        self.assertEqual(0, stray.wait(10))
        during = self.pair.counters(self.pair.b)
        self.assertEqual(40, during["stray"])
        self.assertEqual(1, during["markers"], "the flow ended before the stray came")
        self.assertEqual(0, transmitter.wait(30), transmitter.stderr)
        self.assertEqual(0, receiver.wait(30), receiver.stderr)
        counted, arrived = self.assert_counts_arrivals(receiver)
        self.assertEqual(nbuf, arrived)
        self.assertEqual(nbuf * BUFLEN, counted[0])
        figure("udp, stray sender (20 markers and 20 data datagrams mid-flow, "
               "after %d of %d flow datagrams): receiver counted exactly %d bytes"
               % (during["data"], nbuf, counted[0]))


if __name__ == "__main__":
    unittest.main()
