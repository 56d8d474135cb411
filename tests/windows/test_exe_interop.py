"""wrex.exe under wine against the Linux wrex over loopback, both ways.

Each row is one measured run with -s, over IPv4 or IPv6: both sides end
with status 0 and report every byte sent, and the Windows side's banner,
notes, peer line and report lines have their exact formats, with CRLF line
ends.
"""
import re
import socket
import unittest

import winelib
from winelib import START_TIMEOUT, WineTestCase, crlf
from wrexlib import free_port, wait_for_port

BUFLEN = 1024
NBUF = 100
# Room for every datagram of a UDP run even where the kernel caps it at its
# default, so none is dropped while the receiver is slower than the
# transmitter (wine's receives are).
RCVBUF = 1048576
# The receiver's end after the transmitter's: its one-second pause and exit.
END_TIMEOUT = 30.0


def setUpModule():
    winelib.start_prefix()


def tearDownModule():
    winelib.stop_prefix()


def report_pattern(role, eol):
    """The three report lines of a run without -v; bytes, time, calls kept."""
    tag = re.escape("wrex" + role)
    return re.compile(
        r"%(tag)s: (?P<bytes>\d+) bytes in (?P<real>\d+\.\d\d) real seconds = "
        r"\d+\.\d\d KB/sec \+\+\+%(eol)s"
        r"%(tag)s: (?P<calls>\d+) I/O calls, msec/call = \d+\.\d\d, "
        r"calls/sec = \d+\.\d\d%(eol)s"
        r"%(tag)s: \d+\.\duser \d+\.\dsys \d+:\d\dreal \d+%%%(eol)s\Z"
        % { "tag": tag, "eol": eol })


def set_up_lines(role, proto, host):
    """Banner and notes of this test's transmitter or receiver."""
    if role == "-t":
        banner = "wrex-t: buflen=%d, nbuf=%d, align=16384/0, port=%%d  %s  -> %s\n" % (
            BUFLEN, NBUF, proto, host)
        notes = ["socket"] if proto == "udp" else ["socket", "connect"]
    elif proto == "udp":
        banner = ("wrex-r: buflen=%d, nbuf=2048, align=16384/0, port=%%d, "
                  "sockbufsize=%d  udp\n" % (BUFLEN, RCVBUF))
        notes = ["socket", "rcvbuf"]
    else:
        banner = "wrex-r: buflen=%d, nbuf=2048, align=16384/0, port=%%d  tcp\n" % BUFLEN
        notes = ["socket"]
    return banner + "".join("wrex%s: %s\n" % (role, n) for n in notes)


class InteropTest(WineTestCase):
    # (protocol, the side that transmits, the receiver's address)
    rows = [
        ("tcp", "windows", "127.0.0.1"),
        ("tcp", "linux", "127.0.0.1"),
        ("udp", "windows", "127.0.0.1"),
        ("udp", "linux", "127.0.0.1"),
        ("tcp", "windows", "::1"),
        ("tcp", "linux", "::1"),
        ("udp", "windows", "::1"),
        ("udp", "linux", "::1"),
    ]

    def wait_for_receiver(self, port, udp, host, run, timeout=10.0):
        wait_for_port(port, udp=udp, timeout=timeout, proc=run)
        if host == "::1":
            # The IPv6 socket is bound after the IPv4 one.
            wait_for_port(port, udp=udp, timeout=timeout, proc=run, ipv6=True)

    def start_pair(self, udp, windows_transmits, host, *extra):
        """(port, Windows run, Linux run), the receiver waited for; extra
        goes to both sides."""
        u = ["-u"] if udp else []
        r_args = ["-s", "-l", BUFLEN] + (["-u", "-b", RCVBUF] if udp else []) + list(extra)
        t_args = ["-s", "-l", BUFLEN, "-n", NBUF] + u + list(extra)
        port = free_port(ipv6=host == "::1")
        if windows_transmits:
            linux = self.start("-r", "-p", port, *r_args)
            self.wait_for_receiver(port, udp, host, linux)
            windows = self.start_exe("-t", "-p", port, *t_args, host)
        else:
            windows = self.start_exe("-r", "-p", port, *r_args)
            self.wait_for_receiver(port, udp, host, windows, START_TIMEOUT)
            linux = self.start("-t", "-p", port, *t_args, host)
        return port, windows, linux

    def test_measured_runs_agree_both_ways(self):
        for proto, sender, host in self.rows:
            udp = proto == "udp"
            windows_transmits = sender == "windows"
            w_role, l_role = ("-t", "-r") if windows_transmits else ("-r", "-t")
            with self.subTest(proto=proto, transmitter=sender, host=host):
                port, windows, linux = self.start_pair(udp, windows_transmits, host)
                transmitter, receiver = ((windows, linux) if windows_transmits
                                         else (linux, windows))
                self.assertEqual(transmitter.wait(START_TIMEOUT), 0, transmitter.stderr)
                try:
                    # A UDP receiver whose end marker was lost waits on.
                    status = receiver.wait(END_TIMEOUT)
                except AssertionError as e:
                    self.fail("%s\ntransmitter's stdout:\n%s" % (e, transmitter.stdout))
                self.assertEqual(status, 0, receiver.stderr)

                head = crlf(set_up_lines(w_role, proto, host) % port)
                self.assertEqual(windows.stdout[:len(head)], head)
                w_report = report_pattern(w_role, "\r\n").match(windows.stdout, len(head))
                self.assertIsNotNone(w_report, windows.stdout)
                l_head = set_up_lines(l_role, proto, host) % port
                self.assertEqual(linux.stdout[:len(l_head)], l_head)
                l_report = report_pattern(l_role, "\n").match(linux.stdout, len(l_head))
                self.assertIsNotNone(l_report, linux.stdout)

                # Only a TCP receiver names its peer; nothing else is said
                # on standard error.
                peer = "" if udp else "wrex-r: accept from %s\n" % host
                self.assertEqual(windows.stderr, "" if windows_transmits else crlf(peer))
                self.assertEqual(linux.stderr, peer if windows_transmits else "")

                for report in (w_report, l_report):
                    self.assertEqual(int(report["bytes"]), NBUF * BUFLEN)
                t_report, r_report = ((w_report, l_report) if windows_transmits
                                      else (l_report, w_report))
                # UDP: the data, two markers and the four extra end markers.
                self.assertEqual(int(t_report["calls"]), NBUF + (6 if udp else 0))
                if not udp:
                    # The transmitter ends its stream right after its
                    # interval, so the receiver's ends with the last byte,
                    # not with the transmitter's one-second pause.
                    self.assertLess(float(r_report["real"]), 0.9)

    def test_exchanged_figures_are_the_receivers_both_ways(self):
        for proto, sender, host in self.rows[:4]:
            udp = proto == "udp"
            windows_transmits = sender == "windows"
            with self.subTest(proto=proto, transmitter=sender):
                _, windows, linux = self.start_pair(udp, windows_transmits, host,
                                                    "--exchange")
                transmitter, receiver = ((windows, linux) if windows_transmits
                                         else (linux, windows))
                self.assertEqual(transmitter.wait(START_TIMEOUT), 0, transmitter.stderr)
                self.assertEqual(receiver.wait(END_TIMEOUT), 0, receiver.stderr)
                told = transmitter.stdout.replace("\r\n", "\n").splitlines()[-3:]
                own = receiver.stdout.replace("\r\n", "\n").splitlines()[-3:]
                self.assertEqual([l.replace("wrex-r:", "wrex-t: receiver:") for l in own],
                                 told, transmitter.stdout)
                self.assertIn(" %d bytes in " % (NBUF * BUFLEN), told[0])


class ConnectTimeoutTest(WineTestCase):
    def test_a_bounded_connect_leaves_the_transfer_as_it_was(self):
        # The socket is blocking again once connected: writes that find the
        # send buffer full wait, as without the bound.
        port = free_port()
        linux = self.start("-r", "-s", "-p", port)
        wait_for_port(port, proc=linux)
        windows = self.start_exe("-t", "-s", "-p", port, "-l", "65536", "-n",
                                 "256", "--connect-timeout", "20", "127.0.0.1")
        self.assertEqual((0, ""), (windows.wait(START_TIMEOUT), windows.stderr))
        self.assertEqual(0, linux.wait(END_TIMEOUT), linux.stderr)
        self.assertIn("wrex-r: 16777216 bytes in ", linux.stdout)

class RestartTest(WineTestCase):
    def test_a_receiver_starts_again_on_the_port_after_reverse(self):
        # The listening sender closes first, so its port is in TIME_WAIT;
        # Windows lets a listener bind it by default (wine is no proof of
        # Windows here, only of the tool's own part).
        port = free_port()
        sender = self.start_exe("-r", "-s", "-p", port, "--reverse", "-n", NBUF,
                                "-l", BUFLEN)
        wait_for_port(port, proc=sender, timeout=START_TIMEOUT)
        linux = self.start("-t", "-s", "-p", port, "--reverse", "-l", BUFLEN,
                           "127.0.0.1")
        self.assertEqual(0, linux.wait(START_TIMEOUT), linux.stderr)
        self.assertEqual(0, sender.wait(END_TIMEOUT), sender.stderr)
        receiver = self.start_exe("-r", "-s", "-p", port, "-l", BUFLEN)
        wait_for_port(port, proc=receiver, timeout=START_TIMEOUT)
        linux = self.start("-t", "-s", "-p", port, "-n", NBUF, "-l", BUFLEN,
                           "127.0.0.1")
        self.assertEqual(0, linux.wait(START_TIMEOUT), linux.stderr)
        self.assertEqual(0, receiver.wait(END_TIMEOUT), receiver.stderr)
        self.assertIn("wrex-r: %d bytes in " % (NBUF * BUFLEN), receiver.stdout)


class ParallelTest(WineTestCase):
    def test_two_streams_both_ways(self):
        # Each stream on a thread of its own on either side; every stream
        # and the sum exact on both.
        stream = re.compile(r"wrex-[rt]: \[(\d|sum)\] (\d+) bytes in ")
        want = {"1": NBUF * BUFLEN, "2": NBUF * BUFLEN, "sum": 2 * NBUF * BUFLEN}
        for windows_transmits in (True, False):
            with self.subTest(windows_transmits=windows_transmits):
                port = free_port()
                args = ["-s", "-p", port, "-l", BUFLEN, "--parallel", 2]
                if windows_transmits:
                    receiver = self.start("-r", *args)
                    wait_for_port(port, proc=receiver)
                    sender = self.start_exe("-t", *args, "-n", NBUF, "127.0.0.1")
                else:
                    receiver = self.start_exe("-r", *args)
                    wait_for_port(port, proc=receiver, timeout=START_TIMEOUT)
                    sender = self.start("-t", *args, "-n", NBUF, "127.0.0.1")
                self.assertEqual(0, sender.wait(START_TIMEOUT), sender.stderr)
                self.assertEqual(0, receiver.wait(END_TIMEOUT), receiver.stderr)
                for run in (sender, receiver):
                    got = dict(stream.findall(run.stdout))
                    self.assertEqual(want, {k: int(v) for k, v in got.items()},
                                     run.stdout)

    def test_as_many_udp_streams_as_the_option_allows(self):
        # Each UDP stream takes two sockets on the receiver, IPv4 and IPv6,
        # and the layer's table of sockets grows to hold every one.
        port = free_port(socket.SOCK_DGRAM, count=128)
        args = ["-s", "-u", "-p", port, "-l", BUFLEN, "--parallel", 128]
        receiver = self.start_exe("-r", *args)
        wait_for_port(port + 127, udp=True, proc=receiver, timeout=START_TIMEOUT)
        sender = self.start("-t", *args, "-n", 10, "127.0.0.1")
        self.assertEqual(0, sender.wait(START_TIMEOUT), sender.stderr)
        self.assertEqual(0, receiver.wait(END_TIMEOUT), receiver.stderr)
        self.assertIn("wrex-r: [sum] %d bytes in " % (128 * 10 * BUFLEN),
                      receiver.stdout)

    def test_reverse_udp_handshake_both_ways(self):
        # The cookie handshake with BCryptGenRandom and a peek on the
        # Windows side, one stream and two, the listener either side; the
        # streams' hellos re-sent in turn until all are answered. Paced,
        # into room, so nothing is lost.
        stream = re.compile(r"wrex-[rt]: \[(\d|sum)\] (\d+) bytes in ")
        for windows_listens in (True, False):
            for streams in (1, 2):
                with self.subTest(windows_listens=windows_listens, streams=streams):
                    port = free_port(socket.SOCK_DGRAM, count=2)
                    many = ["--parallel", streams] if streams > 1 else []
                    common = ["-u", "-s", "--reverse", "-p", port, "-l", BUFLEN] + many
                    listening = ["-n", NBUF, "--rate", "20M"]
                    connecting = ["-b", RCVBUF, "127.0.0.1"]
                    if windows_listens:
                        listener = self.start_exe("-r", *common, *listening)
                        wait_for_port(port + streams - 1, udp=True, proc=listener,
                                      timeout=START_TIMEOUT)
                        connector = self.start("-t", *common, *connecting)
                    else:
                        listener = self.start("-r", *common, *listening)
                        wait_for_port(port + streams - 1, udp=True, proc=listener)
                        connector = self.start_exe("-t", *common, *connecting)
                    self.assertEqual(0, connector.wait(START_TIMEOUT), connector.stderr)
                    self.assertEqual(0, listener.wait(END_TIMEOUT), listener.stderr)
                    if streams == 1:
                        self.assertIn("wrex-t: %d bytes in " % (NBUF * BUFLEN),
                                      connector.stdout)
                    else:
                        got = {k: int(v) for k, v in stream.findall(connector.stdout)}
                        self.assertEqual({"1": NBUF * BUFLEN, "2": NBUF * BUFLEN,
                                          "sum": 2 * NBUF * BUFLEN}, got)

    def test_reverse_udp_connector_that_starts_first(self):
        # wrex.exe's hellos find no port bound (Windows reports each as a
        # failed receive); it re-sends every stream's until the Linux
        # listener, started after it, answers all.
        port = free_port(socket.SOCK_DGRAM, count=3)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as early:
            early.bind(("127.0.0.1", port + 1))
            early.settimeout(START_TIMEOUT)
            connector = self.start_exe("-t", "-u", "-s", "--reverse", "-p", port,
                                       "--parallel", 3, "-b", RCVBUF, "127.0.0.1")
            self.assertEqual(b"wrx2", early.recv(64)[:4])
        listener = self.start("-r", "-u", "-s", "--reverse", "-p", port, "--parallel", 3,
                              "-n", NBUF, "-l", BUFLEN, "--rate", "20M")
        self.assertEqual(0, connector.wait(START_TIMEOUT), connector.stderr)
        self.assertEqual(0, listener.wait(END_TIMEOUT), listener.stderr)
        self.assertIn("wrex-t: [sum] %d bytes in " % (3 * NBUF * BUFLEN), connector.stdout)


if __name__ == "__main__":
    unittest.main()
