"""--bind between two hosts, each with a second address: the receiver is
reached at the address it was given and at no other, and the transmitter
sends from the one it was given."""
import unittest

import netnslib
from netnslib import HOST_B
from wrexlib import wait_for_port

netnslib.require_namespaces()

PORT = 5001  # each test has namespaces of its own, so no port is shared
SECOND_A = "198.18.0.5"
SECOND_B = "198.18.0.6"


class BindTest(netnslib.NetnsTestCase):
    def two_addresses_each(self):
        hosts = self.hosts()
        for ns, link, address in ((hosts.a, hosts.va, SECOND_A), (hosts.b, hosts.vb, SECOND_B)):
            netnslib._run(["ip", "-n", ns, "addr", "add", address + "/24", "dev", link])
        hosts.wait_reachable()
        hosts.wait_reachable(host=SECOND_B)
        return hosts

    def test_tcp_receiver_is_reached_only_at_its_address(self):
        hosts = self.two_addresses_each()
        receiver = self.start("-r", "-s", "-p", PORT, "--bind", SECOND_B, netns=hosts.b)
        wait_for_port(PORT, netns=hosts.b, proc=receiver)
        stranger = self.start("-t", "-s", "-n", "4", "-p", PORT, HOST_B, netns=hosts.a)
        self.assertEqual((1, "wrex-t: connect: Connection refused\nerrno=111\n"),
                         (stranger.wait(10), stranger.stderr))
        self.assertTrue(receiver.running())
        # The source address given is the one the receiver sees.
        transmitter = self.start("-t", "-s", "-n", "4", "-p", PORT, "--bind", SECOND_A,
                                 SECOND_B, netns=hosts.a)
        self.assertEqual(0, transmitter.wait(10), transmitter.stderr)
        self.assertEqual(0, receiver.wait(10), receiver.stderr)
        self.assertEqual("wrex-r: accept from %s\n" % SECOND_A, receiver.stderr)

    def test_udp_receiver_hears_only_its_address(self):
        hosts = self.two_addresses_each()
        receiver = self.start("-r", "-u", "-s", "-p", PORT, "--bind", SECOND_B,
                              netns=hosts.b)
        wait_for_port(PORT, udp=True, netns=hosts.b, proc=receiver)
        before = hosts.udp_stats(hosts.b)["NoPorts"]
        stranger = self.start("-t", "-u", "-s", "-n", "5", "-l", "100", "-p", PORT, HOST_B,
                              netns=hosts.a)
        self.assertEqual(0, stranger.wait(10), stranger.stderr)
        # Data and end markers all found no socket at the other address.
        self.assertGreaterEqual(hosts.udp_stats(hosts.b)["NoPorts"] - before, 5)
        self.assertTrue(receiver.running())
        transmitter = self.start("-t", "-u", "-s", "-n", "5", "-l", "100", "-p", PORT,
                                 SECOND_B, netns=hosts.a)
        self.assertEqual(0, transmitter.wait(10), transmitter.stderr)
        self.assertEqual(0, receiver.wait(10), receiver.stderr)
        self.assertIn("500 bytes", receiver.stdout)


if __name__ == "__main__":
    unittest.main()
