"""The report of runs that move no data, over loopback."""
import re
import socket
import unittest

from wrexlib import WrexTestCase, free_port, read_report


def zero_report(role, verbose, io_line):
    """Exact patterns of a report of 0 bytes: nothing but the CPU share may
    vary, since the interval holds no socket call and lasts a few
    milliseconds at most (shown as 0.00 seconds, 0:00 elapsed)."""
    tag = "wrex%s: " % role
    lines = [tag + r"0 bytes in 0\.00 real seconds = 0\.00 KB/sec \+\+\+"]
    if verbose:
        lines.append(tag + r"0 bytes in 0\.00 CPU seconds = 0\.00 KB/cpu sec")
    lines.append(tag + io_line)
    lines.append(tag + r"0\.0user 0\.0sys 0:00real \d+%")
    if verbose:
        lines.append(tag + r"buffer address 0x[0-9a-f]+")
    return lines


NO_CALLS = r"0 I/O calls, msec/call = inf, calls/sec = 0\.00"


class ZeroByteReportTest(WrexTestCase):
    def assert_report(self, run, role, verbose, io_line, last_note):
        self.assertEqual(run.wait(15), 0, run.stderr)
        want = zero_report(role, verbose, io_line)
        lines = run.stdout.splitlines()
        # The report follows the last set-up note directly.
        self.assertEqual(lines[-len(want) - 1], "wrex%s: %s" % (role, last_note))
        for pattern, line in zip(want, lines[-len(want):]):
            self.assertRegex(line, "^%s$" % pattern)
        return read_report(run.stdout, role, verbose)

    def test_runs_without_s_report_zero_bytes(self):
        # (receiver options, transmitter options, verbose, alignment of the
        #  transmitter's buffer); None: a UDP receiver with no transmitter.
        rows = [
            ([], [], False, None),
            (["-v"], ["-v", "-A", "4096", "-O", "100"], True, (4096, 100)),
            (["-u"], None, False, None),
            (["-u", "-v"], None, True, None),
        ]
        started = []
        for r_opts, t_opts, _, _ in rows:
            receiver, port = self.receiver(*r_opts, udp="-u" in r_opts)
            transmitter = None
            if t_opts is not None:
                transmitter = self.start("-t", "-p", port, *t_opts, "127.0.0.1")
            started.append((receiver, transmitter))
        for (r_opts, t_opts, verbose, align), (receiver, transmitter) in zip(rows, started):
            with self.subTest(receiver=r_opts, transmitter=t_opts):
                got = self.assert_report(receiver, "-r", verbose, NO_CALLS, "socket")
                if verbose:
                    self.assertEqual(got.buffer_address % 16384, 0)
                if transmitter is not None:
                    got = self.assert_report(transmitter, "-t", verbose, NO_CALLS, "connect")
                    if verbose:
                        self.assertEqual(got.buffer_address % align[0], align[1])

    def test_udp_transmitter_without_s_sends_only_four_markers(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sink:
            sink.bind(("127.0.0.1", 0))
            sink.settimeout(5)
            port = sink.getsockname()[1]
            transmitter = self.start("-t", "-u", "-p", port, "127.0.0.1")
            # Four calls in an interval of k whole milliseconds (0 is read as
            # 1): msec/call and calls/sec follow from k alone.
            io_line = r"4 I/O calls, msec/call = (\d+\.\d\d), calls/sec = (\d+\.\d\d)"
            got = self.assert_report(transmitter, "-t", False, io_line, "socket")
            datagrams = [sink.recv(65536) for _ in range(4)]
            sink.settimeout(0.2)
            self.assertRaises(socket.timeout, sink.recv, 65536)
        self.assertEqual([len(d) for d in datagrams], [4, 4, 4, 4])
        shown = re.search(io_line, got.lines[1]).groups()
        possible = []
        for k in range(1, 100):
            real_seconds = k * 1000 / 1000000.0
            possible.append(("%.2f" % (real_seconds * 1000 / 4), "%.2f" % (4 / real_seconds)))
        self.assertIn(shown, possible)


if __name__ == "__main__":
    unittest.main()
