"""TCP between two hosts over loss, delay, a vanished peer and a dead end."""
import time
import unittest

import netnslib
from netnslib import HOST_B, figure, report
from wrexlib import bytes_read, wait_for_port

netnslib.require_namespaces()

PORT = 5001  # each test has namespaces of its own, so no port is shared
ENDLESS = 2147483647  # buffers: the run lasts until the test ends it


class LossyDelayedPath(netnslib.NetnsTestCase):

    def test_every_byte_arrives_over_loss_and_delay(self):
        hosts = self.hosts(delay_ms=20)
        rtt_ms = hosts.round_trip_ms()
        for ns in (hosts.a, hosts.b):
            hosts.nft(ns, """
                table inet wrex {
                  counter lost {}
                  chain input {
                    type filter hook input priority 0; policy accept;
                    meta l4proto tcp numgen random mod 100 < 2 counter name lost drop
                  }
                }""")
        nbuf, buflen = 256, 8192
        receiver = self.start("-r", "-s", "-p", PORT, netns=hosts.b)
        wait_for_port(PORT, netns=hosts.b, proc=receiver)
        began = time.monotonic()
        transmitter = self.start("-t", "-s", "-p", PORT, "-n", nbuf, "-l", buflen,
                                 HOST_B, netns=hosts.a)
        self.assertEqual(0, transmitter.wait(60), transmitter.stderr)
        self.assertEqual(0, receiver.wait(30), receiver.stderr)
        elapsed = time.monotonic() - began
        sent, received = report(transmitter.stdout), report(receiver.stdout)
        self.assertEqual(nbuf * buflen, sent[0], transmitter.stdout)
        self.assertEqual(nbuf * buflen, received[0], receiver.stdout)
        lost = hosts.counters(hosts.a)["lost"] + hosts.counters(hosts.b)["lost"]
        self.assertGreater(lost, 0, "the loss rules dropped nothing")
        figure("tcp, 2%% loss each way, 20 ms added each way (round trip %.1f ms): "
               "%d of %d bytes counted by the receiver, %d segments dropped, "
               "transmitter %s in %.2f s, receiver %s in %.2f s, %.1f s wall"
               % (rtt_ms, received[0], nbuf * buflen, lost, sent[2], sent[1],
                  received[2], received[1], elapsed))


class NarrowSlowPath(netnslib.NetnsTestCase):

    def test_every_byte_counted_up_to_the_close(self):
        # (transmitter's buflen, receiver's buflen, nbuf) through a 2 MiB/s
        # bottleneck with 20 ms added each way, where a large buffer fills
        # slowly. The second leaves a short last buffer (30 * 100000 =
        # 22 * 131072 + 116416) that only the close completes.
        hosts = self.hosts(delay_ms=20, bandwidth="2M")
        rows = [(131072, 131072, 24), (100000, 131072, 30)]
        for port, (t_buflen, r_buflen, nbuf) in enumerate(rows, PORT):
            with self.subTest(sent=t_buflen, read=r_buflen):
                receiver = self.start("-r", "-s", "-p", port, "-l", r_buflen,
                                      netns=hosts.b)
                wait_for_port(port, netns=hosts.b, proc=receiver)
                transmitter = self.start("-t", "-s", "-p", port, "-n", nbuf,
                                         "-l", t_buflen, HOST_B, netns=hosts.a)
                opened, closed = watch_connection(receiver, port)
                self.assertEqual(0, transmitter.wait(30), transmitter.stderr)
                self.assertEqual(0, receiver.wait(30), receiver.stderr)
                sent, received = report(transmitter.stdout), report(receiver.stdout)
                self.assertEqual(nbuf * t_buflen, sent[0], transmitter.stdout)
                self.assertEqual(nbuf * t_buflen, received[0], receiver.stdout)
                # The interval runs from the connection to the transmitter's
                # close, as host b's socket table saw them.
                self.assertAlmostEqual(closed - opened, received[1], delta=0.25)
                figure("tcp, 2 MiB/s bottleneck, 20 ms added each way, -l %d to "
                       "-l %d: %d bytes counted, connection to close %.2f s, "
                       "receiver's interval %.2f s"
                       % (t_buflen, r_buflen, received[0], closed - opened,
                          received[1]))


class SlowDrain(netnslib.NetnsTestCase):

    def test_a_send_buffer_longer_than_ten_seconds_still_ends_well(self):
        # 1.5 MiB fit in a 4 MiB send buffer at once, then take about 13 s
        # through 1 Mbit/s: the wait for the receiver's end follows the
        # bytes it acknowledges, not a fixed time from the last write.
        hosts = self.hosts()
        netnslib._run(["tc", "-n", hosts.a, "qdisc", "add", "dev", hosts.va,
                       "root", "tbf", "rate", "1mbit", "burst", "16kb",
                       "latency", "400ms"])
        nbuf, buflen = 24, 65536
        receiver = self.start("-r", "-s", "-p", PORT, "-l", buflen,
                              "-b", 4194304, netns=hosts.b)
        wait_for_port(PORT, netns=hosts.b, proc=receiver)
        began = time.monotonic()
        transmitter = self.start("-t", "-s", "-p", PORT, "-n", nbuf, "-l", buflen,
                                 "-b", 4194304, HOST_B, netns=hosts.a)
        self.assertEqual(0, transmitter.wait(60), transmitter.stderr)
        self.assertEqual(0, receiver.wait(30), receiver.stderr)
        elapsed = time.monotonic() - began
        sent, received = report(transmitter.stdout), report(receiver.stdout)
        self.assertEqual(nbuf * buflen, sent[0], transmitter.stdout)
        self.assertEqual(nbuf * buflen, received[0], receiver.stdout)
        # Else the bug this guards against could not show.
        self.assertLess(sent[1], 2.0, transmitter.stdout)
        self.assertGreater(elapsed, 11.0)
        figure("tcp, 1 Mbit/s, -b 4194304: %d bytes on both sides, the "
               "transmitter's writes done in %.2f s, its end %.1f s after the "
               "start" % (received[0], sent[1], elapsed))


def watch_connection(receiver, port, timeout=30.0):
    """Times at which the receiver's connection on port was first seen
    established and then closed by its peer (CLOSE_WAIT), from the socket
    table of the receiver's own namespace."""
    path = "/proc/%d/net/tcp" % receiver.proc.pid  # ip netns exec execs wrex
    seen = {}
    deadline = time.monotonic() + timeout
    while "08" not in seen:
        if time.monotonic() > deadline or not receiver.running():
            raise AssertionError("connection on port %d seen only in states %s"
                                 % (port, sorted(seen)))
        with open(path) as f:
            now = time.monotonic()
            for line in f.read().splitlines()[1:]:
                fields = line.split()
                if int(fields[1].rsplit(":", 1)[1], 16) == port:
                    seen.setdefault(fields[3], now)
        time.sleep(0.005)
    return seen.get("01", seen["08"]), seen["08"]


class VanishedPeer(netnslib.NetnsTestCase):

    def start_endless_transfer(self, hosts):
        receiver = self.start("-r", "-s", "-p", PORT, netns=hosts.b)
        wait_for_port(PORT, netns=hosts.b, proc=receiver)
        transmitter = self.start("-t", "-s", "-p", PORT, "-n", ENDLESS, HOST_B,
                                 netns=hosts.a)
        hosts.wait_established(hosts.b, PORT)
        # Well inside the data phase: the receiver has read data.
        deadline = time.monotonic() + 10
        while not any(bytes_read(receiver.proc.pid, PORT, netns=hosts.b)):
            self.assertLess(time.monotonic(), deadline, "no data read")
            time.sleep(0.005)
        self.assertTrue(transmitter.running() and receiver.running())
        return receiver, transmitter

    def test_receiver_killed_transmitter_ends_through_io(self):
        hosts = self.hosts()
        receiver, transmitter = self.start_endless_transfer(hosts)
        receiver.kill()
        killed = time.monotonic()
        status = transmitter.wait(10)
        took = time.monotonic() - killed
        self.assertEqual(1, status, transmitter.stdout + transmitter.stderr)
        self.assertRegex(transmitter.stderr,
                         r"\Awrex-t: IO: (Connection reset by peer|Broken pipe)\n"
                         r"errno=(104|32)\n\Z")
        self.assertLess(took, 5.0)
        figure("tcp receiver killed mid-transfer: transmitter ended %.2f s later, "
               "status 1, %r" % (took, transmitter.stderr.splitlines()[0]))

    def test_transmitter_killed_receiver_reports_what_arrived(self):
        hosts = self.hosts()
        receiver, transmitter = self.start_endless_transfer(hosts)
        transmitter.kill()
        killed = time.monotonic()
        status = receiver.wait(10)
        took = time.monotonic() - killed
        self.assertLess(took, 5.0)
        if status == 0:
            counted = report(receiver.stdout)
            self.assertIsNotNone(counted, receiver.stdout)
            self.assertGreater(counted[0], 0)
            outcome = "status 0 with %d bytes reported" % counted[0]
        else:
            self.assertEqual(1, status, "ended by a signal")
            self.assertEqual("wrex-r: IO: Connection reset by peer\nerrno=104\n",
                             receiver.stderr[receiver.stderr.index("wrex-r: IO"):])
            outcome = "status 1 through IO (reset)"
        figure("tcp transmitter killed mid-transfer: receiver ended %.2f s later, %s"
               % (took, outcome))

    def test_partition_transmitter_gives_up_receiver_waits(self):
        hosts = self.hosts()
        # The system's give-up time after unanswered retransmissions, made
        # short here; by default it runs to many minutes.
        hosts.sysctl(hosts.a, "net.ipv4.tcp_retries2", 3)
        receiver, transmitter = self.start_endless_transfer(hosts)
        hosts.nft(hosts.b, """
            table inet cut {
              chain input { type filter hook input priority 0; policy drop; }
            }""")
        cut = time.monotonic()
        self.assertEqual(1, transmitter.wait(30), transmitter.stdout + transmitter.stderr)
        took = time.monotonic() - cut
        self.assertEqual("wrex-t: IO: Connection timed out\nerrno=110\n",
                         transmitter.stderr)
        # Nothing reaches the receiver any more, not even a reset: its read
        # has no time limit, as a partitioned TCP reader's never has.
        time.sleep(2)
        self.assertTrue(receiver.running(), "the receiver ended on its own")
        receiver.kill()
        figure("tcp partition mid-transfer (tcp_retries2=3): transmitter ended "
               "through IO %.2f s after the cut; receiver still waiting 2 s later"
               % took)


class DeadEnd(netnslib.NetnsTestCase):

    def test_connect_fails_with_status_one(self):
        cases = [
            ("nothing listens", False, "Connection refused", 111),
            ("packets dropped", True, "Connection timed out", 110),
        ]
        for why, drop, reason, code in cases:
            with self.subTest(why):
                hosts = self.hosts()
                if drop:
                    hosts.nft(hosts.b, """
                        table inet wrex {
                          chain input {
                            type filter hook input priority 0; policy accept;
                            tcp dport %d drop
                          }
                        }""" % PORT)
                    # One SYN retry: the attempt gives up after about 3 s.
                    hosts.sysctl(hosts.a, "net.ipv4.tcp_syn_retries", 1)
                began = time.monotonic()
                transmitter = self.start("-t", "-s", "-p", PORT, HOST_B, netns=hosts.a)
                status = transmitter.wait(30)
                took = time.monotonic() - began
                self.assertEqual(1, status)
                self.assertEqual("wrex-t: connect: %s\nerrno=%d\n" % (reason, code),
                                 transmitter.stderr)
                self.assertTrue(transmitter.stdout.endswith("wrex-t: socket\n"),
                                transmitter.stdout)
                figure("tcp connect, %s: status 1 after %.2f s, %r"
                       % (why, took, transmitter.stderr.splitlines()[0]))

    def test_connect_timeout_bounds_an_unanswered_connect(self):
        # The system's own retries of the handshake would take minutes
        # (tcp_syn_retries 6: about 127 s); the bound ends it as a connect
        # failure of its own.
        hosts = self.hosts()
        hosts.nft(hosts.b, """
            table inet wrex {
              chain input {
                type filter hook input priority 0; policy accept;
                tcp dport %d drop
              }
            }""" % PORT)
        hosts.sysctl(hosts.a, "net.ipv4.tcp_syn_retries", 6)
        began = time.monotonic()
        transmitter = self.start("-t", "-s", "-p", PORT, "--connect-timeout",
                                 "1.5", HOST_B, netns=hosts.a)
        status = transmitter.wait(30)
        took = time.monotonic() - began
        self.assertEqual(1, status, transmitter.stdout + transmitter.stderr)
        self.assertEqual("wrex-t: connect: Connection timed out\nerrno=110\n",
                         transmitter.stderr)
        self.assertTrue(transmitter.stdout.endswith("wrex-t: socket\n"),
                        transmitter.stdout)
        self.assertGreaterEqual(took, 1.5)
        self.assertLess(took, 4.0)
        figure("tcp connect dropped, --connect-timeout 1.5: status 1 after %.2f s"
               % took)


if __name__ == "__main__":
    unittest.main()
