"""IPv6 beside IPv4 over loopback: runs, look-ups, strangers, taken ports.

Every receiver here listens on both families at one port, so each waits
until both of its sockets are bound before anything is sent to it.
"""
import os
import re
import shutil
import socket
import subprocess
import time
import unittest

from wrexlib import (WrexTestCase, banner, free_port, ipv6_only_socket, read_report,
                     wait_for_port, wait_port_released)

MARKER = b' !"#'
REPORT_LINES = 3  # a report without -v


def pattern(length):
    """The transmitter's buffer: the printable characters, space first."""
    return bytes(0x20 + i % 95 for i in range(length))


def family_of(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def udp_queued(port, ipv6):
    """Bytes waiting in the receive queue of the UDP socket bound to port."""
    with open("/proc/net/udp6" if ipv6 else "/proc/net/udp") as f:
        for line in f.read().splitlines()[1:]:
            fields = line.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port:
                return int(fields[4].split(":")[1], 16)
    raise AssertionError("no UDP socket on port %d" % port)


def wait_until(condition, what, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("%s not within %.1fs" % (what, timeout))
        time.sleep(0.002)


class RunChecks:
    def assert_run_output(self, run, role, port, udp, notes, sockbufsize=0, host=None,
                          buflen=8192, nbuf=2048):
        """Banner, notes and a whole report, nothing else: the form of
        every IPv4 run."""
        lines = run.stdout.splitlines(keepends=True)
        self.assertEqual(lines[0], banner(role, port, udp=udp, sockbufsize=sockbufsize,
                                          host=host or "127.0.0.1", buflen=buflen,
                                          nbuf=nbuf))
        self.assertEqual(lines[1:1 + len(notes)], ["wrex%s: %s\n" % (role, n) for n in notes])
        self.assertEqual(len(lines), 1 + len(notes) + REPORT_LINES, run.stdout)
        return read_report(run.stdout, role)


class LoopbackRunTest(WrexTestCase, RunChecks):
    def test_runs_over_either_family_look_alike(self):
        # The IPv4 rows show what an IPv4 run has always shown; the IPv6
        # rows must show the same, but for the host and the peer.
        nbuf, buflen, rcvbuf = 50, 1000, 1048576
        rows = [("tcp", "::1"), ("tcp", "127.0.0.1"), ("udp", "::1"), ("udp", "127.0.0.1")]
        started = []
        for proto, host in rows:
            udp = ["-u"] if proto == "udp" else []
            r_opts = ["-b", rcvbuf] if udp else []
            receiver, port = self.receiver("-s", "-l", buflen, *(udp + r_opts),
                                           udp=bool(udp), ipv6=True)
            transmitter = self.start("-t", "-s", "-p", port, "-n", nbuf, "-l", buflen,
                                     *udp, host)
            started.append((port, receiver, transmitter))
        for (proto, host), (port, receiver, transmitter) in zip(rows, started):
            udp = proto == "udp"
            with self.subTest(proto=proto, host=host):
                self.assertEqual(transmitter.wait(15), 0, transmitter.stderr)
                self.assertEqual(receiver.wait(15), 0, receiver.stderr)
                self.assertEqual(transmitter.stderr, "")
                self.assertEqual(receiver.stderr, "" if udp else "wrex-r: accept from %s\n" % host)
                sent = self.assert_run_output(
                    transmitter, "-t", port, udp, ["socket"] if udp else ["socket", "connect"],
                    host=host, buflen=buflen, nbuf=nbuf)
                taken = self.assert_run_output(
                    receiver, "-r", port, udp, ["socket", "rcvbuf"] if udp else ["socket"],
                    sockbufsize=rcvbuf if udp else 0, buflen=buflen)
                self.assertEqual(sent.bytes, nbuf * buflen)
                self.assertEqual(taken.bytes, nbuf * buflen)
                if udp:
                    # start marker, data, end marker, four extra markers;
                    # the receiver stops at the end marker.
                    self.assertEqual(sent.io_calls, nbuf + 6)
                    self.assertEqual(taken.io_calls, nbuf + 2)
                else:
                    self.assertEqual(sent.io_calls, nbuf)
                    self.assertGreaterEqual(taken.io_calls, nbuf + 1)

    def test_transmitter_sends_markers_around_the_pattern_over_ipv6(self):
        nbuf, buflen = 20, 1000
        want = [MARKER] + [pattern(buflen)] * nbuf + [MARKER] * 5
        transmitter, got = self.transmit_to_sink("::1", len(want), "-n", nbuf, "-l", buflen)
        self.assertEqual(transmitter.wait(10), 0, transmitter.stderr)
        self.assertEqual([len(d) for d in got], [len(d) for d in want])
        self.assertEqual(got, want)
        sent = read_report(transmitter.stdout, "-t")
        self.assertEqual((sent.bytes, sent.io_calls), (nbuf * buflen, len(want)))


class SocketOptionTest(WrexTestCase):
    @unittest.skipUnless(shutil.which("ss"), "needs ss to read the sockets' buffers")
    def test_ipv6_socket_takes_the_same_buffer_size(self):
        # The system doubles the size asked for and shows it as rb.
        size = 300000
        for proto in ("tcp", "udp"):
            with self.subTest(proto=proto):
                udp = proto == "udp"
                receiver, port = self.receiver("-b", size, *(["-u"] if udp else []),
                                               udp=udp, ipv6=True)
                out = subprocess.run(["ss", "-H", "-n", "-m", "-a", "-u" if udp else "-t",
                                      "sport = :%d" % port],
                                     capture_output=True, text=True, timeout=10).stdout
                buffers = sorted(re.findall(r"^\S+\s+\d+\s+\d+\s+(\S+):%d\s.*\n\s*skmem:\("
                                            r"[^)]*\brb(\d+)" % port, out, re.M))
                self.assertEqual(buffers, [("0.0.0.0", str(2 * size)),
                                           ("[::]", str(2 * size))], out)
                receiver.kill()


class FirstConnectionTest(WrexTestCase):
    def test_first_connection_of_either_family_is_the_only_one(self):
        # Once one family's connection is accepted, both listeners close: a
        # transmitter of the other family is refused, not left in a queue.
        rows = [("::1", "127.0.0.1"), ("127.0.0.1", "::1")]  # (first, later)
        length = 5000
        for first, later in rows:
            with self.subTest(first=first, later=later):
                receiver, port = self.receiver("-s", ipv6=True)
                with socket.create_connection((first, port), timeout=10) as client:
                    client.sendall(pattern(length))
                    for ipv6 in (False, True):
                        wait_port_released(port, ipv6=ipv6)
                    status, out, err = self.wrex("-t", "-p", port, later, timeout=10)
                    self.assertEqual(status, 1, out)
                    self.assertEqual(err, "wrex-t: connect: Connection refused\nerrno=111\n")
                self.assertEqual(receiver.wait(10), 0, receiver.stderr)
                self.assertEqual(receiver.stderr, "wrex-r: accept from %s\n" % first)
                self.assertEqual(read_report(receiver.stdout, "-r").bytes, length)


class UdpStrangerTest(WrexTestCase):
    def test_stranger_on_the_other_family_is_never_read(self):
        # The flow's start marker picks its socket; then a stranger sends to
        # the other family's socket at the same port a marker (it would end
        # the run), data (it would skew the count), a datagram longer than
        # the buffer (it would end the run through IO) and an empty one (it
        # would end the loop). None of them may be read.
        buflen, data = 1000, 3
        strays = [4, buflen, 2 * buflen, 0]
        rows = [("127.0.0.1", "::1"), ("::1", "127.0.0.1")]  # (flow, stranger)
        for flow_host, stray_host in rows:
            with self.subTest(flow=flow_host, stranger=stray_host):
                receiver, port = self.receiver("-u", "-s", "-l", buflen, udp=True, ipv6=True)
                flow_ipv6 = family_of(flow_host) == socket.AF_INET6
                with socket.socket(family_of(flow_host), socket.SOCK_DGRAM) as flow, \
                        socket.socket(family_of(stray_host), socket.SOCK_DGRAM) as stray:
                    flow.sendto(MARKER, (flow_host, port))
                    wait_until(lambda: udp_queued(port, flow_ipv6) == 0, "start marker read")
                    for length in strays:
                        stray.sendto(pattern(length), (stray_host, port))
                    for _ in range(data):
                        flow.sendto(pattern(buflen), (flow_host, port))
                    wait_until(lambda: not receiver.running() or
                               udp_queued(port, flow_ipv6) == 0, "data read")
                    self.assertTrue(receiver.running(),
                                    "the receiver ended before the end marker")
                    self.assertGreater(udp_queued(port, not flow_ipv6), 0,
                                       "the stranger's datagrams were read")
                    flow.sendto(MARKER, (flow_host, port))
                    self.assertEqual(receiver.wait(10), 0, receiver.stderr)
                self.assertEqual(receiver.stderr, "")
                taken = read_report(receiver.stdout, "-r")
                self.assertEqual((taken.bytes, taken.io_calls), (data * buflen, data + 2))


    def test_too_long_datagram_before_the_flow_is_dropped(self):
        # A datagram longer than the buffer is no flow's first: read and
        # dropped on whichever socket it came to, it must not pin the
        # receiver to that socket while the flow comes over the other.
        buflen, data = 1000, 3
        rows = [("127.0.0.1", "::1"), ("::1", "127.0.0.1")]  # (flow, stranger)
        for flow_host, stray_host in rows:
            with self.subTest(flow=flow_host, stranger=stray_host):
                receiver, port = self.receiver("-u", "-s", "-l", buflen, udp=True, ipv6=True)
                stray_ipv6 = family_of(stray_host) == socket.AF_INET6
                with socket.socket(family_of(flow_host), socket.SOCK_DGRAM) as flow, \
                        socket.socket(family_of(stray_host), socket.SOCK_DGRAM) as stray:
                    stray.sendto(pattern(2 * buflen), (stray_host, port))
                    wait_until(lambda: udp_queued(port, stray_ipv6) == 0, "stray read")
                    for length in [4] + [buflen] * data + [4]:
                        flow.sendto(pattern(length), (flow_host, port))
                    self.assertEqual(receiver.wait(10), 0, receiver.stderr)
                self.assertEqual(receiver.stderr, "")
                taken = read_report(receiver.stdout, "-r")
                # The dropped read is still a call.
                self.assertEqual((taken.bytes, taken.io_calls), (data * buflen, 1 + data + 2))


class TakenPortTest(WrexTestCase, RunChecks):
    def test_either_family_taken(self):
        # (what another process holds the port on, protocol): IPv6 alone
        # leaves an IPv4 receiver that says nothing of it; IPv4, or both
        # through one dual-stack socket, takes the bind failure path as it
        # always has.
        rows = [(holder, proto) for holder in ("IPv6 only", "IPv4", "both")
                for proto in ("tcp", "udp")]
        for holder_kind, proto in rows:
            udp = proto == "udp"
            u = ["-u"] if udp else []
            with self.subTest(holder=holder_kind, proto=proto):
                kind = socket.SOCK_DGRAM if udp else socket.SOCK_STREAM
                port = free_port(ipv6=True)
                if holder_kind == "IPv6 only":
                    holder = ipv6_only_socket(kind)
                    holder.bind(("::", port))
                elif holder_kind == "both":
                    holder = socket.socket(socket.AF_INET6, kind)
                    holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                    holder.bind(("::", port))
                else:
                    holder = socket.socket(socket.AF_INET, kind)
                    holder.bind(("0.0.0.0", port))
                with holder:
                    if not udp:
                        holder.listen(1)
                    if holder_kind != "IPv6 only":
                        status, out, err = self.wrex("-r", "-p", port, *u, timeout=10)
                        self.assertEqual(status, 1)
                        self.assertEqual(out, banner("-r", port, udp=udp) + "wrex-r: socket\n")
                        self.assertEqual(
                            err, "bind: 10048 is the error\nbind: Address already in use\n")
                        continue
                    receiver, _ = self.receiver("-s", *u, udp=udp, port=port)
                    # The holder's IPv6 socket shows the port bound already.
                    wait_for_port(port, udp=udp, proc=receiver, exact=True)
                    transmitter = self.start("-t", "-s", "-p", port, "-n", 10, *u, "127.0.0.1")
                    self.assertEqual(transmitter.wait(15), 0, transmitter.stderr)
                    self.assertEqual(receiver.wait(15), 0, receiver.stderr)
                self.assertEqual(receiver.stderr, "" if udp else "wrex-r: accept from 127.0.0.1\n")
                taken = self.assert_run_output(receiver, "-r", port, udp, ["socket"])
                self.assertEqual(taken.bytes, 10 * 8192)


@unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0 and shutil.which("unshare"),
                     "needs root for a mount namespace with its own /etc/hosts")
class LookUpTest(WrexTestCase, RunChecks):
    # A name with only an IPv6 address needs one other than ::1, which the
    # system's IPv4 look-up gives as 127.0.0.1: the two-host bed has it.
    HOSTS = ("127.0.0.1 localhost\n"
             "127.0.0.1 both.test\n"
             "::1 both.test\n")

    def test_ipv4_first_and_nothing_is_a_bad_hostname(self):
        wrap = self.own_hosts(self.HOSTS)
        nbuf = 10
        receiver, port = self.receiver("-s", ipv6=True)
        transmitter = self.start("-t", "-s", "-p", port, "-n", nbuf, "both.test", wrap=wrap)
        self.assertEqual(transmitter.wait(15), 0, transmitter.stderr)
        self.assertEqual(receiver.wait(15), 0, receiver.stderr)
        self.assertEqual(receiver.stderr, "wrex-r: accept from 127.0.0.1\n")
        sent = self.assert_run_output(transmitter, "-t", port, False, ["socket", "connect"],
                                      host="both.test", nbuf=nbuf)
        self.assertEqual(sent.bytes, nbuf * 8192)

        # Neither family has an address: the run ends before its banner,
        # with the IPv4 look-up's reason, as it always did.
        for host in ("nosuch.test", "fe80::1%nosuchif"):
            with self.subTest(host=host):
                transmitter = self.start("-t", "-s", "-p", port, host, wrap=wrap)
                self.assertEqual(transmitter.wait(15), 1)
                self.assertEqual(transmitter.stdout, "")
                self.assertRegex(transmitter.stderr,
                                 r"\Awrex-t: bad hostname: (Unknown host|Host name lookup"
                                 r" failure)\nerrno=\d+\n\Z")

if __name__ == "__main__":
    unittest.main()
