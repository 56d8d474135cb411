"""--rr between two hosts whose nftables rules drop requests on one side
and responses on the other at random: the transactions lost are exactly
the datagrams the rules dropped, and none is counted twice."""
import json
import unittest

import netnslib
from netnslib import HOST_B, figure
from wrexlib import wait_for_port

netnslib.require_namespaces()

PORT = 5001  # each test has namespaces of its own, so no port is shared
LENGTH = 100
# A request or response of LENGTH bytes: 8 bytes of UDP header beside it.
DATA = "udp length %d" % (LENGTH + 8)


def ruleset(hook_match):
    """Drops 5 % of the data datagrams hook_match selects on this host's
    input, counting them; the hello, its answer and the end markers are
    of other lengths and pass."""
    return """
        table inet wrex {
          counter lost {}
          chain input {
            type filter hook input priority 0; policy accept;
            %s %s numgen random mod 100 < 5 counter name lost drop
          }
        }""" % (hook_match, DATA)


class RoundTripPath(netnslib.NetnsTestCase):
    def test_lost_transactions_are_the_drops(self):
        pair = self.hosts()
        pair.nft(pair.b, ruleset("udp dport %d" % PORT))  # requests
        pair.nft(pair.a, ruleset("udp sport %d" % PORT))  # responses
        receiver = self.start("-r", "-u", "--rr", "-l", LENGTH, netns=pair.b)
        wait_for_port(PORT, udp=True, netns=pair.b, proc=receiver)
        nbuf = 400
        transmitter = self.start("-t", "-u", "--rr", "-l", LENGTH, "-n", nbuf, "--burst", 4,
                                 "--rr-timeout", 0.2, "--json", HOST_B, netns=pair.a)
        self.assertEqual(0, transmitter.wait(60), transmitter.stderr)
        self.assertEqual(0, receiver.wait(30), receiver.stderr)
        requests_dropped = pair.counters(pair.b)["lost"]
        responses_dropped = pair.counters(pair.a)["lost"]
        figures = json.loads(transmitter.stdout)["report"]["round_trips"]
        self.assertGreater(requests_dropped + responses_dropped, 0, "the rules dropped nothing")
        self.assertEqual(requests_dropped + responses_dropped, figures["lost"])
        self.assertEqual(nbuf - figures["lost"], figures["transactions"])
        figure("udp --rr, 5%% random loss each way: %d requests and %d responses "
               "dropped, %d of %d transactions lost, p50 %.1f us"
               % (requests_dropped, responses_dropped, figures["lost"], nbuf,
                  figures["latency_ns"]["p50"] / 1000))


if __name__ == "__main__":
    unittest.main()
