"""A thousand short tests against one serving receiver: its descriptors and
resident memory stay flat, whatever way each test ends.

Figures are read from /proc/PID between tests, once a hundred have run
(threads, arenas and buffers have had their first use) and at the end.
"""
import os
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from wrexlib import ESTABLISHED, WREX, free_port, served_states, wait_for_port, wait_until

TESTS = 1000
WARM = 100
CLIENTS = 12
MARKER = b' !"#'


def figure(text):
    print("figure: " + text, flush=True)


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def resident_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def transmitter(port, *args):
    return subprocess.Popen([WREX, "-t", "-s", "-p", str(port)] + [str(a) for a in args]
                            + ["127.0.0.1"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)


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
            time.sleep(0.005)
            if i == WARM:
                time.sleep(0.2)
                warm = (descriptors(server.pid), resident_kb(server.pid))
        time.sleep(0.2)
        self.check_flat("udp", server, warm, time.monotonic() - began)

    def test_tcp_tests_many_at_once_and_turned_away(self):
        # CLIENTS tests at a time, and one more each round that is turned
        # away: threads, connections and resets, a thousand times over. A
        # test gives its place back when its data phase ends, so the batch
        # sends for two seconds, to keep the places taken while the extra one
        # comes.
        server, port = self.serve("--clients", CLIENTS)
        began = time.monotonic()
        warm = None
        done = 0
        while done < TESTS:
            batch = [transmitter(port, "--time", "2")
                     for _ in range(CLIENTS)]
            wait_until(lambda: served_states(port).count(ESTABLISHED) >= CLIENTS,
                       "the batch's connections")
            extra = transmitter(port, "-n", 10)
            statuses = [t.wait(20) for t in batch]
            self.assertEqual([0] * CLIENTS, statuses)
            self.assertEqual(1, extra.wait(20))
            done += CLIENTS
            if warm is None and done >= WARM:
                time.sleep(0.2)
                warm = (descriptors(server.pid), resident_kb(server.pid))
        time.sleep(0.2)
        self.check_flat("tcp", server, warm, time.monotonic() - began, done)


if __name__ == "__main__":
    unittest.main()
