"""--zerocopy and --skip-rx-copy between two hosts, with loss and without.

Over TCP every byte must be counted whatever was dropped on the way; over
UDP host b's nftables counter, less each packet's headers, is the data
that reached the receiver, which must count exactly that.
"""
import json
import subprocess
import unittest

import netnslib
from netnslib import HOST_B, figure, report
from wrexlib import wait_for_port

netnslib.require_namespaces()

PORT = 5001
UDP_BUFLEN = 1472  # 1500-byte packets: veth's MTU
HEADERS = 20 + 8  # IPv4 and UDP, once per packet
ROOM = 4194304
LOSSES = [("no loss", "meta mark 0xdead"), ("2% dropped", "numgen random mod 100 < 2")]


def tcp_ruleset(loss):
    return """
        table inet wrex {
          counter lost {}
          chain input {
            type filter hook input priority 0; policy accept;
            meta l4proto tcp %s counter name lost drop
          }
        }""" % loss


def udp_ruleset(loss):
    """Drops the data packets loss matches on host b's input and counts
    the data let through; markers (4 bytes) pass uncounted."""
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


def counter_bytes(ns):
    out = subprocess.run(["ip", "netns", "exec", ns, "nft", "-j", "list", "counters"],
                         capture_output=True, text=True, timeout=20, check=True)
    return {item["counter"]["name"]: (item["counter"]["packets"], item["counter"]["bytes"])
            for item in json.loads(out.stdout)["nftables"] if "counter" in item}


class CopyFreeRuns(netnslib.NetnsTestCase):

    def test_tcp_counts_every_byte(self):
        nbuf, buflen = 400, 65536
        for why, loss in LOSSES:
            with self.subTest(why):
                pair = self.hosts()
                for ns in (pair.a, pair.b):
                    pair.nft(ns, tcp_ruleset(loss))
                receiver = self.start("-r", "-s", "-p", PORT, "-l", buflen, "--skip-rx-copy",
                                      netns=pair.b)
                wait_for_port(PORT, netns=pair.b, proc=receiver)
                transmitter = self.start("-t", "-s", "-p", PORT, "-n", nbuf, "-l", buflen,
                                         HOST_B, "--zerocopy", netns=pair.a)
                self.assertEqual(0, transmitter.wait(60), transmitter.stderr)
                self.assertEqual(0, receiver.wait(30), receiver.stderr)
                sent, received = report(transmitter.stdout), report(receiver.stdout)
                self.assertEqual(nbuf * buflen, sent[0], transmitter.stdout)
                self.assertEqual(nbuf * buflen, received[0], receiver.stdout)
                lost = pair.counters(pair.a)["lost"] + pair.counters(pair.b)["lost"]
                if loss.startswith("numgen"):
                    self.assertGreater(lost, 0, "the loss rules dropped nothing")
                figure("tcp --zerocopy --skip-rx-copy, %s: %d of %d bytes counted, "
                       "%d segments dropped, receiver %s"
                       % (why, received[0], nbuf * buflen, lost, received[2]))

    def test_udp_counts_what_arrived(self):
        nbuf = 5000
        for gro in ([], ["--gro"]):
            for why, loss in LOSSES:
                with self.subTest(why, gro=gro):
                    pair = self.hosts()
                    pair.nft(pair.b, udp_ruleset(loss))
                    receiver = self.start("-r", "-s", "-u", "-l", UDP_BUFLEN, "-b", ROOM,
                                          "--skip-rx-copy", *gro, netns=pair.b)
                    wait_for_port(PORT, udp=True, netns=pair.b, proc=receiver)
                    overflowed = pair.udp_stats(pair.b)["RcvbufErrors"]
                    tx_extra = ["--gso"] if gro else ["--rate", "200M"]
                    transmitter = self.start("-t", "-s", "-u", "-l", UDP_BUFLEN, "-n", nbuf,
                                             HOST_B, *tx_extra, netns=pair.a)
                    self.assertEqual(0, transmitter.wait(30), transmitter.stderr)
                    self.assertEqual(0, receiver.wait(30), receiver.stderr)
                    self.assertEqual(overflowed, pair.udp_stats(pair.b)["RcvbufErrors"])
                    counted = report(receiver.stdout)
                    self.assertIsNotNone(counted, receiver.stdout)
                    counters = counter_bytes(pair.b)
                    packets, octets = counters["data"]
                    lost = counters["lost"][0]
                    self.assertEqual(octets - HEADERS * packets, counted[0])
                    if lost == 0:
                        self.assertEqual(nbuf * UDP_BUFLEN, counted[0])
                    else:
                        self.assertLess(counted[0], nbuf * UDP_BUFLEN)
                    figure("udp --skip-rx-copy%s, %s: receiver counted %d of %d bytes, "
                           "%d packets dropped" % (" --gro" if gro else "", why, counted[0],
                                                   nbuf * UDP_BUFLEN, lost))


if __name__ == "__main__":
    unittest.main()
