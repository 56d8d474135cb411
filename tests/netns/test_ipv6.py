"""IPv6 between two hosts: loss and delay, names and scopes, IPv6 off.

The hosts have IPv6 addresses (HOST6_A, HOST6_B) beside their IPv4 ones;
nftables rules on host b drop and count by family, so a run is seen to go
over the family it should, independently of the tool.
"""
import time
import unittest

import netnslib
from netnslib import HOST_A, HOST_B, HOST6_A, HOST6_B, figure, report
from wrexlib import banner, wait_for_port

netnslib.require_namespaces()

PORT = 5001  # each test has namespaces of its own, so no port is shared
BUFLEN = 1000


def family_counters(extra=""):
    """Counts what reaches the port on host b by family, and the IPv6 data
    datagrams of a UDP flow; extra rules come first."""
    return """
        table inet wrex {
          counter lost {}
          counter v4 {}
          counter v6 {}
          counter data {}
          chain input {
            type filter hook input priority 0; policy accept;
            %(extra)s
            meta nfproto ipv4 th dport %(port)d counter name v4
            meta nfproto ipv6 th dport %(port)d counter name v6
            meta nfproto ipv6 udp dport %(port)d udp length > 12 counter name data
          }
        }""" % dict(extra=extra, port=PORT)


class Ipv6TestCase(netnslib.NetnsTestCase):
    def start_receiver(self, hosts, *args, udp=False):
        """A receiver on host b, waited for until both its sockets are bound."""
        receiver = self.start("-r", "-p", PORT, *args, netns=hosts.b)
        wait_for_port(PORT, udp=udp, netns=hosts.b, proc=receiver)
        wait_for_port(PORT, udp=udp, netns=hosts.b, proc=receiver, ipv6=True)
        return receiver


class LossyDelayedPath(Ipv6TestCase):

    def test_tcp_every_byte_arrives_over_loss_and_delay(self):
        hosts = self.hosts(delay_ms=20, ipv6=True)
        rtt_ms = hosts.round_trip_ms(host=HOST6_B)
        for ns in (hosts.a, hosts.b):
            hosts.nft(ns, family_counters(
                "meta nfproto ipv6 meta l4proto tcp numgen random mod 100 < 2"
                " counter name lost drop"))
        nbuf, buflen = 256, 8192
        receiver = self.start_receiver(hosts, "-s")
        transmitter = self.start("-t", "-s", "-p", PORT, "-n", nbuf, "-l", buflen, HOST6_B,
                                 netns=hosts.a)
        self.assertEqual(0, transmitter.wait(60), transmitter.stderr)
        self.assertEqual(0, receiver.wait(30), receiver.stderr)
        self.assertEqual("wrex-r: accept from %s\n" % HOST6_A, receiver.stderr)
        sent, received = report(transmitter.stdout), report(receiver.stdout)
        self.assertEqual(nbuf * buflen, sent[0], transmitter.stdout)
        self.assertEqual(nbuf * buflen, received[0], receiver.stdout)
        lost = hosts.counters(hosts.a)["lost"] + hosts.counters(hosts.b)["lost"]
        self.assertGreater(lost, 0, "the loss rules dropped nothing")
        self.assertEqual(0, hosts.counters(hosts.b)["v4"])
        figure("tcp over IPv6, 2%% loss each way, 20 ms added each way (round trip "
               "%.1f ms): %d of %d bytes counted, %d segments dropped, transmitter %s, "
               "receiver %s" % (rtt_ms, received[0], nbuf * buflen, lost, sent[2],
                                received[2]))

    def test_udp_counts_every_datagram_that_arrived(self):
        # A bottleneck that queues, and room in the receiver's buffer, keep
        # the receiver up with the flow: every datagram lost is one the
        # rule dropped.
        hosts = self.hosts(delay_ms=10, bandwidth="2M", ipv6=True)
        hosts.nft(hosts.b, family_counters(
            "meta nfproto ipv6 udp dport %d numgen random mod 100 < 2 counter name lost drop"
            % PORT))
        nbuf = 2000
        receiver = self.start_receiver(hosts, "-s", "-u", "-l", BUFLEN, "-b", 1048576,
                                       udp=True)
        overflowed = hosts.udp6_stats(hosts.b)["RcvbufErrors"]
        transmitter = self.start("-t", "-s", "-u", "-l", BUFLEN, "-n", nbuf, HOST6_B,
                                 netns=hosts.a)
        self.assertEqual(0, transmitter.wait(30), transmitter.stderr)
        self.assertEqual(0, receiver.wait(30),
                         "still waiting: every end marker lost? " + receiver.stderr)
        self.assertEqual(0, hosts.udp6_stats(hosts.b)["RcvbufErrors"] - overflowed)
        counters = hosts.counters(hosts.b)
        self.assertGreater(counters["lost"], 0, "the loss rule dropped nothing")
        self.assertEqual(0, counters["v4"])
        counted = report(receiver.stdout)
        self.assertEqual(counters["data"] * BUFLEN, counted[0])
        self.assertEqual(nbuf * BUFLEN, report(transmitter.stdout)[0])
        figure("udp over IPv6, 2%% random loss, 10 ms added each way: %d of %d "
               "datagrams dropped, %d data datagrams arrived, receiver counted %d "
               "bytes (%s)" % (counters["lost"], nbuf + 6, counters["data"], counted[0],
                               counted[2]))


class NamesAndScopes(Ipv6TestCase):

    def test_hosts_that_only_ipv6_reaches(self):
        # (why, host as typed, protocol, peer line pattern); host a looks
        # names up in a hosts file of its own.
        hosts = self.hosts(ipv6=True)
        wrap = self.own_hosts("127.0.0.1 localhost\n%s v6only.test\n" % HOST6_B)
        link_local_b = "%s%%%s" % (hosts.link_local("b"), hosts.va)
        rows = [
            ("a name with only an IPv6 address", "v6only.test", "tcp",
             "wrex-r: accept from %s\n" % HOST6_A),
            ("the same over UDP", "v6only.test", "udp", ""),
            ("a link-local address with its scope", link_local_b, "tcp",
             r"wrex-r: accept from %s(%%\S+)?\n" % hosts.link_local("a")),
            ("the same over UDP, the scope on every datagram", link_local_b, "udp", ""),
        ]
        nbuf = 20
        for why, host, proto, peer in rows:
            with self.subTest(why):
                udp = proto == "udp"
                u = ["-u", "-l", BUFLEN] if udp else []
                hosts.nft(hosts.b, "flush ruleset\n" + family_counters())
                receiver = self.start_receiver(hosts, "-s", *u, udp=udp)
                transmitter = self.start("-t", "-s", "-p", PORT, "-n", nbuf, *u, host,
                                         netns=hosts.a, wrap=wrap)
                self.assertEqual(0, transmitter.wait(20), transmitter.stderr)
                self.assertEqual(0, receiver.wait(20), receiver.stderr)
                self.assertRegex(receiver.stderr, r"\A%s\Z" % peer)
                self.assertEqual(transmitter.stdout.splitlines(keepends=True)[0],
                                 banner("-t", PORT, udp=udp, host=host, nbuf=nbuf,
                                        buflen=BUFLEN if udp else 8192))
                counters = hosts.counters(hosts.b)
                self.assertGreater(counters["v6"], 0)
                self.assertEqual(0, counters["v4"])
                want = nbuf * (BUFLEN if udp else 8192)
                self.assertEqual(want, report(transmitter.stdout)[0])
                self.assertEqual(want, report(receiver.stdout)[0])


class Ipv6Off(Ipv6TestCase):

    def test_receiver_without_ipv6_runs_on_ipv4_alone(self):
        hosts = self.hosts(ipv6_off=("b",))
        nbuf = 20
        for proto in ("tcp", "udp"):
            with self.subTest(proto):
                udp = proto == "udp"
                u = ["-u", "-l", BUFLEN] if udp else []
                buflen = BUFLEN if udp else 8192
                receiver = self.start("-r", "-s", "-p", PORT, *u, netns=hosts.b)
                wait_for_port(PORT, udp=udp, netns=hosts.b, proc=receiver)
                transmitter = self.start("-t", "-s", "-p", PORT, "-n", nbuf, *u, HOST_B,
                                         netns=hosts.a)
                self.assertEqual(0, transmitter.wait(20), transmitter.stderr)
                self.assertEqual(0, receiver.wait(20), receiver.stderr)
                # Nothing more than any IPv4 run prints.
                self.assertEqual("" if udp else "wrex-r: accept from %s\n" % HOST_A,
                                 receiver.stderr)
                lines = receiver.stdout.splitlines(keepends=True)
                self.assertEqual(lines[:2], [banner("-r", PORT, udp=udp, buflen=buflen),
                                             "wrex-r: socket\n"])
                self.assertEqual(5, len(lines), receiver.stdout)
                self.assertEqual(nbuf * buflen, report(receiver.stdout)[0])


if __name__ == "__main__":
    unittest.main()
