"""--exchange between two hosts with loss: the receiver's figures reach the
transmitter across a lossy path, or the transmitter says they did not.

Host b's end of the link is a 2 MiB/s bottleneck that queues instead of
dropping; nftables rules drop the data on host b's input and the
receiver's answers on host a's, and count the answers that arrived.
"""
import json
import unittest

import netnslib
from netnslib import HOST_B, figure
from wrexlib import wait_for_port

netnslib.require_namespaces()

PORT = 5001  # each test has namespaces of its own, so no port is shared
BUFLEN = 1000
NBUF = 2000
NO_FIGURES = "wrex-t: receiver sent no figures (is --exchange given on both sides?)\n"


def data_loss(loss):
    return """
        table inet wrex {
          counter lost {}
          chain input {
            type filter hook input priority 0; policy accept;
            udp dport %d %s counter name lost drop
          }
        }""" % (PORT, loss)


def answer_loss(loss):
    """On host a: what the receiver sends back, dropped by loss, counted."""
    return """
        table inet wrex {
          counter dropped {}
          counter answers {}
          chain input {
            type filter hook input priority 0; policy accept;
            udp sport %d %s counter name dropped drop
            udp sport %d counter name answers
          }
        }""" % (PORT, loss, PORT)


class ExchangeOverLoss(netnslib.NetnsTestCase):

    def setUp(self):
        super().setUp()
        self.pair = self.hosts(bandwidth="2M")

    def run_pair(self, *args):
        receiver = self.start("-r", "-s", "-l", BUFLEN, "--exchange", "--json", *args,
                              netns=self.pair.b)
        wait_for_port(PORT, udp="-u" in args, netns=self.pair.b, proc=receiver)
        transmitter = self.start("-t", "-s", "-l", BUFLEN, "-n", NBUF, "--exchange",
                                 "--json", *args, HOST_B, netns=self.pair.a)
        self.assertEqual(0, transmitter.wait(60), transmitter.stderr)
        self.assertEqual(0, receiver.wait(30), receiver.stderr)
        return json.loads(receiver.stdout), json.loads(transmitter.stdout), transmitter

    def test_udp_figures_cross_a_lossy_path(self):
        # 5 % of the data and of the answers lost; then every answer but
        # the last, then all of them.
        cases = [
            ("5% loss both ways", "numgen random mod 100 < 5", None),
            ("first two answers lost", "numgen inc mod 1000000 < 2", 1),
            ("all answers lost", "", 0),
        ]
        for why, loss, arriving in cases:
            with self.subTest(why):
                self.pair.nft(self.pair.b, "flush ruleset\n"
                              + data_loss("numgen random mod 100 < 5"))
                self.pair.nft(self.pair.a, "flush ruleset\n" + answer_loss(loss))
                own, sent, transmitter = self.run_pair("-u")
                answers = self.pair.counters(self.pair.a)["answers"]
                lost = own["report"]["bytes"] < NBUF * BUFLEN
                if arriving is not None:
                    self.assertEqual(arriving, answers)
                if answers == 0:
                    self.assertIsNone(sent["receiver"])
                    self.assertEqual(NO_FIGURES, transmitter.stderr)
                else:
                    self.assert_same_figures(own["report"], sent["receiver"]["report"])
                    self.assertEqual("", transmitter.stderr)
                    self.assertTrue(lost, "the loss rule dropped no data")
                self.assertEqual(NBUF * BUFLEN, sent["report"]["bytes"])
                figure("udp --exchange, %s: %d answers arrived; receiver counted %d "
                       "of %d bytes, transmitter's document: %s"
                       % (why, answers, own["report"]["bytes"], NBUF * BUFLEN,
                          sent["receiver"] and sent["receiver"]["report"]["bytes"]))

    def assert_same_figures(self, mine, told):
        """The record carries the millisecond readings of the receiver's text
        report; its own document times to the microsecond."""
        for key in ("bytes", "io_calls", "usage"):
            self.assertEqual(mine[key], told[key], key)
        self.assertLessEqual(abs(mine["real_seconds"] - told["real_seconds"]), 0.0011)

    def test_tcp_figures_cross_a_lossy_path(self):
        self.pair.nft(self.pair.b, "flush ruleset\n" + """
            table inet wrex {
              chain input {
                type filter hook input priority 0; policy accept;
                tcp dport %d numgen random mod 100 < 5 drop
              }
            }""" % PORT)
        self.pair.nft(self.pair.a, "flush ruleset\n" + """
            table inet wrex {
              chain input {
                type filter hook input priority 0; policy accept;
                tcp sport %d numgen random mod 100 < 5 drop
              }
            }""" % PORT)
        own, sent, transmitter = self.run_pair()
        self.assertEqual("", transmitter.stderr)
        self.assertEqual(NBUF * BUFLEN, own["report"]["bytes"])
        self.assert_same_figures(own["report"], sent["receiver"]["report"])
        figure("tcp --exchange, 5%% loss both ways: receiver's %.3f s reached the "
               "transmitter" % sent["receiver"]["report"]["real_seconds"])


if __name__ == "__main__":
    unittest.main()
