"""--parallel over loopback: several TCP or UDP streams of one test, each
counted exactly on both sides, their sum, a stream that fails while the others
report, a listener that gets fewer streams than asked, and interrupts."""
import json
import re
import signal
import socket
import threading
import time
import unittest

from wrexlib import WrexTestCase, bytes_read, free_port, read_report, wait_for_port, wait_until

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
                    self.assertEqual(0, listener.wait(15))
                    self.assertLess(time.monotonic() - started, 10)
                # The stranger was closed, never counted.
                stranger.settimeout(5)
                self.assertEqual(b"", stranger.recv(1))
        self.assertEqual({"1": 1000, "2": 500, "sum": 1500}, blocks(listener.stdout))
        self.assertEqual("wrex-r: accept from 127.0.0.1\n" * 2 + "wrex-r: 2 of 3 streams came\n",
                         listener.stderr)

    def test_interrupt_ends_every_stream_and_each_reports(self):
        listener, port = self.receiver("-s", "--parallel", 3)
        transmitter = self.start("-t", "-p", port, "-s", "--parallel", 3, "--time", 20,
                                 "127.0.0.1")

        def each_stream_read():
            read = bytes_read(listener.proc.pid, port)
            return len(read) == 3 and all(read)
        wait_until(each_stream_read, 10, "data read from each stream")
        listener.signal(signal.SIGINT)
        self.assertEqual(1, listener.wait(10))
        self.assertEqual(1, transmitter.wait(15))
        got = blocks(listener.stdout)
        self.assertEqual(["1", "2", "3", "sum"], sorted(got))
        self.assertEqual(sum(got[k] for k in "123"), got["sum"])
        self.assertTrue(all(got[k] > 0 for k in "123"), got)


if __name__ == "__main__":
    unittest.main()
