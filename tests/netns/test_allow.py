"""--allow between two hosts: host a has a second address of each family,
outside the receiver's prefixes; its transmitters are turned away (TCP) or
dropped (UDP) in either family, and the allowed one's test is exact."""
import unittest

import netnslib
from netnslib import HOST6_A, HOST6_B, HOST_A, HOST_B
from wrexlib import wait_for_port

netnslib.require_namespaces()

PORT = 5001  # each test has namespaces of its own, so no port is shared
OUTSIDER = "198.18.0.5"
OUTSIDER6 = "fd00::5"
BUFLEN = 1000


class AllowBedTest(netnslib.NetnsTestCase):

    def test_outsiders_of_either_family_are_kept_out(self):
        hosts = self.hosts(ipv6=True)
        netnslib._run(["ip", "-n", hosts.a, "addr", "add", OUTSIDER + "/24",
                       "dev", hosts.va])
        netnslib._run(["ip", "-n", hosts.a, "addr", "add", OUTSIDER6 + "/64",
                       "dev", hosts.va, "nodad"])
        hosts.wait_reachable()
        rows = [(False, HOST_A, OUTSIDER, HOST_B), (False, HOST6_A, OUTSIDER6, HOST6_B),
                (True, HOST_A, OUTSIDER, HOST_B), (True, HOST6_A, OUTSIDER6, HOST6_B)]
        for port, (udp, allowed, outsider, to) in enumerate(rows, PORT):
            with self.subTest(udp=udp, to=to):
                proto = ["-u", "-l", BUFLEN] if udp else []
                receiver = self.start("-r", "-s", "-p", port, *proto,
                                      "--allow", "%s/32,%s/128" % (HOST_A, HOST6_A),
                                      netns=hosts.b)
                for ipv6 in (False, True):
                    wait_for_port(port, udp=udp, netns=hosts.b, proc=receiver, ipv6=ipv6)
                count = ["-n", 40, "--rate", "50M"] if udp else ["-n", 10]
                stranger = self.start("-t", "-s", "-p", port, *proto, *count,
                                      "--bind", outsider, to, netns=hosts.a)
                status = stranger.wait(10)
                if udp:
                    self.assertEqual(0, status, stranger.stderr)
                else:
                    self.assertEqual(1, status)
                    self.assertIn("Connection reset by peer", stranger.stderr)
                self.assertTrue(receiver.running())
                transmitter = self.start("-t", "-s", "-p", port, *proto, *count,
                                         "--bind", allowed, to, netns=hosts.a)
                self.assertEqual(0, transmitter.wait(10), transmitter.stderr)
                self.assertEqual(0, receiver.wait(10), receiver.stderr)
                size = 40 * BUFLEN if udp else 10 * 8192
                self.assertIn("wrex-r: %d bytes in" % size, receiver.stdout)
                if udp:
                    self.assertRegex(receiver.stderr,
                                     r"^wrex-r: \d+ datagrams from outside --allow, "
                                     r"dropped\n$")
                else:
                    self.assertEqual("wrex-r: not allowed: turned away %s\n"
                                     "wrex-r: accept from %s\n" % (outsider, allowed),
                                     receiver.stderr)


if __name__ == "__main__":
    unittest.main()
