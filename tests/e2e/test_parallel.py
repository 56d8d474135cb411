"""--parallel over loopback: several TCP or UDP streams of one test, each
counted exactly on both sides, their sum, a stream that fails while the others
report, a listener that gets fewer streams than asked, and interrupts."""
import json
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

from wrexlib import WrexTestCase, bytes_read, free_port, read_report, wait_for_port, wait_until

MARKER = b' !"#'

BLOCK = re.compile(r"wrex(-[rt]): \[(\d+|sum)\] (\d+) bytes in (\d+\.\d\d) real seconds")


def blocks(stdout):
    """{"1": bytes, ..., "sum": bytes} from the report blocks' first lines."""
    found = {}
    for line in stdout.splitlines():
        m = BLOCK.match(line)
        if m:
            found[m.group(2)] = int(m.group(3))
    return found


def free_ports(count, ipv6):
    """A first port whose count ports from it are all free: the UDP
    streams take one each."""
    return free_port(ipv6=ipv6, count=count)


def read_all(conn, into):
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return
        into.append(len(chunk))


class ParallelTest(WrexTestCase):
    def test_each_stream_exact_on_both_sides(self):
        for udp in (False, True):
            for host in ("127.0.0.1", "::1"):
                for reverse in ([], ["--reverse"]):
                    with self.subTest(udp=udp, host=host, reverse=reverse):
                        self.check_four_streams(udp, host, reverse)

    def check_four_streams(self, udp, host, reverse):
        # UDP paced and shorter, so loopback loses none; -n and --rate go
        # to the side that sends.
        buflen = 1000 if udp else 8192
        sending = ["-n", 256] + (["--rate", "20M"] if udp else [])
        common = ["-s", "--parallel", 4, "-l", buflen] + (["-u"] if udp else [])
        ipv6 = ":" in host
        port = free_ports(4, ipv6) if udp else free_port(ipv6=ipv6)
        listener = self.start("-r", "-p", port, *common, *reverse,
                              *(sending if reverse else []))
        for p in range(port, port + (4 if udp else 1)):
            wait_for_port(p, udp=udp, proc=listener, ipv6=ipv6)
        status, out, err = self.wrex("-t", "-p", port, *common, *reverse,
                                     *([] if reverse else sending), host)
        self.assertEqual((0, 0), (status, listener.wait(30)), err + listener.stderr)
        want = {str(i): 256 * buflen for i in range(1, 5)}
        want["sum"] = 4 * 256 * buflen
        self.assertEqual(want, blocks(out), out)
        self.assertEqual(want, blocks(listener.stdout), listener.stdout)
        if udp:
            self.assertEqual("", listener.stderr)
        else:
            self.assertEqual(4, listener.stderr.count("wrex-r: accept from %s\n" % host))
        # The sum block closes the report.
        self.assertEqual(want["sum"], self.sum_report(out, "-t").bytes)

    def sum_report(self, stdout, role):
        return read_report(stdout.replace("wrex%s: [sum] " % role, "wrex%s: " % role), role)

    def test_time_interval_and_json(self):
        listener, port = self.receiver("-s", "--parallel", 3, "--interval", "0.5")
        status, out, err = self.wrex("-t", "-p", port, "-s", "--parallel", 3, "--time", 1,
                                     "--interval", "0.5", "--json", "127.0.0.1")
        self.assertEqual((0, 0), (status, listener.wait(30)), err + listener.stderr)
        doc = json.loads(out)
        self.assertEqual((3, False), (doc["settings"]["parallel"], doc["settings"]["reverse"]))
        streams = doc["streams"]
        self.assertEqual([1, 2, 3], [s["stream"] for s in streams])
        self.assertEqual(sum(s["report"]["bytes"] for s in streams), doc["report"]["bytes"])
        for s in streams:
            self.assertIsNone(s["error"])
            self.assertEqual(2, len(s["intervals"]))
            self.assertEqual(s["report"]["bytes"], sum(i["bytes"] for i in s["intervals"]))
        self.assertEqual(doc["report"]["bytes"], sum(i["bytes"] for i in doc["intervals"]))
        self.assertGreaterEqual(doc["report"]["real_seconds"], 0.99)
        # The receiver's text: its streams' and its sum's interval lines.
        got = blocks(listener.stdout)
        self.assertEqual(doc["report"]["bytes"], got["sum"])
        for s in streams:
            self.assertEqual(s["report"]["bytes"], got[str(s["stream"])])
        for label in ("[1]", "[2]", "[3]", "[sum]"):
            lines = re.findall(r"wrex-r: %s \d+\.\d\d-\d+\.\d\d sec" % re.escape(label),
                               listener.stdout)
            self.assertEqual(2, len(lines), listener.stdout)

    def test_a_stream_reset_fails_the_test_and_the_others_report(self):
        port = free_port()
        with socket.socket() as server:
            server.bind(("127.0.0.1", port))
            server.listen(4)
            transmitter = self.start("-t", "-p", port, "-s", "--parallel", 2, "-n", 2000,
                                     "127.0.0.1")
            server.settimeout(10)
            first, _ = server.accept()
            second, _ = server.accept()
            with first, second:
                read = []
                reader = threading.Thread(target=read_all, args=(second, read))
                reader.start()
                first.recv(8192)
                first.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
                first.close()
                reader.join(20)
            self.assertEqual(1, transmitter.wait(20))
        self.assertRegex(transmitter.stderr,
                         r"^wrex-t: \[1\] IO: (Connection reset by peer|Broken pipe)\n"
                         r"errno=(104|32)\n$")
        got = blocks(transmitter.stdout)
        self.assertEqual(2000 * 8192, got["2"])
        self.assertNotIn("1", got)
        self.assertEqual(2000 * 8192, sum(read))
        self.assertGreaterEqual(got["sum"], 2000 * 8192)

    def test_listener_drops_strangers_and_goes_on_with_fewer(self):
        listener, port = self.receiver("-s", "--parallel", 3)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as one:
            one.sendall(b"x" * 1000)
            with socket.socket() as stranger:
                stranger.bind(("127.0.0.2", 0))
                stranger.connect(("127.0.0.1", port))
                with socket.create_connection(("127.0.0.1", port), timeout=10) as two:
                    two.sendall(b"y" * 500)
                    started = time.monotonic()
                    two.shutdown(socket.SHUT_WR)
                    one.shutdown(socket.SHUT_WR)
                    # It reports what came, and fails: not the test asked for.
                    self.assertEqual(1, listener.wait(15))
                    self.assertLess(time.monotonic() - started, 10)
                # The stranger was closed, never counted.
                stranger.settimeout(5)
                self.assertEqual(b"", stranger.recv(1))
        self.assertEqual({"1": 1000, "2": 500, "sum": 1500}, blocks(listener.stdout))
        self.assertEqual("wrex-r: accept from 127.0.0.1\n" * 2 + "wrex-r: 2 of 3 streams came\n",
                         listener.stderr)

    def test_more_streams_than_asked_fail_both_sides(self):
        listener, port = self.receiver("-s", "--parallel", 2)
        status, _, err = self.wrex("-t", "-p", port, "-s", "--parallel", 4, "-n", 10,
                                   "127.0.0.1")
        self.assertEqual((1, 1), (status, listener.wait(15)), err + listener.stderr)
        # Its streams may also have been reset as the transmitter ended.
        self.assertTrue(listener.stderr.startswith(
            "wrex-r: accept from 127.0.0.1\n" * 2 + "wrex-r: more than 2 streams came: "
            "give the same --parallel on both sides\n"), listener.stderr)
        self.assertIn("sum", blocks(listener.stdout))

    def test_interrupt_ends_every_stream_and_each_reports(self):
        listener, port = self.receiver("-s", "--parallel", 3)
        transmitter = self.start("-t", "-p", port, "-s", "--parallel", 3, "--time", 20,
                                 "127.0.0.1")

        def each_stream_read():
            read = bytes_read(listener.proc.pid, port)
            return len(read) == 3 and all(read)
        wait_until(each_stream_read, 10, what="data read from each stream")
        listener.signal(signal.SIGINT)
        self.assertEqual(1, listener.wait(10))
        self.assertEqual(1, transmitter.wait(15))
        got = blocks(listener.stdout)
        self.assertEqual(["1", "2", "3", "sum"], sorted(got))
        self.assertEqual(sum(got[k] for k in "123"), got["sum"])
        self.assertTrue(all(got[k] > 0 for k in "123"), got)
        self.assertEqual("wrex-r: interrupted\n", listener.stderr.splitlines(True)[-1])

    def test_interrupt_wakes_streams_that_got_nothing(self):
        listener, port = self.receiver("-s", "--parallel", 2)
        with socket.create_connection(("127.0.0.1", port), timeout=10), \
                socket.create_connection(("127.0.0.1", port), timeout=10):
            wait_accepted(port)
            listener.signal(signal.SIGINT)
            self.assertEqual(1, listener.wait(10))
        self.assertEqual({"1": 0, "2": 0, "sum": 0}, blocks(listener.stdout))
        self.assertEqual("wrex-r: interrupted\n", listener.stderr.splitlines(True)[-1])

    def test_sum_spans_the_streams_and_keeps_no_stream_counts(self):
        # Crafted UDP streams whose intervals overlap: 1 opens first, 2
        # ends last. The sum runs from 1's start to 2's end, longer than
        # either; --seq counts are each stream's own.
        port = free_ports(2, False)
        listener = self.start("-r", "-u", "-s", "-p", port, "--parallel", 2, "--seq",
                              "--json")
        for p in (port, port + 1):
            wait_for_port(p, udp=True, proc=listener)
        step = 0.2
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            def send(stream, datagram):
                s.sendto(datagram, ("127.0.0.1", port + stream - 1))
            numbered = b"\xe7\xa9\x01\x00" + bytes(16) + b"x" * 80
            send(1, MARKER)
            send(1, numbered)
            time.sleep(step)  # the spans themselves: not a wait for a state
            send(2, MARKER)
            send(2, numbered)
            time.sleep(step)
            send(1, MARKER)
            time.sleep(step)
            send(2, MARKER)
        self.assertEqual(0, listener.wait(15), listener.stderr)
        doc = json.loads(listener.stdout)
        one, two = (st["report"]["real_seconds"] for st in doc["streams"])
        whole = doc["report"]["real_seconds"]
        self.assertGreater(whole, max(one, two) + step / 2, (one, two, whole))
        self.assertLess(whole, one + two, (one, two, whole))
        for st in doc["streams"]:
            self.assertEqual(1, st["report"]["datagrams"]["received"])
        self.assertEqual(0, doc["report"]["datagrams"]["received"])

    def test_detail_and_exchange_lines_of_each_stream_and_the_sum(self):
        listener, port = self.receiver("-s", "--parallel", 2, "--exchange")
        status, out, err = self.wrex("-t", "-p", port, "-s", "--parallel", 2, "-n", 50,
                                     "--detail", "--exchange", "127.0.0.1")
        self.assertEqual((0, 0), (status, listener.wait(30)), err + listener.stderr)
        for label in ("[1]", "[2]"):
            self.assertRegex(out, r"wrex-t: %s \d+ retransmits, rtt " % re.escape(label))
        receiver = {m.group(1): int(m.group(2)) for m in re.finditer(
            r"wrex-t: receiver: \[(\d|sum)\] (\d+) bytes in", out)}
        self.assertEqual({"1": 50 * 8192, "2": 50 * 8192, "sum": 100 * 8192}, receiver)
        self.assertEqual(receiver, blocks(listener.stdout))

    def test_reverse_datagram_streams_meet_a_listener_that_binds_late(self):
        # The connector starts first: its first hellos find no port bound.
        # It must re-send every stream's, not only the first one's.
        port = free_ports(3, False)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as early:
            early.bind(("127.0.0.1", port + 1))
            early.settimeout(10)
            connector = self.start("-t", "-u", "-s", "-p", port, "--parallel", 3,
                                   "--reverse", "127.0.0.1")
            self.assertEqual(b"wrx2", early.recv(65536)[:4])
        listener = self.start("-r", "-u", "-s", "-p", port, "--parallel", 3, "--reverse",
                              "-n", 20, "-l", 1000)
        statuses = (connector.wait(20), listener.wait(10))
        self.assertEqual((0, 0), statuses, connector.stderr + listener.stderr)
        want = {"1": 20000, "2": 20000, "3": 20000, "sum": 60000}
        self.assertEqual(want, blocks(connector.stdout))

    def test_reverse_stream_that_never_comes_ends_within_the_bound(self):
        # (udp, the lines): the listener's later handshake is bounded;
        # the connector waits for data on its last stream as on the others.
        port = free_ports(2, False)
        with self.subTest("the listener: stream 2's hello never comes"):
            listener = self.start("-r", "-u", "-s", "-p", port, "--parallel", 2,
                                  "--reverse")
            for p in (port, port + 1):
                wait_for_port(p, udp=True, proc=listener)
            started = time.monotonic()
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.settimeout(10)
                s.sendto(b"wrx2" + bytes(8), ("127.0.0.1", port))
                cookie = s.recv(64)
                s.sendto(b"wrxe" + cookie[4:], ("127.0.0.1", port))
                self.assertEqual(1, listener.wait(15))
            self.assertLess(time.monotonic() - started, 10)
            self.assertEqual("wrex-r: [2] reverse: no hello from the receiver: "
                             "give --reverse on both sides\n", listener.stderr)
        with self.subTest("the connector: no data on its last stream"):
            port = free_port()
            with socket.socket() as server:
                server.bind(("127.0.0.1", port))
                server.listen(4)
                server.settimeout(10)
                started = time.monotonic()
                connector = self.start("-t", "-s", "-p", port, "--parallel", 2,
                                       "--reverse", "127.0.0.1")
                first, _ = server.accept()
                second, _ = server.accept()
                with first, second:
                    self.assertEqual(b"wrx\n", first.recv(4))
                    first.sendall(b" " * 100)
                    self.assertEqual(1, connector.wait(15))
                self.assertLess(time.monotonic() - started, 10)
            self.assertEqual("wrex-t: [2] reverse: nothing came from the sender: "
                             "give --reverse on both sides\n", connector.stderr)


def wait_accepted(port, timeout=10.0):
    """Waits until the listener on port has no connection waiting to be
    accepted (a listening socket's rx_queue in /proc/net/tcp)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        waiting = None
        for path in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(path) as f:
                for line in f.read().splitlines()[1:]:
                    fields = line.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        waiting = (waiting or 0) + int(fields[4].split(":")[1], 16)
        if waiting == 0:
            return
        time.sleep(0.02)
    raise AssertionError("connections to port %d not accepted" % port)


if __name__ == "__main__":
    unittest.main()
