"""--gso and --gro between two hosts, with loss and without.

veth passes a --gso send to the other host as one packet, and the
receiver's socket takes it as one coalesced train, so nftables on host b
sees trains, not datagrams: its byte counter, less each packet's headers,
is the data that reached the receiver, and a dropped packet is a whole
train lost.
"""
import json
import subprocess
import unittest

import netnslib
from netnslib import HOST_B, figure, report
from wrexlib import wait_for_port

netnslib.require_namespaces()

PORT = 5001
BUFLEN = 1472  # 1500-byte packets: veth's MTU, which every segment must fit
HEADERS = 20 + 8  # IPv4 and UDP, once per packet, train or datagram
ROOM = 4194304


def ruleset(loss):
    """Drops the data packets loss matches on host b's input and counts
    the data that is let through."""
    return """
        table inet wrex {
          counter lost {}
          counter data {}
          chain input {
            type filter hook input priority 0; policy accept;
            udp dport %(port)d udp length > 12 %(loss)s counter name lost drop
            udp dport %(port)d udp length > 12 counter name data
          }
        }""" % dict(port=PORT, loss=loss)


def counter_bytes(pair, ns):
    out = subprocess.run(["ip", "netns", "exec", ns, "nft", "-j", "list", "counters"],
                         capture_output=True, text=True, timeout=20, check=True)
    return {item["counter"]["name"]: (item["counter"]["packets"], item["counter"]["bytes"])
            for item in json.loads(out.stdout)["nftables"] if "counter" in item}


class UdpOffload(netnslib.NetnsTestCase):

    def test_offloaded_run_counts_what_arrived(self):
        nbuf = 5000
        cases = [("no loss", "meta mark 0xdead"),
                 ("5% of the trains dropped", "numgen random mod 100 < 5")]
        for why, loss in cases:
            with self.subTest(why):
                pair = self.hosts()
                pair.nft(pair.b, ruleset(loss))
                receiver = self.start("-r", "-s", "-u", "-l", BUFLEN, "-b", ROOM, "--gro",
                                      netns=pair.b)
                wait_for_port(PORT, udp=True, netns=pair.b, proc=receiver)
                overflowed = pair.udp_stats(pair.b)["RcvbufErrors"]
                # --gso after the host: a wrex without it never looks it up.
                transmitter = self.start("-t", "-s", "-u", "-l", BUFLEN, "-n", nbuf, HOST_B,
                                         "--gso", netns=pair.a)
                self.assertEqual(0, transmitter.wait(30), transmitter.stderr)
                self.assertEqual(0, receiver.wait(30), receiver.stderr)
                self.assertEqual(overflowed, pair.udp_stats(pair.b)["RcvbufErrors"])
                counted = report(receiver.stdout)
                self.assertIsNotNone(counted, receiver.stdout)
                packets, octets = counter_bytes(pair, pair.b)["data"]
                lost = counter_bytes(pair, pair.b)["lost"][0]
                self.assertEqual(octets - HEADERS * packets, counted[0])
                self.assertEqual(report(transmitter.stdout)[0], nbuf * BUFLEN)
                if lost == 0:
                    self.assertEqual(nbuf * BUFLEN, counted[0])
                else:
                    self.assertLess(counted[0], nbuf * BUFLEN)
                self.assertLess(packets, nbuf // 4, "the datagrams came one by one")
                figure("udp --gso --gro, %s: %d data packets arrived (%d dropped), "
                       "receiver counted %d of %d bytes (%s)"
                       % (why, packets, lost, counted[0], nbuf * BUFLEN, counted[2]))


if __name__ == "__main__":
    unittest.main()
