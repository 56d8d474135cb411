"""A thousand attacks on serving receivers, two TCP and one UDP, many at
once: trickles, silent and empty connections, crafted --seq trains and
spoofed hellos.
Each attack ends in bounded time, and afterwards the next honest test on
each receiver is exact, with its descriptors and resident memory as they
were before the attacks.
"""
import concurrent.futures
import os
import random
import select
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from wrexlib import WREX, descriptors, free_port, resident_kb, wait_for_port, wait_until

# Of each kind: the TCP ones hold a place for a second or two each.
ATTACKS = {"trickle": 100, "silent": 100, "empty": 100, "train": 400, "hello": 300}
# --clients at most: each TCP receiver's attackers at once, so that every
# connection is served, held to its bound, and its place freed for the next.
CLIENTS = 12
UDP_AT_ONCE = 8
IDLE_SECONDS = 1
MAX_TIME_SECONDS = 2
CLOSING_PAUSE_SECONDS = 1
# The load is sized to end well inside this; a receiver that held an
# attacker past its bounds would push it over.
LOAD_SECONDS = 60
MARKER = b' !"#'
SEQ_LENGTH = 1000


def figure(text):
    print("figure: " + text, flush=True)




def seq_datagram(sequence, send_us, tally=False):
    head = b"\xe7\xa9\x01" + bytes([1 if tally else 0])
    head += struct.pack(">Q", sequence % 2**64) + struct.pack(">Q", send_us % 2**64)
    if tally:
        return head
    return head + b"x" * (SEQ_LENGTH - len(head))


# Numbers and send times that no transmitter sends: the ends of the range,
# jumps across it, clocks that run back and far ahead.
CRAFTED = [
    [(2**64 - 2, 0), (2**64 - 1, 0)],
    [(0, 0), (2**63, 0)],
    [(1, 2**63), (2, -2**63)],
    [(5, 0), (6, 2**62), (7, 0)],
    [(2**32 + 7, 1), (3, 2**63 - 1), (2**63 + 1, -1)],
]


def held_open(port, trickle):
    """A connection that sends one byte every half --idle (so --idle alone
    would never end it), or nothing at all, until the receiver ends it.
    Returns how long the receiver let it stay, None when it was turned away
    with a reset (--clients tests already run)."""
    began = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
    except ConnectionError:
        return None
    with s:
        try:
            while time.monotonic() - began < 3 * MAX_TIME_SECONDS:
                if trickle:
                    s.sendall(b"x")
                ready, _, _ = select.select([s], [], [], IDLE_SECONDS / 2)
                if ready and not s.recv(1):
                    return time.monotonic() - began  # the receiver closed
        except ConnectionError:
            return None if time.monotonic() - began < IDLE_SECONDS / 2 else \
                time.monotonic() - began
    return time.monotonic() - began


def empty(port):
    """Connects, sends nothing and ends its side at once, then waits for
    the receiver's close: a test of no data, which ends complete and so
    takes the closing pause. Returns how long that took."""
    began = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.shutdown(socket.SHUT_WR)
        s.settimeout(3 * MAX_TIME_SECONDS)
        try:
            while s.recv(4096):
                pass
        except ConnectionError:
            return None
    return time.monotonic() - began


def crafted_train(port, which):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        to = ("127.0.0.1", port)
        s.sendto(MARKER, to)
        for sequence, send_us in CRAFTED[which % len(CRAFTED)]:
            s.sendto(seq_datagram(sequence, send_us), to)
        s.sendto(seq_datagram(2**64 - 1, 0, tally=True), to)
        for _ in range(5):
            s.sendto(MARKER, to)
    return 0.0


def spoofed_hellos(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        to = ("127.0.0.1", port)
        s.sendto(b"wrx2" + bytes(8), to)
        s.sendto(b"wrx\n", to)
        s.sendto(b"wrxe" + random.randbytes(8), to)
    return 0.0


class HostileLoad(unittest.TestCase):
    def serve(self, *args, udp=False):
        port = free_port(socket.SOCK_DGRAM if udp else socket.SOCK_STREAM)
        out = tempfile.TemporaryFile()
        self.addCleanup(out.close)
        server = subprocess.Popen(
            [WREX, "-r", "-s", "-p", str(port), "--serve", "--idle", str(IDLE_SECONDS),
             "--max-time", str(MAX_TIME_SECONDS)] + [str(a) for a in args],
            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL,
            start_new_session=True)
        self.addCleanup(self.stop, server)
        wait_for_port(port, udp=udp, proc=server)
        return server, port, out

    def stop(self, server):
        if server.poll() is None:
            os.killpg(server.pid, signal.SIGKILL)
        server.wait(10)

    def honest(self, port, *args):
        run = subprocess.run([WREX, "-t", "-s", "-p", str(port)] + [str(a) for a in args]
                             + ["127.0.0.1"], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(0, run.returncode, run.stderr)
        return run.stdout

    def output(self, out):
        """What the server wrote so far, read in place: it writes through
        the same open file, so moving the offset here would have it write
        over its earlier output."""
        return os.pread(out.fileno(), os.fstat(out.fileno()).st_size, 0)

    def reports(self, out):
        return self.output(out).count(b"+++\n")

    def test_attacks_leave_the_next_honest_test_exact(self):
        tcp = [self.serve("--clients", CLIENTS) for _ in range(2)]
        udp = self.serve("-u", "--seq", "--detail", "-l", SEQ_LENGTH, udp=True)
        udp_honest = ("-u", "--seq", "-l", SEQ_LENGTH, "-n", 64, "--rate", "20M")
        # One honest test each first: threads, buffers and stdio have had
        # their first use.
        for _, port, out in tcp:
            self.honest(port, "-n", 64)
            wait_until(lambda: self.reports(out) == 1, 10, "the first TCP report")
        self.honest(udp[1], *udp_honest)
        wait_until(lambda: self.reports(udp[2]) == 1, 10, "the first UDP report")
        receivers = tcp + [udp]
        before = [(descriptors(p.pid), resident_kb(p.pid)) for p, _, _ in receivers]

        def attack(name, i, port):
            if name in ("trickle", "silent"):
                return held_open(port, trickle=name == "trickle")
            if name == "empty":
                return empty(port)
            if name == "train":
                return crafted_train(port, i)
            return spoofed_hellos(port)

        # The kinds interleaved, each TCP receiver with its own CLIENTS
        # attackers, all at once.
        order = [name for name, n in ATTACKS.items() for _ in range(n)]
        random.Random(38).shuffle(order)
        tcp_attacks = [name for name in order if name in ("trickle", "silent", "empty")]
        udp_attacks = [name for name in order if name not in tcp_attacks]
        began = time.monotonic()
        pools = []
        results = []
        for k, (_, port, _) in enumerate(tcp):
            mine = tcp_attacks[k::len(tcp)]
            pool = concurrent.futures.ThreadPoolExecutor(CLIENTS)
            pools.append(pool)
            results.append((mine, pool.map(attack, mine, range(len(mine)),
                                           [port] * len(mine))))
        pool = concurrent.futures.ThreadPoolExecutor(UDP_AT_ONCE)
        pools.append(pool)
        results.append((udp_attacks, pool.map(attack, udp_attacks, range(len(udp_attacks)),
                                               [udp[1]] * len(udp_attacks))))
        held = [(name, h) for names, values in results for name, h in zip(names, values)]
        for pool in pools:
            pool.shutdown()
        took = time.monotonic() - began
        self.assertEqual(sum(ATTACKS.values()), len(held))
        taken = {name: sorted(h for n, h in held if n == name and h is not None)
                 for name in ("trickle", "silent", "empty")}
        figure("%d attacks in %.1fs; %s" % (len(held), took, "; ".join(
            "%d %s held %.2f to %.2fs" % (len(t), name, t[0], t[-1])
            for name, t in taken.items() if t)))
        self.assertLess(took, LOAD_SECONDS)
        # A trickle ends at --max-time (--idle does not cut it short), a
        # silent connection at --idle, an empty one after the closing
        # pause; each within a wake-up and the scheduling of a loaded
        # machine. None was turned away: no place stayed taken by an
        # attack that ended.
        for name, bound in (("trickle", MAX_TIME_SECONDS), ("silent", IDLE_SECONDS),
                            ("empty", CLOSING_PAUSE_SECONDS)):
            self.assertEqual(ATTACKS[name], len(taken[name]), name)
            self.assertGreater(taken[name][0], bound - 0.1, name)
            self.assertLess(taken[name][-1], bound + 1.5, name)
        for p, _, _ in receivers:
            self.assertIsNone(p.poll())

        for (p, port, out), (fds, _) in zip(tcp, before):
            # Every test an attacker founded has ended once the receiver
            # holds no connection but its listeners.
            wait_until(lambda: descriptors(p.pid) == fds, 10,
                       "the TCP receiver's descriptors back to %d" % fds)
            reports = self.reports(out)
            self.assertIn("wrex-t: 524288 bytes in ", self.honest(port, "-n", 64))
            wait_until(lambda: self.reports(out) > reports, 10, "the honest TCP report")
            self.assertTrue(self.output(out).splitlines()[-3].startswith(
                b"wrex-r: 524288 bytes in "))

        reports = self.reports(udp[2])
        self.honest(udp[1], *udp_honest)
        wait_until(lambda: self.reports(udp[2]) > reports, 10, "the honest UDP report")
        text = self.output(udp[2]).decode()
        last = text[text.rindex("wrex-r: ", 0, text.rindex("+++")):]
        self.assertIn("wrex-r: %d bytes in " % (64 * SEQ_LENGTH), last)
        self.assertIn("wrex-r: 64 datagrams, 0 lost (0.000%), 0 out of order, 0 duplicated,",
                      text[text.rindex("+++"):])

        for name, (p, _, _), (fds_before, rss_before) in zip(
                ("tcp", "tcp", "udp"), receivers, before):
            fds, rss = descriptors(p.pid), resident_kb(p.pid)
            figure("%s: descriptors %d before, %d after; resident %d kB before, %d kB after"
                   % (name, fds_before, fds, rss_before, rss))
            self.assertEqual(fds_before, fds)
            if "ASAN_OPTIONS" not in os.environ:
                self.assertLess(rss - rss_before, 1024)

if __name__ == "__main__":
    unittest.main()
