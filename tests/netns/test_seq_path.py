"""--seq and the TCP figures between two hosts: random loss counted
datagram by datagram, reordering seen, offloaded trains accounted for, and
a lossy path's TCP retransmits.

nftables on host b drops what a rule matches and counts it, independently
of the tool, so the loss the receiver reports is checked against the
datagrams really dropped.
"""
import json
import re
import unittest

import netnslib
from netnslib import HOST_B, figure, report
from wrexlib import wait_for_port

netnslib.require_namespaces()

PORT = 5001  # each test has namespaces of its own, so no port is shared
ROOM = 4194304  # receive buffer: no datagram is lost at the socket
SEQ_LINE = re.compile(r"wrex-r: (\d+) datagrams, (-?\d+) lost \((-?\d+\.\d{3})%\), "
                      r"(\d+) out of order, (\d+) duplicated, jitter (\d+\.\d{3}) ms$",
                      re.M)


def ruleset(proto_match, loss):
    """Drops the packets on host b's input that match both and counts them."""
    return """
        table inet wrex {
          counter lost {}
          chain input {
            type filter hook input priority 0; policy accept;
            %(match)s %(loss)s counter name lost drop
          }
        }""" % dict(match=proto_match, loss=loss)


class SeqPath(netnslib.NetnsTestCase):

    def udp_run(self, pair, buflen, nbuf, rx_args=(), tx_args=()):
        """A --seq --detail UDP run from a to b: the receiver's counts
        (received, lost, out of order, duplicated) and the transmitter's
        report."""
        receiver = self.start("-r", "-s", "-u", "-l", buflen, "-b", ROOM, "--seq",
                              "--detail", *rx_args, netns=pair.b)
        wait_for_port(PORT, udp=True, netns=pair.b, proc=receiver)
        overflowed = pair.udp_stats(pair.b)["RcvbufErrors"]
        transmitter = self.start("-t", "-s", "-u", "-l", buflen, "-n", nbuf, HOST_B,
                                 "--seq", *tx_args, netns=pair.a)
        self.assertEqual(0, transmitter.wait(60), transmitter.stderr)
        self.assertEqual(0, receiver.wait(30), receiver.stderr)
        self.assertEqual(overflowed, pair.udp_stats(pair.b)["RcvbufErrors"],
                         "the receiving socket overflowed")
        m = SEQ_LINE.search(receiver.stdout)
        self.assertIsNotNone(m, receiver.stdout)
        received, lost, _, out_of_order, duplicated, _ = m.groups()
        return (int(received), int(lost), int(out_of_order), int(duplicated)), m.group(0)

    def test_random_loss_is_counted_datagram_by_datagram(self):
        # 2% of the data datagrams (1000 bytes, 1008 with the UDP header)
        # dropped; the tallies (28) and markers (12) pass. Through a
        # 2 MiB/s bottleneck that queues, so only the rule drops.
        pair = self.hosts(bandwidth="2M")
        pair.nft(pair.b, ruleset("udp dport %d udp length 1008" % PORT,
                                 "numgen random mod 100 < 2"))
        nbuf = 5000
        (received, lost, out_of_order, duplicated), line = self.udp_run(pair, 1000, nbuf)
        dropped = pair.counters(pair.b)["lost"]
        self.assertEqual(dropped, lost, line)
        self.assertEqual(nbuf, received - duplicated + lost)
        # 2% of 5000 is 100, one standard deviation 9.9: within 4 of them.
        self.assertTrue(60 <= lost <= 140, line)
        figure("udp --seq, 2%% random loss: %d of %d datagrams dropped by the rule, "
               "receiver: %s" % (dropped, nbuf, line))

    def test_offloaded_trains_are_accounted_for(self):
        # veth carries a --gso send whole, so the rule drops whole trains.
        pair = self.hosts()
        pair.nft(pair.b, ruleset("udp dport %d udp length > 100" % PORT,
                                 "numgen random mod 100 < 5"))
        nbuf = 5000
        (received, lost, out_of_order, duplicated), line = self.udp_run(
            pair, 1472, nbuf, rx_args=["--gro"], tx_args=["--gso"])
        self.assertEqual(nbuf, received - duplicated + lost, line)
        self.assertGreater(lost, 0, "the rule dropped nothing")
        figure("udp --seq --gso --gro, 5%% of the trains dropped: %s" % line)

    def test_reordering_is_seen(self):
        pair = self.hosts(delay_ms=10, jitter_ms=10, reorder=True)
        nbuf = 2000
        (received, lost, out_of_order, duplicated), line = self.udp_run(
            pair, 1000, nbuf, tx_args=["--rate", "8M"])
        self.assertGreater(out_of_order, 0, line)
        self.assertEqual(0, duplicated, line)
        # The end marker may overtake the last datagrams and the tallies
        # (about 20 of them at a datagram a millisecond and 10 ms of
        # jitter); those are not read, and without a tally not known.
        self.assertLessEqual(received + lost, nbuf, line)
        self.assertGreater(received + lost, nbuf - 40, line)
        figure("udp --seq over a path that reorders: %s" % line)


class TcpRetransmits(netnslib.NetnsTestCase):

    def test_lossy_path_shows_retransmits(self):
        pair = self.hosts(delay_ms=5)
        pair.nft(pair.b, ruleset("tcp dport %d" % PORT, "numgen random mod 100 < 1"))
        receiver = self.start("-r", "-s", netns=pair.b)
        wait_for_port(PORT, netns=pair.b, proc=receiver)
        transmitter = self.start("-t", "-s", "-n", 2048, HOST_B, "--json",
                                 "--interval", "0.5", netns=pair.a)
        self.assertEqual(0, transmitter.wait(60), transmitter.stderr)
        self.assertEqual(0, receiver.wait(30), receiver.stderr)
        document = json.loads(transmitter.stdout)
        tcp = document["report"]["tcp"]
        dropped = pair.counters(pair.b)["lost"]
        self.assertGreater(dropped, 0, "the rule dropped nothing")
        self.assertGreater(tcp["retransmits"], 0, tcp)
        self.assertGreater(tcp["rtt_seconds"], 0.005, "5 ms added each way")
        self.assertLessEqual(sum(i["tcp"]["retransmits"] for i in document["intervals"]),
                             tcp["retransmits"], "the intervals' share of the run's")
        figure("tcp, 1%% of the segments to b dropped (%d): %d retransmits, rtt %.2f ms "
               "(var %.2f), cwnd %d bytes"
               % (dropped, tcp["retransmits"], tcp["rtt_seconds"] * 1000,
                  tcp["rtt_var_seconds"] * 1000, tcp["cwnd_bytes"]))


if __name__ == "__main__":
    unittest.main()
