"""A receiver that stays up (--serve): test after test against one server."""
import json
import re
import select
import signal
import socket
import struct
import time
import unittest

from wrexlib import (ESTABLISHED, WrexTestCase, banner, bytes_read, connections_held,
                     read_report, served_states, udp_queued, wait_for_port,
                     wait_until)

MARKER = b' !"#'
RESET = "wrex-t: IO: Connection reset by peer\nerrno=104\n"


def report_lines(role, nbytes):
    """The report's first line for nbytes; the other two vary with time."""
    return re.compile(r"wrex%s: %d bytes in \d+\.\d\d real seconds = " % (role, nbytes))


def blocks(stdout, start):
    """stdout after its first start lines, in blocks of three report lines."""
    lines = stdout.splitlines()[start:]
    return [lines[i:i + 3] for i in range(0, len(lines), 3)]


def stopped(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "T"


def reset_close(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class ServeTest(WrexTestCase):
    def transmit(self, port, *args, host="127.0.0.1", timeout=30):
        run = self.start("-t", "-s", "-p", port, *args, host)
        return run.wait(timeout), run

    def test_five_tests_in_a_row_each_exact(self):
        # The UDP transmitter's four extra end markers come after each test;
        # were they to found a flow, a later test would end at once, short.
        for udp in (False, True):
            for host in ("127.0.0.1", "::1"):
                with self.subTest(udp=udp, host=host):
                    proto = ["-u", "-l", "1000"] if udp else []
                    # Paced, and into a buffer of 4 MiB, so that no burst
                    # overflows it while a slowed receiver waits for a CPU.
                    rx_buffer = 4194304 if udp else 0
                    server, port = self.receiver("-s", "--serve=5", *proto,
                                                 *(["-b", rx_buffer] if udp else []),
                                                 udp=udp, ipv6=host == "::1")
                    sizes = [100, 200, 300, 400, 500]
                    paced = proto + ["--rate", "20M"] if udp else []
                    for n in sizes:
                        status, run = self.transmit(port, *paced, "-n", n, host=host)
                        self.assertEqual(0, status, run.stderr)
                    self.assertEqual(0, server.wait(10), server.stderr)
                    buflen = 1000 if udp else 8192
                    set_up = ["wrex-r: socket"] + (["wrex-r: rcvbuf"] if udp else [])
                    self.assertEqual(banner("-r", port, udp=udp, buflen=buflen,
                                            sockbufsize=rx_buffer)
                                     + "".join(l + "\n" for l in set_up), "".join(
                                         l + "\n" for l in
                                         server.stdout.splitlines()[:1 + len(set_up)]))
                    got = blocks(server.stdout, 1 + len(set_up))
                    self.assertEqual(len(sizes), len(got), server.stdout)
                    for n, block in zip(sizes, got):
                        self.assertRegex(block[0], report_lines("-r", n * buflen))
                    accepts = "" if udp else ("wrex-r: accept from %s\n" % host) * 5
                    self.assertEqual(accepts, server.stderr)

    def test_streams_and_reverse_tests_in_a_row_each_exact(self):
        # A test of several streams, or one the server sends, is set up and
        # run as a one-shot test is; the next one comes on sockets of its
        # own, so each transmitter waits for the server to listen again.
        # Under --reverse the server's -n sets each test's length.
        udp = ["-u", "-l", "1000"]
        cases = [
            ("tcp --parallel 4", ["--parallel", "4"], ["--parallel", "4"], False, 4),
            ("udp --parallel 2", udp + ["--parallel", "2"],
             udp + ["--parallel", "2", "--rate", "20M"], True, 2),
            ("tcp --reverse", ["--reverse", "-n", "150"], ["--reverse"], False, 0),
            ("udp --reverse", udp + ["--reverse", "-n", "150", "--rate", "20M"],
             udp + ["--reverse"], True, 0),
        ]
        for name, served, sent, on_udp, streams in cases:
            with self.subTest(name):
                server, port = self.receiver("-s", "--serve=3", *served, udp=on_udp)
                buflen = 1000 if on_udp else 8192
                sizes = [100, 200, 300] if streams else [150] * 3
                for n in sizes:
                    wait_for_port(port, udp=on_udp, proc=server)
                    length = [] if not streams else ["-n", n]
                    status, run = self.transmit(port, *sent, *length)
                    self.assertEqual(0, status, run.stderr)
                    if not streams:
                        self.assertRegex(run.stdout, report_lines("-t", n * buflen))
                self.assertEqual(0, server.wait(10), server.stderr)
                if streams:
                    sums = [l for l in server.stdout.splitlines()
                            if l.startswith("wrex-r: [sum] ") and "bytes in" in l]
                    self.assertEqual(len(sizes), len(sums), server.stdout)
                    for n, line in zip(sizes, sums):
                        self.assertIn("[sum] %d bytes in " % (streams * n * buflen), line)
                else:
                    got = [l for l in server.stdout.splitlines() if "bytes in" in l]
                    self.assertEqual(len(sizes), len(got), server.stdout)
                    for n, line in zip(sizes, got):
                        self.assertRegex(line, report_lines("-r", n * buflen))

    def test_max_time_bounds_a_test_the_server_sends(self):
        server, port = self.receiver("-s", "--serve=1", "--reverse", "--time", "30",
                                     "--max-time", "0.5")
        status, run = self.transmit(port, "--reverse")
        self.assertEqual(0, status, run.stderr)
        self.assertEqual(1, server.wait(10), server.stderr)
        self.assertIn("wrex-r: max-time: test from 127.0.0.1 ran 0.5 s (--max-time), "
                      "test ended\n", server.stderr)

    def test_second_transmitter_is_turned_away_at_once(self):
        # Under --serve=1 the last test has begun, under plain --serve the
        # one client's place is taken: each turns the second away.
        for serve in ("--serve=1", "--serve"):
            with self.subTest(serve=serve):
                server, port = self.receiver("-s", serve)
                first = self.start("-t", "-s", "-p", port, "--time", "1", "127.0.0.1")
                wait_until(lambda: connections_held(server.proc.pid, port), 10,
                           what="the first transmitter's connection")
                began = time.monotonic()
                status, second = self.transmit(port, "-n", 100, timeout=5)
                self.assertLess(time.monotonic() - began, 1.0)
                self.assertEqual(1, status)
                self.assertTrue(second.stderr.endswith(RESET), second.stderr)
                self.assertNotIn("+++", second.stdout)
                self.assertEqual(0, first.wait(10), first.stderr)
                if serve == "--serve":
                    wait_until(lambda: served_states(port) == [], what="the first test's end")
                    server.signal(signal.SIGINT)
                self.assertEqual(0, server.wait(10), server.stderr)
                sent = read_report(first.stdout, "-t").bytes
                self.assertEqual(sent, read_report(server.stdout, "-r").bytes)
                self.assertEqual("wrex-r: accept from 127.0.0.1\n"
                                 "wrex-r: busy: turned away 127.0.0.1\n", server.stderr)

    def test_silent_connection_is_dropped_and_next_test_runs(self):
        server, port = self.receiver("-s", "--serve=2", "--idle", "1")
        with socket.create_connection(("127.0.0.1", port), timeout=5) as silent:
            silent.sendall(b"x" * 100)
            began = time.monotonic()
            silent.settimeout(5)
            self.assertEqual(b"", silent.recv(1))  # the server's close
            self.assertGreaterEqual(time.monotonic() - began, 1.0)
            self.assertLess(time.monotonic() - began, 2.5)
        status, run = self.transmit(port, "-n", 100)
        self.assertEqual(0, status, run.stderr)
        self.assertEqual(1, server.wait(10))  # one of the two failed
        got = blocks(server.stdout, 2)
        self.assertRegex(got[0][0], report_lines("-r", 100))
        self.assertRegex(got[1][0], report_lines("-r", 100 * 8192))
        self.assertEqual("wrex-r: accept from 127.0.0.1\n"
                         "wrex-r: idle: nothing from 127.0.0.1 for 1 s, test ended\n"
                         "wrex-r: accept from 127.0.0.1\n", server.stderr)

    def test_mid_test_reset_is_reported_and_next_test_runs(self):
        server, port = self.receiver("-s", "--serve=2", "--json")
        peer = socket.create_connection(("127.0.0.1", port), timeout=5)
        peer.sendall(b"x" * 5000)
        # Taken, and all 5000 read from its queue.
        wait_until(lambda: [c for c in connections_held(server.proc.pid, port)
                            if c.rx_queue == 0], 10, what="the 5000 bytes read")
        reset_close(peer)
        status, run = self.transmit(port, "-n", 100)
        self.assertEqual(0, status, run.stderr)
        self.assertEqual(1, server.wait(10))
        docs = [json.loads(line) for line in server.stdout.splitlines()]
        self.assertEqual([1, 2], [d["test"] for d in docs])
        self.assertEqual("IO", docs[0]["error"]["label"])
        self.assertEqual(10054, docs[0]["error"]["code"])
        self.assertEqual(5000, docs[0]["report"]["bytes"])
        self.assertIsNone(docs[1]["error"])
        self.assertEqual(100 * 8192, docs[1]["report"]["bytes"])
        self.assertEqual([1, 0], [d["exit_status"] for d in docs])
        self.assertEqual(["127.0.0.1"] * 2, [d["peer"]["address"] for d in docs])
        self.assertIn("wrex-r: IO: Connection reset by peer\nerrno=104\n", server.stderr)

    def test_interrupt_between_tests_ends_with_zero(self):
        for udp in (False, True):
            with self.subTest(udp=udp):
                proto = ["-u"] if udp else []
                server, port = self.receiver("-s", "--serve", *proto, udp=udp)
                status, run = self.transmit(port, *proto, "-n", 100)
                self.assertEqual(0, status, run.stderr)
                server.wait_for_output("+++\n")  # the test is over
                server.signal(signal.SIGINT)
                self.assertEqual(0, server.wait(10), server.stderr)
                self.assertEqual(1, len(blocks(server.stdout, 2)))

    def test_interrupt_before_a_test_of_streams_or_reverse_ends_with_zero(self):
        # A UDP stream waits for its sender inside the data phase, a --reverse
        # listener for the hello: neither has a test to report yet.
        for opts in (["--parallel", "2"], ["-u", "--parallel", "2"], ["--reverse"],
                     ["-u", "--reverse"]):
            with self.subTest(opts=opts):
                server, port = self.receiver("-s", "--serve", *opts, udp="-u" in opts)
                time.sleep(0.2)
                server.signal(signal.SIGINT)
                self.assertEqual(0, server.wait(10), server.stderr)
                self.assertNotIn("bytes in", server.stdout)
                self.assertEqual("", server.stderr)

    def test_interrupt_during_a_test_reports_it_and_ends_with_one(self):
        for udp in (False, True):
            with self.subTest(udp=udp):
                proto = ["-u", "--rate", "10M"] if udp else []
                server, port = self.receiver("-s", "--serve", "--json", *proto[:1],
                                             udp=udp)
                if udp:
                    # Stopped, the server leaves the datagrams in its queue;
                    # once it has read a start marker and data, it is in a
                    # test with bytes.
                    server.signal(signal.SIGSTOP)
                    wait_until(lambda: stopped(server.proc.pid), 10, what="the server stopped")
                first = self.start("-t", "-s", "-p", port, *proto, "--time", "5",
                                   "127.0.0.1")
                if udp:
                    wait_until(lambda: udp_queued(server.proc.pid, port) > 8192, 10,
                               what="data queued")
                    server.signal(signal.SIGCONT)
                    wait_until(lambda: udp_queued(server.proc.pid, port) == 0, 10,
                               what="the queue read")
                else:
                    wait_until(lambda: any(bytes_read(server.proc.pid, port)), 10,
                               "data read")
                server.signal(signal.SIGINT)
                self.assertEqual(1, server.wait(5), server.stderr)
                docs = [json.loads(line) for line in server.stdout.splitlines()]
                self.assertEqual(1, len(docs))
                self.assertTrue(docs[0]["interrupted"])
                self.assertEqual(1, docs[0]["exit_status"])
                self.assertGreater(docs[0]["report"]["bytes"], 0)
                first.kill()

    def test_udp_sender_that_vanished_reports_what_came(self):
        server, port = self.receiver("-u", "-s", "--serve=2", "--idle", "1", udp=True)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as gone:
            gone.sendto(MARKER, ("127.0.0.1", port))
            for _ in range(10):
                gone.sendto(b"y" * 1000, ("127.0.0.1", port))
            server.wait_for_output("idle: nothing from", "stderr")
            # Its late datagrams found no new test.
            gone.sendto(b"y" * 1000, ("127.0.0.1", port))
            gone.sendto(MARKER, ("127.0.0.1", port))
            status, run = self.transmit(port, "-u", "-l", "1000", "-n", 100,
                                        "--rate", "20M")
            self.assertEqual(0, status, run.stderr)
        self.assertEqual(1, server.wait(10))
        got = blocks(server.stdout, 2)
        self.assertRegex(got[0][0], report_lines("-r", 10000))
        self.assertRegex(got[1][0], report_lines("-r", 100000))
        self.assertEqual("wrex-r: idle: nothing from 127.0.0.1 for 1 s, test ended\n",
                         server.stderr)

    def test_json_lines_one_document_per_test(self):
        server, port = self.receiver("-s", "--serve=3", "--json")
        lines = []
        for n in (10, 20, 30):
            status, run = self.transmit(port, "-n", n)
            self.assertEqual(0, status, run.stderr)
            # Each document is out, whole and on its own line, as its test
            # ends: before the next test and before the server's end.
            ready, _, _ = select.select([server.proc.stdout], [], [], 5)
            self.assertTrue(ready, "no document after test %d" % (len(lines) + 1))
            lines.append(server.proc.stdout.readline().decode())
        self.assertEqual(0, server.wait(10), server.stderr)
        self.assertEqual("", server.stdout)
        docs = [json.loads(line) for line in lines]
        self.assertEqual([1, 2, 3], [d["test"] for d in docs])
        self.assertEqual([n * 8192 for n in (10, 20, 30)],
                         [d["report"]["bytes"] for d in docs])

    def test_clients_four_at_once_each_counted_exactly(self):
        server, port = self.receiver("-s", "--serve=4", "--clients", "4")
        runs = [self.start("-t", "-s", "-p", port, "-n", 4000 + i, "127.0.0.1")
                for i in range(4)]
        for run in runs:
            self.assertEqual(0, run.wait(30), run.stderr)
        self.assertEqual(0, server.wait(10), server.stderr)
        sent = {}
        for run in runs:
            sent[run.proc.pid] = read_report(run.stdout, "-t").bytes
        lines = server.stdout.splitlines()[2:]
        self.assertEqual(16, len(lines), server.stdout)
        got = []
        heading = re.compile(r"wrex-r: test ([1-4]) from 127\.0\.0\.1 port \d+")
        for i in range(0, 16, 4):
            self.assertRegex(lines[i], heading)
            m = re.match(r"wrex-r: (\d+) bytes in", lines[i + 1])
            self.assertIsNotNone(m, lines[i + 1])
            self.assertRegex(lines[i + 2], r"wrex-r: \d+ I/O calls")
            self.assertRegex(lines[i + 3], r"wrex-r: [\d.]+user")
            got.append(int(m.group(1)))
        self.assertEqual(sorted((4000 + i) * 8192 for i in range(4)), sorted(got))
        self.assertEqual(sum(sent.values()), sum(got))

    def test_fifth_client_is_turned_away(self):
        server, port = self.receiver("-s", "--serve=2", "--clients", "2")
        runs = [self.start("-t", "-s", "-p", port, "--time", "2", "127.0.0.1")
                for _ in range(2)]
        wait_until(lambda: len(connections_held(server.proc.pid, port)) == 2, 10,
                   "both taken")
        status, third = self.transmit(port, "-n", 100, timeout=5)
        self.assertEqual(1, status)
        self.assertTrue(third.stderr.endswith(RESET), third.stderr)
        for run in runs:
            self.assertEqual(0, run.wait(10), run.stderr)
        self.assertEqual(0, server.wait(10), server.stderr)
        self.assertIn("wrex-r: busy: turned away 127.0.0.1\n", server.stderr)


if __name__ == "__main__":
    unittest.main()
