"""A thousand short tests against one serving receiver: its descriptors and
resident memory stay flat, whatever way each test ends.

Figures are read from /proc/PID between tests, once a hundred have run
(threads, arenas and buffers have had their first use) and at the end.
"""
import collections
import os
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from wrexlib import (WREX, Run, connections_held, descriptors, free_port, resident_kb,
                     socket_inodes, tcp_rows, thread_count, udp_queued, wait_for_port,
                     wait_until)

TESTS = 1000
WARM = 100
CLIENTS = 12
# Long enough that a transmitter is stopped well inside its data phase.
HOLD = 0.2
# The server's bound on tests in their closing pause: 4 × --clients.
CLOSING_BOUND = 4 * CLIENTS
# Rounds of transmitters left to end in their own time before the oldest
# one's statuses are waited for.
ROUNDS_PENDING = 4
MARKER = b' !"#'


def figure(text):
    print("figure: " + text, flush=True)




class ServeLoad(unittest.TestCase):
    def serve(self, *args, udp=False):
        port = free_port()
        self.out = tempfile.TemporaryFile()
        self.addCleanup(self.out.close)
        server = subprocess.Popen([WREX, "-r", "-s", "-p", str(port), "--serve"]
                                  + [str(a) for a in args], stdin=subprocess.DEVNULL,
                                  stdout=self.out, stderr=subprocess.DEVNULL,
                                  start_new_session=True)
        self.addCleanup(self.stop, server)
        wait_for_port(port, udp=udp, proc=server)
        return server, port

    def transmitter(self, port, *args):
        run = Run([WREX, "-t", "-s", "-p", str(port)] + [str(a) for a in args]
                  + ["127.0.0.1"])
        self.addCleanup(run.kill)
        return run

    def stop(self, server):
        if server.poll() is None:
            os.killpg(server.pid, signal.SIGKILL)
        server.wait(10)

    def check_flat(self, what, server, warm, took, tests=TESTS):
        fds, rss = descriptors(server.pid), resident_kb(server.pid)
        figure("%s: %d tests in %.1fs; descriptors %d after %d, %d after %d; "
               "resident %d kB after %d, %d kB after %d"
               % (what, tests, took, warm[0], WARM, fds, tests, warm[1], WARM, rss, tests))
        self.assertEqual(warm[0], fds)
        # Pages first touched late (a stdio buffer, an arena's top) may add
        # a little; a loss per test would add hundreds of kB. Under
        # AddressSanitizer freed memory waits in a quarantine, so resident
        # size grows without a leak; its own leak check stands in there.
        if "ASAN_OPTIONS" not in os.environ:
            self.assertLess(rss - warm[1], 512)
        server.send_signal(signal.SIGINT)
        self.assertEqual(0, server.wait(10))
        self.out.seek(0)
        self.assertEqual(tests, self.out.read().count(b"+++\n"))

    def reports(self):
        """How many reports the server has written so far. Read in place:
        the server writes through the same open file, so moving its offset
        here would have the server write over what it wrote before."""
        fd = self.out.fileno()
        return os.pread(fd, os.fstat(fd).st_size, 0).count(b"+++\n")

    def test_udp_tests_in_sequence(self):
        # Each test is what a transmitter sends, from a port of its own: a
        # start marker, data, an end marker and four more. A transmitter
        # itself pauses a second at its end, which would only slow this.
        server, port = self.serve("-u", "-l", "1000", udp=True)
        began = time.monotonic()
        warm = None
        for i in range(1, TESTS + 1):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                to = ("127.0.0.1", port)
                s.sendto(MARKER, to)
                for _ in range(20):
                    s.sendto(b"x" * 1000, to)
                for _ in range(5):
                    s.sendto(MARKER, to)
            # The next test once the server has read this one: tests sent
            # faster than a loaded machine lets it read would overflow its
            # socket's queue, and a test whose start marker was dropped
            # never reports.
            wait_until(lambda: udp_queued(server.pid, port) == 0, 10, "test %d read" % i)
            if i == WARM:
                wait_until(lambda: self.reports() >= WARM, 10, "%d reports" % WARM)
                warm = (descriptors(server.pid), resident_kb(server.pid))
        wait_until(lambda: self.reports() >= TESTS, 10, "%d reports" % TESTS)
        self.check_flat("udp", server, warm, time.monotonic() - began)

    def test_tcp_tests_many_at_once_and_turned_away(self):
        # CLIENTS tests at a time, and one more each round that is turned
        # away: threads, connections and resets, a thousand times over.
        # Each of a round's transmitters is stopped as soon as the server
        # holds its connection, well inside its --time, so all are in their
        # data phase when the extra one comes, however slowly they start;
        # they go on once it is turned away, and end at their --time.
        server, port = self.serve("--clients", CLIENTS)
        idle_threads = thread_count(server.pid)
        seen = socket_inodes(server.pid)
        listeners = len(seen)
        began = time.monotonic()
        warm = None
        done = 0
        ending = collections.deque()  # rounds whose statuses are not yet read

        def check_ended(rounds_kept):
            # The transmitters end after the server's closing pause; their
            # statuses are read a few rounds on, each wait still bounded.
            while ending and (len(ending) > rounds_kept
                              or not any(t.running() for t in ending[0])):
                batch = ending.popleft()
                self.assertEqual([0] * len(batch), [t.wait(20) for t in batch],
                                 [t.stderr for t in batch])
                for t in batch:
                    self.assertIn("+++\n", t.stdout)

        while done < TESTS:
            # A test past its data phase holds its place among the closing
            # ones through its pause; beyond their bound a newcomer would
            # be busy, so a round starts only with room for all of it.
            # (The server's sockets less its listeners are its connections:
            # the tests running and closing.)
            wait_until(lambda: len(socket_inodes(server.pid)) - listeners
                       <= CLOSING_BOUND - CLIENTS, 10,
                       "room among the closing tests")
            check_ended(ROUNDS_PENDING)
            batch = []
            for i in range(CLIENTS):
                t = self.transmitter(port, "--time", HOLD)
                batch.append(t)
                # One at a time: stopped once the server has accepted it,
                # a socket the server never had before (a socket's inode
                # is not used again). Cheaper than reading /proc/net/tcp.
                seen |= wait_until(lambda: socket_inodes(server.pid) - seen, 10,
                                   "connection %d taken" % (i + 1))
                t.signal(signal.SIGSTOP)
            started = time.monotonic()

            # The server holds the batch's connections, each once. A reading
            # of /proc/net/tcp is made in pieces, and the table of a busy
            # machine changes meanwhile, so one may show a row twice or
            # miss one: the stopped batch's rows are read until steady.
            wait_until(lambda: self.accepted(batch, server.pid), 10,
                       "the server holding the batch's connections")
            extra = self.transmitter(port, "-n", 10)
            self.assertEqual(1, extra.wait(20), extra.stderr)
            # The rest of their --time is spent stopped rather than sending
            # flat out, which would only take the CPUs from other tests.
            time.sleep(max(0.0, started + HOLD - time.monotonic()))
            for t in batch:
                t.signal(signal.SIGCONT)
            # The server writes a test's report as its data phase ends, its
            # place free by then, and only then pauses: the next round may
            # start once the server has reported all of this one.
            done += CLIENTS
            wait_until(lambda: self.reports() >= done, 20,
                       "the server's %d reports" % done)
            ending.append(batch)
            if warm is None and done >= WARM:
                wait_until(lambda: thread_count(server.pid) == idle_threads, 10,
                           "the tests' threads taken back")
                warm = (descriptors(server.pid), resident_kb(server.pid))
        check_ended(0)
        wait_until(lambda: thread_count(server.pid) == idle_threads, 10,
                   "the tests' threads taken back")
        self.check_flat("tcp", server, warm, time.monotonic() - began, done)

    def accepted(self, batch, server_pid):
        """Whether the server has accepted the connection of each of batch,
        each once (from one reading of the table)."""
        rows = tcp_rows()
        mine = [row.local for t in batch
                for row in connections_held(t.proc.pid, rows=rows)]
        held = {row.remote for row in connections_held(server_pid, rows=rows)}
        return len(mine) == len(batch) and len(set(mine)) == len(mine) and \
            all(local in held for local in mine)


if __name__ == "__main__":
    unittest.main()
