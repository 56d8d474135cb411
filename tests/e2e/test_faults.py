"""Runs that could be made to lie: a stranger's datagram, a second
transmitter, the receiver's interval, closed or full standard descriptors,
and host names that begin with a digit."""
import errno
import json
import os
import signal
import socket
import tempfile
import time
import unittest

import wrexlib
from wrexlib import (TCP_FIN_WAIT2, WREX, Run, WrexTestCase, banner, free_port, read_report,
                     wait_for_port)

NBUF, BUFLEN = 64, 8192  # 512 KiB: crosses loopback in a few milliseconds


def tcp_state(local_port, remote_port):
    """(state, rx_queue) of the loopback socket local_port -> remote_port."""
    with open("/proc/net/tcp") as f:
        for line in f.read().splitlines()[1:]:
            fields = line.split()
            local = int(fields[1].rsplit(":", 1)[1], 16)
            remote = int(fields[2].rsplit(":", 1)[1], 16)
            if (local, remote) == (local_port, remote_port):
                return fields[3], int(fields[4].split(":")[1], 16)
    return None


def wait_until(condition, what, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("%s not within %.1fs" % (what, timeout))
        time.sleep(0.005)


class FaultTestCase(WrexTestCase):

    def start_shell(self, script, *args):
        """wrex started through sh -c script, with "$@" the wrex command."""
        run = Run(["sh", "-c", script, "sh", WREX] + [str(a) for a in args])
        self._runs.append(run)
        return run

    def transmitter(self, port, *args, host="127.0.0.1"):
        return self.start("-t", "-s", "-p", port, "-n", NBUF, "-l", BUFLEN, *args, host)


class StrangerDatagramTest(FaultTestCase):

    def test_stranger_larger_than_the_buffer_is_dropped(self):
        # The flow's sender is known from its start marker; a stranger's
        # datagram one byte longer than the buffer comes between its data.
        receiver, port = self.receiver("-u", "-s", "-l", 1000, udp=True)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as flow, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as stranger:
            for sender, length in ((flow, 4), (stranger, 1001), (flow, 1000),
                                   (stranger, 65000), (flow, 4)):
                sender.sendto(b"x" * length, ("127.0.0.1", port))
                time.sleep(0.002)  # keeps the two senders' datagrams in order
        self.assertEqual(0, receiver.wait(10), receiver.stderr)
        self.assertEqual("", receiver.stderr)
        self.assertTrue(receiver.stdout.startswith(
            "wrex-r: buflen=1000, nbuf=2048, align=16384/0, port=%d  udp\n"
            "wrex-r: socket\n" % port), receiver.stdout)
        taken = read_report(receiver.stdout, "-r")
        # Every read counts as a call, the stranger's two among them.
        self.assertEqual((1000, 5), (taken.bytes, taken.io_calls))


    def test_empty_datagram_never_ends_the_run(self):
        # A stranger's empty datagram before the flow, and one from the
        # flow's own sender in mid-flow, over either family: neither is data
        # nor a marker, so both are read, counted as calls and dropped.
        for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            with self.subTest(host=host):
                receiver, port = self.receiver("-u", "-s", "-l", 1000, udp=True, ipv6=True)
                with socket.socket(family, socket.SOCK_DGRAM) as flow, \
                        socket.socket(family, socket.SOCK_DGRAM) as stranger:
                    for sender, length in ((stranger, 0), (flow, 4), (flow, 1000), (flow, 0),
                                           (flow, 1000), (flow, 4)):
                        sender.sendto(b"x" * length, (host, port))
                        time.sleep(0.002)
                self.assertEqual(0, receiver.wait(10), receiver.stderr)
                taken = read_report(receiver.stdout, "-r")
                self.assertEqual((2000, 6), (taken.bytes, taken.io_calls))


class UnreadStreamTest(FaultTestCase):
    """A TCP transmitter succeeds only when its receiver took the stream."""

    def test_transmitter_left_in_a_backlog_fails(self):
        # A stopped receiver with a transmitter of each family in its two
        # backlogs: once continued it takes one, and the other is reset when
        # the listeners close, though its writes were all accepted.
        receiver, port = self.receiver("-s", ipv6=True)
        receiver.signal(signal.SIGSTOP)
        transmitters = [self.start("-t", "-s", "-n", 1, "-l", 1000, "-p", port, host)
                        for host in ("127.0.0.1", "::1")]
        # Both connect into a backlog and send their stream and its end.
        wait_until(lambda: all(wrexlib.connections_held(t.proc.pid, states=(TCP_FIN_WAIT2,))
                               for t in transmitters), "both streams sent")
        receiver.signal(signal.SIGCONT)
        statuses = sorted(t.wait(20) for t in transmitters)
        self.assertEqual([0, 1], statuses)
        failed = [t for t in transmitters if t.proc.returncode == 1][0]
        self.assertEqual("wrex-t: IO: Connection reset by peer\nerrno=%d\n" % errno.ECONNRESET,
                         failed.stderr)
        self.assertEqual(0, receiver.wait(10), receiver.stderr)
        self.assertEqual(1000, read_report(receiver.stdout, "-r").bytes)

    def test_receiver_that_does_not_read_fails_the_transmitter(self):
        receiver, port = self.receiver()
        transmitter = self.transmitter(port)
        self.assertEqual(1, transmitter.wait(20))
        self.assertIn("wrex-t: IO: Connection reset by peer\n", transmitter.stderr)
        self.assertEqual(0, receiver.wait(10), receiver.stderr)


class DescriptorLimitTest(FaultTestCase):

    def test_optional_ipv6_listener_costs_the_run_nothing(self):
        # Five descriptors: the standard three and the two listeners. The
        # connection needs a fifth, which the listener not taken gives up.
        port = free_port(ipv6=True)
        receiver = self.start_shell('ulimit -n 5 && exec "$@"', "-r", "-s", "-p", port)
        wait_for_port(port, proc=receiver)
        wait_for_port(port, proc=receiver, ipv6=True)
        transmitter = self.transmitter(port)
        self.assertEqual(0, transmitter.wait(20), transmitter.stderr)
        self.assertEqual(0, receiver.wait(10), receiver.stderr)
        self.assertEqual(NBUF * BUFLEN, read_report(receiver.stdout, "-r").bytes)


class ShortageTest(FaultTestCase):

    @unittest.skipUnless(os.geteuid() == 0, "needs a network namespace of its own")
    def test_shortage_that_cannot_end_fails_the_run(self):
        # With lo at an Ethernet MTU a 64 KiB datagram is sent as fragments
        # that never fit a 16 KiB send buffer: the system refuses it for
        # ever, and the transmitter gives up after about 5 s.
        script = 'ip link set lo mtu 1500 up && exec "$@"'
        for host in ("127.0.0.1", "::1"):
            with self.subTest(host=host):
                run = Run(["unshare", "--net", "sh", "-c", script, "sh", WREX, "-t", "-s", "-u",
                           "-b", "16384", "-l", "65507", "-n", "10", host])
                self._runs.append(run)
                started = time.monotonic()
                self.assertEqual(1, run.wait(30), run.stderr)
                self.assertLess(time.monotonic() - started, 15)
                self.assertEqual("wrex-t: IO: No buffer space available\nerrno=%d\n"
                                 % errno.ENOBUFS, run.stderr)

    @unittest.skipUnless(os.geteuid() == 0, "needs a network namespace of its own")
    def test_interrupt_ends_the_shortage_wait_and_keeps_it_in_the_report(self):
        script = 'ip link set lo mtu 1500 up && exec "$@"'
        run = Run(["unshare", "--net", "sh", "-c", script, "sh", WREX, "-t", "-s", "-u",
                   "-b", "16384", "-l", "65507", "-n", "10", "--json", "127.0.0.1"])
        self._runs.append(run)
        # Inside the wait, which would last 5 s: paused between tries.
        wait_until(lambda: wrexlib.waiting_in(run.proc.pid, wrexlib.PAUSE_WAIT),
                   "the transmitter waiting out the shortage")
        run.signal(signal.SIGINT)
        interrupted = time.monotonic()
        self.assertEqual(1, run.wait(30), run.stderr)
        self.assertLess(time.monotonic() - interrupted, 1.0)
        doc = json.loads(run.stdout)
        self.assertTrue(doc["interrupted"])
        self.assertEqual("IO", doc["error"]["label"])
        self.assertEqual(errno.ENOBUFS, doc["error"]["system_code"])


class SecondTransmitterTest(FaultTestCase):
    """Only one connection is ever taken in; any later one is refused."""

    def refused(self, port):
        late = self.start("-t", "-s", "-n", 8, "-p", port, "127.0.0.1")
        self.assertEqual(1, late.wait(10), late.stdout)
        self.assertEqual(banner("-t", port).replace("nbuf=2048", "nbuf=8")
                         + "wrex-t: socket\n", late.stdout)
        self.assertEqual("wrex-t: connect: Connection refused\nerrno=111\n", late.stderr)

    def test_second_transmitter_refused_during_and_after_the_run(self):
        for when in ("during the transfer", "in the receiver's final pause"):
            with self.subTest(when):
                receiver, port = self.receiver("-s")
                first = socket.create_connection(("127.0.0.1", port), timeout=10)
                with first:
                    me = first.getsockname()[1]
                    first.sendall(b"x" * 1000)
                    # Read by the receiver, so accepted: the one measured.
                    wait_until(lambda: tcp_state(port, me) == ("01", 0), "first read")
                    if when == "during the transfer":
                        self.refused(port)
                        first.sendall(b"x" * 1000)
                if when != "during the transfer":
                    # The receiver has seen the end of the stream and is
                    # in its one-second pause.
                    wait_until(lambda: (tcp_state(port, me) or ("08", 0)) == ("08", 0),
                               "end of the stream read")
                    time.sleep(0.1)
                    self.assertTrue(receiver.running())
                    self.refused(port)
                self.assertEqual(0, receiver.wait(10), receiver.stderr)
                self.assertEqual("wrex-r: accept from 127.0.0.1\n", receiver.stderr)
                want = 2000 if when == "during the transfer" else 1000
                self.assertEqual(want, read_report(receiver.stdout, "-r").bytes)


class ReceiverIntervalTest(FaultTestCase):

    def test_tcp_receiver_interval_ends_with_the_last_byte(self):
        receiver, port = self.receiver("-s", "-l", BUFLEN)
        began = time.monotonic()
        transmitter = self.transmitter(port)
        self.assertEqual(0, transmitter.wait(10), transmitter.stderr)
        lasted = time.monotonic() - began
        self.assertEqual(0, receiver.wait(10), receiver.stderr)
        sent = read_report(transmitter.stdout, "-t")
        taken = read_report(receiver.stdout, "-r")
        self.assertEqual((NBUF * BUFLEN, NBUF * BUFLEN), (sent.bytes, taken.bytes))
        # Half a megabyte over loopback: the transmitter's report and its
        # one-second pause are no part of what the path carried.
        self.assertLess(taken.real_seconds, 0.5, receiver.stdout)
        self.assertLess(sent.real_seconds, 0.5, transmitter.stdout)
        self.assertGreaterEqual(lasted, 1.0, "the transmitter's pause was dropped")


class StandardDescriptorsTest(FaultTestCase):
    """A closed descriptor 0, 1 or 2 is never taken by a socket, so no
    output goes into the connection and no write to it kills the tool."""

    def test_closed_descriptors_on_either_side(self):
        # (side whose descriptors are closed, the shell's redirections)
        rows = [
            ("-t", "1>&-"),
            ("-t", "0<&- 1>&- 2>&-"),
            ("-r", "1>&-"),
            ("-r", "2>&-"),
            ("-r", "0<&-"),
        ]
        started = []
        for side, closing in rows:
            script = 'exec "$@" %s' % closing
            port = free_port()
            if side == "-r":
                receiver = self.start_shell(script, "-r", "-s", "-p", port)
                wait_for_port(port, proc=receiver)
                transmitter = self.transmitter(port)
            else:
                receiver = self.receiver("-s", port=port)[0]
                transmitter = self.start_shell(script, "-t", "-s", "-p", port, "-n", NBUF,
                                               "-l", BUFLEN, "127.0.0.1")
            started.append((receiver, transmitter))
        for (side, closing), (receiver, transmitter) in zip(rows, started):
            with self.subTest(side=side, closed=closing):
                t_status, r_status = transmitter.wait(15), receiver.wait(15)
                self.assertEqual((0, 0), (t_status, r_status),
                                 transmitter.stderr + receiver.stderr)
                if side == "-t":
                    taken = read_report(receiver.stdout, "-r")
                    self.assertEqual(NBUF * BUFLEN, taken.bytes, "output in the stream")
                    if "2>&-" not in closing:
                        self.assertEqual("", transmitter.stderr)
                else:
                    self.assertEqual(NBUF * BUFLEN, read_report(transmitter.stdout, "-t").bytes)
                    if "1>&-" not in closing:
                        self.assertEqual(NBUF * BUFLEN,
                                         read_report(receiver.stdout, "-r").bytes)
                    if "2>&-" not in closing:
                        self.assertEqual("wrex-r: accept from 127.0.0.1\n", receiver.stderr)


class FullStdoutTest(FaultTestCase):

    def assert_full(self, run, role, before=""):
        self.assertEqual(1, run.wait(15), run.stderr)
        self.assertEqual("", run.stdout)
        self.assertRegex(run.stderr, r"\A%swrex%s: stdout: No space left on device\n"
                                     r"(errno=28\n)?\Z" % (before, role))

    def test_report_that_cannot_be_written_exits_one(self):
        # The JSON document must fail for its own reason, not for that of
        # a socket call made after it.
        for udp, json in ((False, False), (True, False), (False, True), (True, True)):
            with self.subTest(udp=udp, json=json):
                u = ["-u"] if udp else []
                u += ["--json"] if json else []
                port = free_port()
                receiver = self.start_shell('exec "$@" >/dev/full', "-r", "-s", "-p", port,
                                            *u, "-b", 1048576)
                wait_for_port(port, udp="-u" in u, proc=receiver)
                transmitter = self.start_shell('exec "$@" >/dev/full', "-t", "-s", "-p", port,
                                               "-n", NBUF, *u, "127.0.0.1")
                self.assert_full(transmitter, "-t")
                self.assert_full(receiver, "-r",
                                 "" if udp else r"wrex-r: accept from 127\.0\.0\.1\n")


class ClosedPipeTest(FaultTestCase):
    """A closed pipe on standard output or error never kills either side."""

    def test_failure_with_a_closed_stdout_keeps_its_message(self):
        # Nothing listens at the port: the run fails after its banner went
        # into the closed pipe.
        port = free_port()
        shell = self.start_shell('("$@"; echo "status $?" >&2) | true', "-t", "-p", port,
                                 "127.0.0.1")
        self.assertEqual(0, shell.wait(15))
        self.assertEqual("wrex-t: connect: Connection refused\nerrno=111\nstatus 1\n",
                         shell.stderr)

    def test_closed_stderr_is_ignored_and_the_run_goes_on(self):
        for udp in (False, True):
            with self.subTest(udp=udp):
                u = ["-u"] if udp else []
                port = free_port()
                receiver = self.start_shell('("$@" 2>&1 >&3 3>&- | true) 3>&1', "-r", "-s",
                                            "-p", port, *u, "-b", 1048576)
                wait_for_port(port, udp=udp, proc=receiver)
                transmitter = self.transmitter(port, *u)
                self.assertEqual(0, transmitter.wait(20), transmitter.stderr)
                self.assertEqual(0, receiver.wait(15))
                self.assertEqual(NBUF * BUFLEN, read_report(receiver.stdout, "-r").bytes)

    def test_report_into_a_closed_pipe_exits_one(self):
        port = free_port()
        receiver = self.start("-r", "-s", "-p", port)
        wait_for_port(port, proc=receiver)
        shell = self.start_shell('("$@"; echo "status $?" >&2) | true', "-t", "-s", "-p", port,
                                 "-n", NBUF, "127.0.0.1")
        self.assertEqual(0, shell.wait(15))
        self.assertEqual("wrex-t: stdout: Broken pipe\nstatus 1\n", shell.stderr)
        self.assertEqual(0, receiver.wait(15), receiver.stderr)


@unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0,
                     "needs root for a private mount namespace")
class HostNameTest(FaultTestCase):
    """Name lookups in a mount namespace of their own: its /etc/hosts names
    1st.example, and its resolver is 127.0.0.1 alone, so no query can
    leave the machine."""

    def setUp(self):
        super().setUp()
        self.dir = tempfile.TemporaryDirectory(prefix="wrex-names-")
        self.addCleanup(self.dir.cleanup)
        for name, text in (("hosts", "127.0.0.1 localhost\n127.0.0.1 1st.example\n"),
                           ("resolv.conf", "nameserver 127.0.0.1\n"),
                           ("nsswitch.conf", "hosts: files\n")):
            with open(os.path.join(self.dir.name, name), "w") as f:
                f.write(text)

    def in_namespace(self, *args, dns=True):
        """A transmitter whose lookups see only our files; without dns not
        even 127.0.0.1 is asked, so an unknown name is certainly unknown."""
        binds = ["hosts", "resolv.conf"] + ([] if dns else ["nsswitch.conf"])
        script = "".join('mount --bind "%s" /etc/%s && ' % (os.path.join(self.dir.name, b), b)
                         for b in binds) + 'exec "$@"'
        run = Run(["unshare", "-m", "sh", "-c", script, "sh", WREX, "-t"] + [str(a) for a in args])
        self._runs.append(run)
        return run

    def test_digit_leading_name_is_looked_up(self):
        for udp in (False, True):
            with self.subTest(udp=udp):
                u = ["-u"] if udp else []
                receiver, port = self.receiver("-s", *u, "-b", 1048576, udp=udp)
                transmitter = self.in_namespace("-s", "-p", port, "-n", NBUF, *u, "1st.example")
                self.assertEqual(0, transmitter.wait(15), transmitter.stderr)
                self.assertEqual(0, receiver.wait(15), receiver.stderr)
                self.assertTrue(transmitter.stdout.startswith(
                    banner("-t", port, udp=udp, host="1st.example")
                    .replace("nbuf=2048", "nbuf=%d" % NBUF)), transmitter.stdout)
                self.assertEqual("", transmitter.stderr)
                self.assertEqual(NBUF * BUFLEN, read_report(receiver.stdout, "-r").bytes)
                self.assertEqual("" if udp else "wrex-r: accept from 127.0.0.1\n",
                                 receiver.stderr)

    def test_neither_address_nor_name_is_a_bad_hostname(self):
        # (host, options, lookups past the files, the reasons the resolver
        # may give); the errno line shows whatever number the system left.
        unknown = ["Unknown host"]
        temporary = ["Host name lookup failure", "Temporary failure in name resolution"]
        rows = [
            ("999.1.1.1", [], True, unknown),
            ("1.2.3.4.5", [], True, unknown),
            ("999.1.1.1", ["-u"], True, unknown),
            ("no-such-host.example", [], False, unknown),
            ("no-such-host.example", [], True, temporary),  # nothing answers at 127.0.0.1
        ]
        started = [self.in_namespace("-s", "-p", 9, *opts, host, dns=dns)
                   for host, opts, dns, _ in rows]
        for (host, opts, dns, reasons), run in zip(rows, started):
            with self.subTest(host=host, opts=opts, dns=dns):
                self.assertEqual(1, run.wait(30), run.stdout)
                self.assertEqual("", run.stdout)
                self.assertRegex(run.stderr, r"\Awrex-t: bad hostname: (%s)\nerrno=\d+\n\Z"
                                 % "|".join(reasons))


if __name__ == "__main__":
    unittest.main()
