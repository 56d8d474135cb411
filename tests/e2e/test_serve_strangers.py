"""A serving receiver (--serve) against clients that are not honest
transmitters: trickles, empty connections, strangers' datagrams, silent
flows and overflowing buffers. None may hold the server or spoil the next
honest test."""
import json
import select
import socket
import time
import unittest

from wrexlib import (CLOSE_WAIT, WrexTestCase, read_report, served_states,
                     wait_until)

MARKER = b' !"#'
BUFLEN = 1000


def next_document(server, timeout=5):
    """The next JSON line of a --json server, as soon as it is out."""
    ready, _, _ = select.select([server.proc.stdout], [], [], timeout)
    if not ready:
        raise AssertionError("no document within %.1fs" % timeout)
    return json.loads(server.proc.stdout.readline().decode())


def read_until(run, text, timeout=5):
    """Reads run's stdout until text is out."""
    deadline = time.monotonic() + timeout
    out = b""
    while text not in out:
        ready, _, _ = select.select([run.proc.stdout], [], [],
                                    max(deadline - time.monotonic(), 0))
        chunk = run.proc.stdout.read1(4096) if ready else b""
        if not chunk:
            raise AssertionError("no %r within %.1fs: %r" % (text, timeout, out))
        out += chunk


class ServeStrangersTest(WrexTestCase):

    def transmit(self, port, *args):
        run = self.start("-t", "-s", "-p", port, *args, "127.0.0.1")
        return run.wait(30), run

    def test_max_time_ends_a_trickle_that_idle_cannot(self):
        # A byte (TCP) or a datagram (UDP) every 0.2 s never lets --idle 1
        # fire; --max-time ends the test, reporting what came, and fails.
        for udp in (False, True):
            with self.subTest(udp=udp):
                proto = ["-u", "-l", BUFLEN] if udp else []
                server, port = self.receiver("-s", "--serve=1", "--json",
                                             "--idle", "1", "--max-time", "1",
                                             *proto, udp=udp)
                kind = socket.SOCK_DGRAM if udp else socket.SOCK_STREAM
                with socket.socket(socket.AF_INET, kind) as trickle:
                    trickle.connect(("127.0.0.1", port))
                    if udp:
                        trickle.send(MARKER)
                    began = time.monotonic()
                    sent = 0
                    # Up to 5 s, far past the bound: the server must end first.
                    while server.running() and time.monotonic() - began < 5:
                        try:
                            trickle.send(b"y" * BUFLEN if udp else b"y")
                            sent += 1
                        except OSError:
                            break  # the server's close
                        time.sleep(0.2)
                    self.assertEqual(1, server.wait(5), server.stderr)
                self.assertLess(time.monotonic() - began, 4)
                doc = json.loads(server.stdout)
                self.assertEqual("max-time", doc["error"]["label"])
                self.assertEqual(1, doc["exit_status"])
                self.assertGreater(doc["report"]["bytes"], 0)
                self.assertLessEqual(doc["report"]["bytes"], sent * (BUFLEN if udp else 1))
                self.assertRegex(server.stderr,
                                 r"wrex-r: max-time: test from 127\.0\.0\.1 ran 1 s "
                                 r"\(--max-time\), test ended\n")

    def test_empty_connection_frees_its_place_at_once(self):
        # The empty test's closing pause lasts a second; the honest
        # transmitter right after its report must find room.
        server, port = self.receiver("-s", "--serve=2", "--json")
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        self.assertEqual(0, next_document(server)["report"]["bytes"])
        self.assertIn(CLOSE_WAIT, served_states(port))  # still in its pause
        status, run = self.transmit(port, "-n", 10)
        self.assertEqual(0, status, run.stderr)
        self.assertEqual(10 * 8192, next_document(server)["report"]["bytes"])
        self.assertEqual(0, server.wait(10), server.stderr)
        self.assertNotIn("busy", server.stderr)

    def test_closing_pauses_are_capped_at_four_per_client(self):
        server, port = self.receiver("-s", "--serve=5", "--json")
        for _ in range(4):
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
            next_document(server)
        wait_until(lambda: served_states(port).count(CLOSE_WAIT) == 4, what="four tests in their closing pause")
        # The reset may come before the connect has returned, or at the
        # first read after it.
        with self.assertRaises(ConnectionResetError):
            with socket.create_connection(("127.0.0.1", port), timeout=5) as fifth:
                fifth.settimeout(5)
                fifth.recv(1)
        # Once the pauses are over there is room again.
        wait_until(lambda: served_states(port) == [], what="the pauses' end")
        status, run = self.transmit(port, "-n", 10)
        self.assertEqual(0, status, run.stderr)
        self.assertEqual(10 * 8192, next_document(server)["report"]["bytes"])
        self.assertEqual(0, server.wait(10), server.stderr)
        self.assertEqual(1, server.stderr.count("wrex-r: busy: turned away 127.0.0.1\n"),
                         server.stderr)

    def test_udp_stranger_data_founds_no_test(self):
        # A stranger's data, and datagrams left from a flood, are no start
        # marker: the honest test that follows is the first, and exact.
        server, port = self.receiver("-u", "-s", "-l", BUFLEN, "--serve=1", udp=True)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as stranger:
            for _ in range(10):
                stranger.sendto(b"z" * BUFLEN, ("127.0.0.1", port))
            status, run = self.transmit(port, "-u", "-l", BUFLEN, "-n", 100,
                                        "--rate", "20M")
            self.assertEqual(0, status, run.stderr)
        self.assertEqual(0, server.wait(10), server.stderr)
        self.assertEqual(100 * BUFLEN, read_report(server.stdout, "-r").bytes)
        self.assertEqual("", server.stderr)

    def test_udp_idle_fires_while_a_stranger_sends(self):
        # The stranger sends more often than the receiver wakes (a tenth
        # of --idle), so each of its datagrams used to restart the wait.
        server, port = self.receiver("-u", "-s", "-l", BUFLEN, "--serve=1",
                                     "--idle", "2", udp=True)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as flow, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as stranger:
            flow.sendto(MARKER, ("127.0.0.1", port))
            for _ in range(10):
                flow.sendto(b"y" * BUFLEN, ("127.0.0.1", port))
            began = time.monotonic()
            while server.running() and time.monotonic() - began < 7:
                stranger.sendto(b"z" * BUFLEN, ("127.0.0.1", port))
                time.sleep(0.05)
            self.assertEqual(1, server.wait(5), server.stderr)
        self.assertLess(time.monotonic() - began, 5)
        self.assertEqual(10 * BUFLEN, read_report(server.stdout, "-r").bytes)
        self.assertEqual("wrex-r: idle: nothing from 127.0.0.1 for 2 s, test ended\n",
                         server.stderr)

    def test_silent_udp_flow_gives_way_to_the_next_start_marker(self):
        # The flow stops without an end marker. A second of silence is
        # more than four of its gaps: the next transmitter's start marker
        # ends it as an idle test and founds its own, long before --idle.
        server, port = self.receiver("-u", "-s", "-l", BUFLEN, "--serve=2",
                                     "--idle", "30", "--json", udp=True)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as gone:
            gone.sendto(MARKER, ("127.0.0.1", port))
            for _ in range(10):
                gone.sendto(b"y" * BUFLEN, ("127.0.0.1", port))
            time.sleep(1.2)  # the silence itself, not a state
            status, run = self.transmit(port, "-u", "-l", BUFLEN, "-n", 100,
                                        "--rate", "20M")
            self.assertEqual(0, status, run.stderr)
        self.assertEqual(1, server.wait(10), server.stderr)
        docs = [json.loads(line) for line in server.stdout.splitlines()]
        self.assertEqual([10 * BUFLEN, 100 * BUFLEN], [d["report"]["bytes"] for d in docs])
        self.assertEqual(["idle", None],
                         [d["error"] and d["error"]["label"] for d in docs])
        self.assertRegex(server.stderr,
                         r"^wrex-r: idle: nothing from 127\.0\.0\.1 for 1(\.\d)? s, "
                         r"test ended\n$")

    def test_hundred_udp_tests_in_a_row_each_counted(self):
        # Each burst overflows the receiver's buffer, and its tail is lost
        # with the end marker; the extra end markers, spaced, still end the
        # test at once, long before --idle. The next transmitter starts as
        # soon as the server's document and the transmitter's report (after
        # its extra markers) are out, not after its closing pause.
        count = 100
        server, port = self.receiver("-u", "-s", "--serve=%d" % count, "--json",
                                     "--idle", "5", udp=True)
        docs = []
        for i in range(count):
            run = self.start("-t", "-u", "-s", "-p", port, "-n", 300, "127.0.0.1")
            docs.append(next_document(server, timeout=4))
            read_until(run, b"I/O calls")
        self.assertEqual(0, server.wait(10), server.stderr)
        self.assertEqual([None] * count, [d["error"] for d in docs])
        self.assertEqual("", server.stderr)


if __name__ == "__main__":
    unittest.main()
