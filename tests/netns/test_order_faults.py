"""Paths that reorder or duplicate packets: UDP counts what the markers
bracket as it arrives, TCP still counts every byte once.

wirefilter on host b's end of the link reorders (-N, with a delay that
varies by up to 20 ms) or duplicates (-D). nftables counters on host b
count the data datagrams that reached it, independently of the tool.
"""
import unittest

import netnslib
from netnslib import HOST_B, figure, report
from wrexlib import wait_for_port

netnslib.require_namespaces()

PORT = 5001  # each test has namespaces of its own, so no port is shared
UDP_NBUF, UDP_BUFLEN = 2000, 1000
TCP_NBUF, TCP_BUFLEN = 256, 8192
RCVBUF = 4194304  # room for the whole burst: no datagram is lost at the socket
REORDER = dict(delay_ms=10, jitter_ms=10, reorder=True)
DUPLICATE = dict(dup_percent=5)


def ruleset(drop):
    """Counts the data datagrams to the port on host b's input; drop
    matches the markers to drop."""
    return """
        table inet wrex {
          counter dropped {}
          counter data {}
          chain input {
            type filter hook input priority 0; policy accept;
            udp dport %(port)d udp length 12 %(drop)s counter name dropped drop
            udp dport %(port)d udp length > 12 counter name data
          }
        }""" % dict(port=PORT, drop=drop)


class OrderFaults(netnslib.NetnsTestCase):

    def udp_run(self, pair, drop="meta mark 0xdead"):
        """A UDP transfer from a to b; (transmitter's, receiver's report,
        data datagrams that reached host b)."""
        pair.nft(pair.b, ruleset(drop))
        before = pair.udp_stats(pair.b)["RcvbufErrors"]
        receiver = self.start("-r", "-s", "-u", "-l", UDP_BUFLEN, "-b", RCVBUF,
                              netns=pair.b)
        wait_for_port(PORT, udp=True, netns=pair.b, proc=receiver)
        transmitter = self.start("-t", "-s", "-u", "-l", UDP_BUFLEN, "-n", UDP_NBUF, HOST_B,
                                 netns=pair.a)
        self.assertEqual(0, transmitter.wait(30), transmitter.stderr)
        self.assertEqual(0, receiver.wait(30), receiver.stderr)
        self.assertEqual(before, pair.udp_stats(pair.b)["RcvbufErrors"],
                         "the receiving socket overflowed")
        sent, counted = report(transmitter.stdout), report(receiver.stdout)
        self.assertEqual(UDP_NBUF * UDP_BUFLEN, sent[0])
        self.assertEqual(0, counted[0] % UDP_BUFLEN)
        return sent, counted, pair.counters(pair.b)["data"]

    def tcp_run(self, pair):
        receiver = self.start("-r", "-s", "-p", PORT, netns=pair.b)
        wait_for_port(PORT, netns=pair.b, proc=receiver)
        transmitter = self.start("-t", "-s", "-p", PORT, "-n", TCP_NBUF, "-l", TCP_BUFLEN,
                                 HOST_B, netns=pair.a)
        self.assertEqual(0, transmitter.wait(60), transmitter.stderr)
        self.assertEqual(0, receiver.wait(30), receiver.stderr)
        sent, counted = report(transmitter.stdout), report(receiver.stdout)
        self.assertEqual((TCP_NBUF * TCP_BUFLEN,) * 2, (sent[0], counted[0]))
        return sent, counted

    def test_udp_end_marker_that_overtakes_data_cuts_the_count(self):
        sent, counted, arrived = self.udp_run(self.hosts(**REORDER))
        # Every datagram reached the receiver, but those that came after
        # the end marker were never read.
        self.assertEqual(UDP_NBUF, arrived)
        self.assertLess(counted[0], sent[0])
        figure("udp, reordering path (10+10 ms, -N): all %d data datagrams "
               "arrived, receiver counted %d of %d bytes (%s)"
               % (arrived, counted[0], sent[0], counted[2]))

    def test_udp_duplicated_datagrams_add_to_the_count(self):
        # The second and third markers to arrive are dropped, so that even
        # a start marker that arrived two or three times cannot end the
        # count before the data; the extra end markers end it after all.
        sent, counted, arrived = self.udp_run(self.hosts(**DUPLICATE),
                                              drop="numgen inc mod 1000000 { 1, 2 }")
        self.assertGreater(arrived, UDP_NBUF, "the path duplicated no data")
        self.assertEqual(arrived * UDP_BUFLEN, counted[0])
        self.assertGreater(counted[0], sent[0])
        figure("udp, path duplicating 5%%: %d data datagrams arrived for %d "
               "sent, receiver counted %d bytes for %d sent (%s)"
               % (arrived, UDP_NBUF, counted[0], sent[0], counted[2]))

    def test_tcp_counts_stay_exact(self):
        for why, shape in (("reordering", REORDER), ("duplicating 5%", DUPLICATE)):
            with self.subTest(why):
                sent, counted = self.tcp_run(self.hosts(**shape))
                figure("tcp, path %s: both sides counted %d of %d bytes; "
                       "transmitter %s in %.2f s, receiver %s in %.2f s"
                       % (why, counted[0], TCP_NBUF * TCP_BUFLEN, sent[2], sent[1],
                          counted[2], counted[1]))


if __name__ == "__main__":
    unittest.main()
