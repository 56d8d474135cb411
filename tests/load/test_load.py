"""Many runs on loopback: in sequence, at once, and with growing nbuf.

A process's peak resident size is read from VmHWM in /proc while it runs:
wait4's maxrss would also hold the Python process it was forked from. The
high-water mark only grows, and both sides print their report before their
closing one-second pause, so the last reading covers the whole run.
"""
import os
import signal
import subprocess
import tempfile
import time
import unittest

from wrexlib import WREX, connections_held, free_port, wait_for_port, wait_until

TCP, UDP = "tcp", "udp"


def figure(text):
    print("figure: " + text, flush=True)


class Process:
    """One wrex process with its output in files, reaped here."""

    def __init__(self, args):
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([WREX] + [str(a) for a in args],
                                     stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=self.err, start_new_session=True)
        self.status = None
        self.peak_kb = None

    def running(self):
        # poll reaps an ended process: its status is taken here, or kill
        # would later signal the group of whatever took its number since.
        if self.status is None and self.proc.poll() is not None:
            self.status = self.proc.returncode
        return self.status is None

    def read_peak(self):
        try:
            with open("/proc/%d/status" % self.proc.pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        self.peak_kb = int(line.split()[1])
        except OSError:
            pass  # gone between two readings

    def wrote(self, text):
        """True once the process has written text to stdout; read without
        moving the file's offset, which the process writes at."""
        return text in os.pread(self.out.fileno(), 1 << 20, 0)

    def fd_count(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def finish(self, timeout, watching=None):
        """(status, stdout, stderr); kills and fails past timeout. The peak
        of watching, the other side, is read meanwhile too: it may end
        first, and a reaped-late process has no VmHWM left to read."""
        deadline = time.monotonic() + timeout
        while self.status is None:
            self.read_peak()
            if watching is not None and watching.status is None:
                watching.read_peak()
            pid, status = os.waitpid(self.proc.pid, os.WNOHANG)
            if pid == self.proc.pid:
                self.status = os.waitstatus_to_exitcode(status)
                self.proc.returncode = self.status  # reaped here, not by Popen
                break
            if time.monotonic() > deadline:
                self.kill()
                raise AssertionError("wrex %s still running after %.0fs"
                                     % (self.proc.args[1:], timeout))
            time.sleep(0.005)
        self.out.seek(0)
        self.err.seek(0)
        out = self.out.read().decode(errors="replace")
        err = self.err.read().decode(errors="replace")
        self.out.close()
        self.err.close()
        return self.status, out, err

    def kill(self):
        if self.status is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            _, status = os.waitpid(self.proc.pid, 0)
            self.status = os.waitstatus_to_exitcode(status)
            self.proc.returncode = self.status
        self.out.close()
        self.err.close()


class Pair:
    """A receiver on a free port and a transmitter aimed at it."""

    def __init__(self, case, proto, nbuf, buflen):
        udp = ["-u"] if proto == UDP else []
        for attempt in range(5):
            self.port = free_port()
            self.receiver = Process(["-r", "-s", "-p", self.port, "-l", buflen] + udp)
            case.processes.append(self.receiver)
            try:
                wait_for_port(self.port, udp=proto == UDP, proc=self.receiver.proc)
                break
            except AssertionError:
                # Another test took the port between the look and the bind.
                if self.receiver.finish(5)[0] != 1 or attempt == 4:
                    raise
        self.transmitter = Process(["-t", "-s", "-p", self.port, "-n", nbuf,
                                    "-l", buflen] + udp + ["127.0.0.1"])
        case.processes.append(self.transmitter)
        self.expected = nbuf * buflen
        self.case = case

    def finish_side(self, side, timeout=60):
        """Checks that side ended with status 0 and counted every byte."""
        process, other = ((self.transmitter, self.receiver) if side == "transmitter"
                          else (self.receiver, self.transmitter))
        status, out, err = process.finish(timeout, watching=other)
        self.case.assertEqual(0, status, "%s: %s%s" % (side, out, err))
        self.case.assertIn("wrex-%s: %d bytes in " % (side[0], self.expected),
                           out, side)

    def finish(self, timeout=60):
        self.finish_side("transmitter", timeout)
        self.finish_side("receiver", timeout)


class Load(unittest.TestCase):

    def setUp(self):
        self.processes = []

    def tearDown(self):
        for process in self.processes:
            process.kill()

    def test_fifty_pairs_in_sequence(self):
        # The next pair starts once a receiver has printed its report: it
        # has read everything then, and both sides only pause before they
        # close and end, which is checked for every pair at the end.
        began = time.monotonic()
        closing = []
        for i in range(50):
            pair = Pair(self, TCP, 64, 1024)

            def reported():
                pair.receiver.read_peak()
                pair.transmitter.read_peak()
                return pair.receiver.wrote(b"+++\n")
            wait_until(reported, 60, "the receiver's report")
            closing.append(pair)
        for pair in closing:
            pair.finish()
        took = time.monotonic() - began
        figure("50 tcp pairs in sequence, 64 KiB each: all complete and exact "
               "in %.1f s (%.2f s a pair)" % (took, took / 50))

    def test_ten_pairs_at_once(self):
        # The UDP totals fit the receiver's socket buffer, so loopback loses
        # none of them even with all ten running.
        shapes = [(TCP, 256, 8192), (UDP, 50, 1000)] * 5
        began = time.monotonic()
        pairs = [Pair(self, *shape) for shape in shapes]
        for pair, shape in zip(pairs, shapes):
            with self.subTest(shape=shape):
                pair.finish()
        figure("10 pairs at once (5 tcp of 2 MiB, 5 udp of 50 datagrams): all "
               "complete and exact in %.1f s" % (time.monotonic() - began))

    def test_peak_resident_size_stays_flat_as_nbuf_grows(self):
        peaks = {}
        descriptors = None
        for nbuf in (2048, 20480, 204800, 2048000):
            pair = Pair(self, TCP, nbuf, 1024)
            if nbuf == 2048000:
                # Mid-transfer and again later: nothing opened per buffer.
                wait_until(lambda: connections_held(pair.receiver.proc.pid), 10,
                           "the transfer under way")
                first = (pair.receiver.fd_count(), pair.transmitter.fd_count())
                time.sleep(0.5)
                if pair.transmitter.running():
                    descriptors = (first, (pair.receiver.fd_count(),
                                           pair.transmitter.fd_count()))
            pair.finish(timeout=120)
            peaks[nbuf] = (pair.receiver.peak_kb, pair.transmitter.peak_kb)
        figure("peak resident KiB (receiver, transmitter) by nbuf of 1 KiB: %s"
               % ", ".join("%d: %d, %d" % (n, r, t) for n, (r, t) in sorted(peaks.items())))
        for side in (0, 1):
            values = [p[side] for p in peaks.values()]
            # A byte kept per buffer would add 2 MB at the largest nbuf.
            self.assertLess(max(values) - min(values), 1024, peaks)
        if descriptors is not None:
            figure("open descriptors (receiver, transmitter) mid-run: %s, later: %s"
                   % descriptors)
            self.assertEqual(descriptors[0], descriptors[1])


if __name__ == "__main__":
    unittest.main()
