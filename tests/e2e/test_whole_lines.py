"""Whole lines from many threads at once: the streams of --parallel and the
tests of --serve --clients each write interval lines from their own thread,
every 10 ms, and no line may be cut by another's. Each run gives a few
thousand lines, enough that lines written piecemeal are caught cut."""
import re
import signal
import threading
import unittest

from wrexlib import WrexTestCase, _REPORT_LINES, free_port, wait_for_port

UNIT = r"(GB|MB|Gbit|Kbit|Mbit|KB)"
LABEL = r"(\[(\d+|sum)\] )?"
INTERVAL = re.compile(r"wrex-[rt]: %s(\d+\.\d\d)-(\d+\.\d\d) sec \d+ bytes \d+\.\d\d %s/sec"
                      % (LABEL, UNIT))
HEADING = re.compile(r"wrex-r: test \d+ from 127\.0\.0\.1 port \d+")
LINE = re.compile(r"wrex-[rt]: (%s)" % "|".join(
    [r"buflen=\d+, nbuf=-?\d+, align=\d+/\d+, port=\d+  tcp(  -> 127\.0\.0\.1)?",
     r"socket|connect",
     r"test \d+ from 127\.0\.0\.1 port \d+"]
    + [LABEL + form for form in (_REPORT_LINES["real"], _REPORT_LINES["calls"],
                                 _REPORT_LINES["usage"])]
    + [INTERVAL.pattern[len("wrex-[rt]: "):]]))
ERROR_LINE = re.compile(r"wrex-r: accept from 127\.0\.0\.1")


def wait_all(runs, timeout):
    """Each run's exit status, all read at once: a side whose output nobody
    reads would stop at a full pipe, and its peer with it."""
    statuses = [None] * len(runs)
    errors = []

    def wait(i):
        try:
            statuses[i] = runs[i].wait(timeout)
        except AssertionError as e:
            errors.append(e)
    threads = [threading.Thread(target=wait, args=(i,)) for i in range(len(runs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return statuses


class WholeLinesTest(WrexTestCase):
    def check_whole(self, out, err, least_intervals, ordered=True):
        """Every line of out is one of the tool's lines, whole, and so is
        every line of err. When ordered (each thread's lines have a label of
        their own), each thread's interval lines are in order, each starting
        where the one before ended. Returns the lines."""
        self.assertTrue(out.endswith("\n"), out[-200:])
        lines = out.splitlines()
        cut = [line for line in lines if not LINE.fullmatch(line)]
        self.assertEqual([], cut[:10], "%d of %d lines cut" % (len(cut), len(lines)))
        for line in err.splitlines():
            self.assertRegex(line, ERROR_LINE)
        last_end = {}
        intervals = 0
        for line in lines:
            m = INTERVAL.fullmatch(line)
            if m:
                intervals += 1
                if not ordered:
                    continue
                stream = m.group(2) or ""
                self.assertEqual(last_end.get(stream, "0.00"), m.group(3), line)
                last_end[stream] = m.group(4)
        self.assertGreaterEqual(intervals, least_intervals)
        return lines

    def test_parallel_streams_write_whole_lines(self):
        port = free_port()
        both = ["-s", "--parallel", 8, "--interval", 0.01]
        receiver = self.start("-r", "-p", port, *both)
        wait_for_port(port, proc=receiver)
        transmitter = self.start("-t", "-p", port, *both, "--time", 2, "127.0.0.1")
        self.assertEqual([0, 0], wait_all([transmitter, receiver], 30),
                         transmitter.stderr + receiver.stderr)
        # 8 streams of about 200 lines each on each side.
        for run in (transmitter, receiver):
            self.check_whole(run.stdout, run.stderr, 1200)

    def test_served_tests_write_whole_lines_and_blocks(self):
        # Ended by an interrupt once every transmitter is done, which is
        # after each block was written: the transmitter ends when the
        # server closes its connection, after the block.
        server, port = self.receiver("-s", "--serve", "--clients", 8,
                                     "--interval", 0.01)
        # Lines cut here are rarer than among streams: a second more.
        runs = [self.start("-t", "-s", "-p", port, "--time", 3, "--interval", 0.01,
                           "127.0.0.1") for _ in range(8)]
        # The server's output is read all along, as the transmitters'.
        server_status = []
        reader = threading.Thread(target=lambda: server_status.append(server.wait(40)))
        reader.start()
        try:
            statuses = wait_all(runs, 30)
        finally:
            server.signal(signal.SIGINT)
            reader.join()
        self.assertEqual([0] * 8, statuses, "".join(run.stderr for run in runs))
        self.assertEqual([0], server_status, server.stderr)
        for run in runs:
            self.check_whole(run.stdout, run.stderr, 250)
        # The served tests' lines have no label to tell them apart.
        lines = self.check_whole(server.stdout, server.stderr, 2000, ordered=False)
        # A test's report block stays together: its heading, then its
        # three report lines, with no other test's interval line between.
        headings = [i for i, line in enumerate(lines) if HEADING.fullmatch(line)]
        self.assertEqual(8, len(headings), server.stdout[-2000:])
        kinds = ("real", "calls", "usage")
        for i in headings:
            block = lines[i + 1:i + 4]
            self.assertEqual(len(kinds), len(block))
            for kind, line in zip(kinds, block):
                self.assertRegex(line, "^wrex-r: %s$" % _REPORT_LINES[kind],
                                 "\n".join(lines[i:i + 5]))


if __name__ == "__main__":
    unittest.main()
