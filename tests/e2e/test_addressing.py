"""Where a side listens and sends from, and what its packets carry: --bind,
--cport, --ipv4, --ipv6, bracketed literals, --congestion, --mss, --tos and
--dscp as the system sees them (ss, the TOS byte of received datagrams),
as the document reports them, and their refusals."""
import json
import socket
import subprocess
import time
import unittest

from test_command_line import USAGE
from wrexlib import WrexTestCase, free_port, wait_for_port


def bad(option, value, why=""):
    return 'wrex: %s: bad value "%s"%s\n' % (option, value, why)


# (arguments, the refusal's one line); each is followed by the usage message.
REFUSALS = [
    (["-t", "--tos", "256", "h"], bad("--tos", "256")),
    (["-t", "--tos", "0x", "h"], bad("--tos", "0x")),
    (["-t", "--tos", "09", "h"], bad("--tos", "09")),
    (["-t", "--tos", "0400", "h"], bad("--tos", "0400")),
    (["-t", "--tos", "-1", "h"], bad("--tos", "-1")),
    (["-t", "--dscp", "af44", "h"], bad("--dscp", "af44")),
    (["-t", "--dscp", "64", "h"], bad("--dscp", "64")),
    (["-t", "--tos", "8", "--dscp", "ef", "h"], "wrex: --tos cannot go with --dscp\n"),
    (["-t", "--mss", "0", "h"], bad("--mss", "0")),
    (["-t", "-u", "--mss", "1000", "h"], "wrex: --mss works only on TCP (no -u)\n"),
    (["-u", "--congestion", "reno"], "wrex: --congestion works only on TCP (no -u)\n"),
    (["-t", "--congestion", "nosuch", "h"],
     bad("--congestion", "nosuch", ": No such file or directory")),
    (["-t", "--congestion", "a" * 16, "h"], bad("--congestion", "a" * 16)),
    (["--cport", "6000"], "wrex: --cport works only on a transmitter (-t)\n"),
    (["-t", "--cport", "0", "h"], bad("--cport", "0")),
    (["-t", "--cport", "65535", "--parallel", "2", "h"],
     bad("--cport", "65535", ": --parallel takes ports past 65535")),
    (["-t", "--ipv4", "--ipv6", "h"], "wrex: --ipv4 cannot go with --ipv6\n"),
    (["-t", "--bind=", "h"], bad("--bind", "")),
    (["-t", "--ipv6=1", "h"], "wrex: --ipv6 takes no value\n"),
]


def ss_lines(*filter_args):
    """ss's TCP lines with their info and TOS, joined per socket."""
    out = subprocess.run(["ss", "-tinH", "--tos", "state", "established"] + list(filter_args),
                         capture_output=True, text=True, timeout=10).stdout
    sockets = []
    for line in out.splitlines():
        if line[:1].isspace() and sockets:
            sockets[-1] += " " + line.strip()
        elif line.strip():
            sockets.append(line.strip())
    return sockets


def wait_for_ss(port_filter, timeout=10.0):
    """The one established socket the filter names, as ss shows it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = ss_lines(port_filter)
        if found:
            return found[0]
        time.sleep(0.02)
    raise AssertionError("no established socket for %s" % port_filter)


class RefusalTest(WrexTestCase):
    def test_each_bad_use_is_one_line_and_the_usage_exit(self):
        runs = [(args, line, self.start(*args)) for args, line in REFUSALS]
        for args, line, run in runs:
            with self.subTest(args=args):
                self.assertEqual((1, "", line + USAGE), (run.wait(10), run.stdout, run.stderr))


class KnobsSeenBySystemTest(WrexTestCase):
    # (options, what ss shows of the socket that set them); ss prints the
    # mark as tos for IPv4 and tclass for IPv6, and the advertised segment
    # size as advmss.
    ROWS = [
        (["--congestion", "reno"], r"\breno\b"),
        # The segment's options (timestamps: 12 bytes) come out of it.
        (["--mss", "1000"], r"\badvmss:(1000|988)\b"),
        (["--dscp", "ef"], r"\btos:0xb8\b"),
        (["--tos", "0x28"], r"\btos:0x28\b"),
    ]

    def test_transmitter_socket_carries_its_options(self):
        # A listener that never reads holds the connection open while ss
        # looks at the transmitter's end of it.
        for options, seen in self.ROWS:
            with self.subTest(options=options), socket.socket() as listener:
                listener.bind(("127.0.0.1", 0))
                listener.listen(1)
                port = listener.getsockname()[1]
                self.start("-t", "-s", "-n", "-1", "-p", port, *options, "127.0.0.1")
                listener.settimeout(10)
                connection, _ = listener.accept()
                with connection:
                    self.assertRegex(wait_for_ss("dport = :%d" % port), seen)

    def test_receiver_socket_carries_its_options(self):
        for options, seen in self.ROWS:
            with self.subTest(options=options):
                port = free_port()
                self.start("-r", "-s", "-p", port, *options)
                wait_for_port(port)
                with socket.create_connection(("127.0.0.1", port), timeout=10):
                    self.assertRegex(wait_for_ss("sport = :%d" % port), seen)

    def test_ipv6_mark_is_the_traffic_class(self):
        with socket.socket(socket.AF_INET6) as listener:
            listener.bind(("::1", 0))
            listener.listen(1)
            port = listener.getsockname()[1]
            self.start("-t", "-s", "-n", "-1", "-p", port, "--dscp", "af11", "::1")
            listener.settimeout(10)
            connection, _ = listener.accept()
            with connection:
                # By address too: the kernel's port for the listener may be
                # another test's IPv4 client port at once.
                self.assertRegex(wait_for_ss("dst [::1]:%d" % port), r"\btclass:0x28\b")


class UdpMarkTest(WrexTestCase):
    def test_datagrams_carry_the_mark(self):
        # The byte as it arrived in each datagram's IP header, from the
        # receiving socket's ancillary data.
        rows = [("127.0.0.1", ["--tos", "040"], 0x20),
                ("127.0.0.1", ["--dscp", "cs5"], 0xa0),
                ("::1", ["--dscp", "46"], 0xb8)]
        started = []
        for host, options, _ in rows:
            if ":" in host:
                sink = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
                sink.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVTCLASS, 1)
                kind = (socket.IPPROTO_IPV6, socket.IPV6_TCLASS)
            else:
                sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                sink.setsockopt(socket.IPPROTO_IP, socket.IP_RECVTOS, 1)
                kind = (socket.IPPROTO_IP, socket.IP_TOS)
            self.addCleanup(sink.close)
            sink.bind((host, 0))
            sink.settimeout(10)
            run = self.start("-t", "-u", "-s", "-n", "3", "-l", "100",
                             "-p", sink.getsockname()[1], *options, host)
            started.append((sink, kind, run))
        for (host, options, byte), (sink, kind, run) in zip(rows, started):
            with self.subTest(host=host, options=options):
                marks = []
                for _ in range(3):
                    _, ancillary, _, _ = sink.recvmsg(2048, socket.CMSG_SPACE(4))
                    marks += [data[0] for level, name, data in ancillary
                              if (level, name) == kind]
                self.assertEqual([byte] * 3, marks)
                self.assertEqual(0, run.wait(10), run.stderr)


class DocumentTest(WrexTestCase):
    def start_pair(self, r_args, t_args, host="127.0.0.1", udp=False):
        """A short run with --json on both sides, started: (receiver,
        transmitter)."""
        port = free_port(ipv6=":" in host)
        proto = ["-u"] if udp else []
        receiver = self.start("-r", "-s", "--json", "-p", port, *proto, *r_args)
        wait_for_port(port, udp=udp, ipv6=":" in host, proc=receiver)
        transmitter = self.start("-t", "-s", "--json", "-n", "10", "-l", "1000",
                                 "-p", port, *proto, *t_args, host)
        return receiver, transmitter

    def documents(self, pair):
        """The receiver's and the transmitter's documents once both ended."""
        receiver, transmitter = pair
        self.assertEqual(0, transmitter.wait(15), transmitter.stderr)
        self.assertEqual(0, receiver.wait(15), receiver.stderr)
        return json.loads(receiver.stdout), json.loads(transmitter.stdout)

    def run_pair(self, r_args, t_args, host="127.0.0.1", udp=False):
        return self.documents(self.start_pair(r_args, t_args, host, udp))

    def test_document_reports_what_the_system_read_back(self):
        # Each side reports its own knobs; the side without them the system's
        # default and no mark. Over TCP Linux keeps the ECN bits its own, so
        # --tos 0x2b is in effect as 0x28.
        rows = [
            ([], ["--congestion", "reno", "--mss", "1000", "--tos", "0x2b"], False,
             {"congestion": "reno", "mss_requested": 1000, "tos_requested": 0x2b,
              "tos": 0x28}, {"tos_requested": None, "tos": None}),
            (["--congestion", "reno", "--dscp", "af41"], [], False,
             {"tos": None, "mss_requested": None},
             {"congestion": "reno", "tos_requested": 136, "tos": 136}),
            (["--tos", "7"], ["--tos", "7"], True,
             {"tos": 7, "congestion": None, "mss": None}, {"tos": 7, "congestion": None}),
        ]
        pairs = [self.start_pair(r_args, t_args, udp=udp) for r_args, t_args, udp, _, _ in rows]
        for (r_args, t_args, udp, t_want, r_want), pair in zip(rows, pairs):
            with self.subTest(r_args=r_args, t_args=t_args, udp=udp):
                r_doc, t_doc = self.documents(pair)
                for doc, want in ((t_doc, t_want), (r_doc, r_want)):
                    self.assertEqual(want, {k: doc["settings"][k] for k in want})
                if not udp:
                    self.assertLessEqual(t_doc["settings"]["mss"], 1000 if t_args else 65535)
                    self.assertGreater(t_doc["settings"]["mss"], 0)

    def test_served_test_reports_its_knobs(self):
        # A server accepts each test itself, not through the one-shot set-up.
        r_doc, _ = self.run_pair(["--serve=1", "--congestion", "reno", "--dscp", "af11"], [])
        self.assertEqual(("reno", 40), (r_doc["settings"]["congestion"],
                                        r_doc["settings"]["tos"]))

    def test_addresses_and_family_are_reported(self):
        port_from = free_port()
        r_doc, t_doc = self.run_pair(["--bind", "127.0.0.2", "--ipv4"],
                                     ["--bind", "127.0.0.3", "--cport", port_from],
                                     host="127.0.0.2")
        self.assertEqual({"address": "127.0.0.3", "port": port_from}, r_doc["peer"])
        self.assertEqual(("127.0.0.2", None, "ipv4"),
                         (r_doc["settings"]["bind"], r_doc["settings"]["cport"],
                          r_doc["settings"]["family"]))
        self.assertEqual(("127.0.0.3", port_from, None),
                         (t_doc["settings"]["bind"], t_doc["settings"]["cport"],
                          t_doc["settings"]["family"]))

    def test_error_names_the_system_error(self):
        port = free_port()
        run = self.start("-t", "-s", "--json", "-p", port, "127.0.0.1")
        self.assertEqual(1, run.wait(10))
        error = json.loads(run.stdout)["error"]
        self.assertEqual(("connect", 111, "ECONNREFUSED"),
                         (error["label"], error["system_code"], error["system_name"]))


def listening(port):
    """The local addresses that listen at port, from ss."""
    out = subprocess.run(["ss", "-tlnH", "sport = :%d" % port],
                         capture_output=True, text=True, timeout=10).stdout
    return sorted(line.split()[3].rsplit(":", 1)[0] for line in out.splitlines() if line)


class ListenerTest(WrexTestCase):
    def test_receiver_listens_where_it_is_told(self):
        rows = [([], ["0.0.0.0", "[::]"]),
                (["--ipv4"], ["0.0.0.0"]),
                (["--ipv6"], ["[::]"]),
                (["--bind", "127.0.0.2"], ["127.0.0.2"]),
                (["--bind", "[::1]"], ["[::1]"]),
                (["--bind", "::1", "--serve=1"], ["[::1]"])]
        for options, want in rows:
            with self.subTest(options=options):
                port = free_port(ipv6=True)
                run = self.start("-r", "-s", "-p", port, *options)
                wait_for_port(port, ipv6=":" in " ".join(options + want), proc=run)
                deadline = time.monotonic() + 5
                while listening(port) != sorted(want) and time.monotonic() < deadline:
                    time.sleep(0.02)  # the IPv6 listener comes beside the first
                self.assertEqual(sorted(want), listening(port))
                run.kill()

    def test_receiver_bound_elsewhere_refuses_the_transmitter(self):
        port = free_port()
        receiver, _ = self.receiver("-s", "--bind", "127.0.0.2", port=port)
        status, out, err = self.wrex("-t", "-s", "-n", "4", "-p", port, "127.0.0.1")
        self.assertEqual((1, "wrex-t: connect: Connection refused\nerrno=111\n"),
                         (status, err))
        self.assertTrue(receiver.running())

    def test_family_keeps_names_and_literals_to_itself(self):
        # A name with both families goes IPv4 unless --ipv6; a literal of the
        # other family is no address of the one asked for.
        wrap = self.own_hosts("127.0.0.1 both\n::1 both\n")
        rows = [([], "both", "127.0.0.1"), (["--ipv6"], "both", "::1"),
                (["--ipv4"], "both", "127.0.0.1"), ([], "[::1]", "::1"),
                (["--ipv6"], "[::ffff:127.0.0.1]", None),
                (["--ipv4"], "::1", None), (["--ipv6"], "127.0.0.1", None)]
        started = []
        for options, host, reached in rows:
            port = free_port(ipv6=True)
            receiver = None
            if reached is not None:
                receiver = self.start("-r", "-s", "-p", port)
                wait_for_port(port, ipv6=True, proc=receiver)
            run = self.start("-t", "-s", "-n", "4", "--json", "-p", port, *options, host,
                             wrap=wrap)
            started.append((receiver, run))
        for (options, host, reached), (receiver, run) in zip(rows, started):
            with self.subTest(options=options, host=host):
                status = run.wait(10)
                doc = json.loads(run.stdout)
                if reached is None:
                    self.assertEqual((1, "bad hostname"), (status, doc["error"]["label"]))
                else:
                    self.assertEqual((0, reached), (status, doc["settings"]["address"]),
                                     run.stderr)
                    self.assertEqual(0, receiver.wait(10))


def two_free_ports():
    """A port free for TCP and UDP on loopback, and the one after it."""
    return free_port(count=2)


class SourceTest(WrexTestCase):
    def test_cport_sets_each_stream_source_port(self):
        rows = [("tcp", [], two_free_ports()), ("udp", ["-u"], two_free_ports())]
        started = []
        for name, proto, source in rows:
            port = free_port(count=2)
            receiver = self.start("-r", "-s", "--json", "-p", port, "--parallel", "2", *proto)
            wait_for_port(port, udp=bool(proto), proc=receiver)
            if proto:
                wait_for_port(port + 1, udp=True, proc=receiver)
            transmitter = self.start("-t", "-s", "-n", "4", "-p", port, "--parallel", "2",
                                     "--cport", source, *proto, "127.0.0.1")
            started.append((receiver, transmitter))
        for (name, proto, first), (receiver, transmitter) in zip(rows, started):
            with self.subTest(proto=name):
                self.assertEqual(0, transmitter.wait(15), transmitter.stderr)
                self.assertEqual(0, receiver.wait(15), receiver.stderr)
                doc = json.loads(receiver.stdout)
                self.assertEqual([first, first + 1],
                                 sorted(s["peer"]["port"] for s in doc["streams"]))

    def test_cport_again_at_once_and_in_use(self):
        # The transmitter closes first, so its port is in TIME_WAIT when the
        # same test runs again; a port another socket holds is a clear line.
        source = free_port()
        for _ in range(2):
            receiver, port = self.receiver("-s")
            status, _, err = self.wrex("-t", "-s", "-n", "4", "--cport", source, "-p", port,
                                       "127.0.0.1")
            self.assertEqual((0, ""), (status, err))
            self.assertEqual(0, receiver.wait(10))
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen(1)
            status, _, err = self.wrex("-t", "-s", "-n", "4",
                                       "--cport", holder.getsockname()[1],
                                       "-p", free_port(), "127.0.0.1")
        self.assertEqual((1, "wrex-t: --cport: Address already in use\nerrno=98\n"),
                         (status, err))


if __name__ == "__main__":
    unittest.main()
