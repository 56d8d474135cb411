"""wrex.exe under wine cut short by kill -INT on its wine process, which
wine hands to the program as a Ctrl-C, and by a Ctrl-C pressed in its
console (console_ctrl_c.exe): the run reports and exits 1, and its
sockets still work, so the peer ends too."""
import os
import signal
import subprocess
import time
import unittest

import winelib
from winelib import START_TIMEOUT, WineTestCase
from wrexlib import (bytes_read, connections_held, free_port, read_report, tcp_rows, udp_queued,
                     wait_for_port, wait_until)

END_TIMEOUT = 30.0
CTRL_C = os.path.join(os.path.dirname(winelib.WREX_EXE), "console_ctrl_c.exe")
# wrex.exe as a Windows program names it.
WINDOWS_EXE = "Z:" + winelib.WREX_EXE.replace("/", "\\")


def setUpModule():
    winelib.start_prefix()


def tearDownModule():
    winelib.stop_prefix()


def send_queue_full(pid, port):
    """A check for wait_until: whether the send queue of pid's connection
    to port is full, bytes waiting and the peer's receive queue holding
    some, neither changed since the check's last reading."""
    last = []

    def check():
        rows = tcp_rows()
        now = ([row.tx_queue for row in connections_held(pid, rows=rows) if row.remote == port],
               [row.rx_queue for row in rows if row.local == port and row.state == 1])
        full = now == (last[0] if last else None) and now[0] and now[0][0] > 0 and any(now[1])
        last[:] = [now]
        return full
    return check


def receive_queues(port):
    """The bytes waiting to be read on each connection of the receiver at
    port (from ss, as wine's sockets show there)."""
    out = subprocess.run(["ss", "-tnH", "state", "established", "sport = :%d" % port],
                         capture_output=True, text=True, timeout=10).stdout
    return [int(line.split()[0]) for line in out.splitlines() if line.strip()]


class InterruptTest(WineTestCase):

    def started_transmitter(self, linux, port, *args, queued=1):
        """wrex.exe transmitting to a Linux receiver, once it has started
        sending: the receiver has read data from its connection, or over
        UDP, stopped meanwhile, has more than queued bytes waiting."""
        udp = "-u" in args
        if udp:
            linux.signal(signal.SIGSTOP)
        try:
            windows = self.start_exe("-t", "-s", "-p", port, *args, "127.0.0.1")
            if udp:
                wait_until(lambda: udp_queued(linux.proc.pid, port) >= queued, START_TIMEOUT,
                           "datagrams from wrex.exe")
            else:
                wait_until(lambda: any(bytes_read(linux.proc.pid, port)), START_TIMEOUT,
                           "data from wrex.exe")
        finally:
            linux.signal(signal.SIGCONT)
        self.assertTrue(windows.running(), windows.stderr)
        return windows

    def test_udp_transmitter_still_sends_its_end_markers(self):
        port = free_port()
        linux = self.start("-r", "-s", "-u", "-l", "1000", "-p", port)
        wait_for_port(port, udp=True, proc=linux)
        # More than a start marker takes: data has come as well.
        windows = self.started_transmitter(linux, port, "-u", "-l", "1000", "--time", "60",
                                           queued=8192)
        windows.signal(signal.SIGINT)
        self.assertEqual(1, windows.wait(END_TIMEOUT), windows.stderr)
        sent = read_report(windows.stdout, "-t")
        self.assertGreater(sent.bytes, 0)
        self.assertEqual(0, linux.wait(END_TIMEOUT), linux.stderr)

    def test_tcp_transmitter_blocked_in_a_send_reports_after_one(self):
        port = free_port()
        linux = self.start("-r", "-s", "-p", port)
        wait_for_port(port, proc=linux)
        windows = self.started_transmitter(linux, port, "--time", "60")
        linux.signal(signal.SIGSTOP)  # the send buffers fill; a send blocks
        wait_until(send_queue_full(windows.proc.pid, port), START_TIMEOUT,
                   "wrex.exe's send queue full")
        windows.signal(signal.SIGINT)
        self.assertEqual(1, windows.wait(END_TIMEOUT), windows.stderr)
        self.assertGreater(read_report(windows.stdout, "-t").bytes, 0)
        linux.signal(signal.SIGCONT)
        linux.wait(END_TIMEOUT)

    def test_interrupt_ends_a_rate_pause_and_sends_no_more(self):
        port = free_port()
        linux = self.start("-r", "-s", "-u", "-l", "65507", "-p", port)
        wait_for_port(port, udp=True, proc=linux)
        windows = self.started_transmitter(linux, port, "-u", "-l", "65507", "--rate", "1k")
        windows.signal(signal.SIGINT)
        self.assertEqual(1, windows.wait(END_TIMEOUT), windows.stderr)
        self.assertEqual(0, read_report(windows.stdout, "-t").bytes)
        self.assertEqual(0, linux.wait(END_TIMEOUT), linux.stderr)
        self.assertEqual(0, read_report(linux.stdout, "-r").bytes)

    def test_receiver_waiting_to_accept_fails_as_interrupted(self):
        port = free_port()
        windows = self.start_exe("-r", "-s", "-p", port)
        wait_for_port(port, timeout=START_TIMEOUT, proc=windows)
        time.sleep(0.5)
        windows.signal(signal.SIGINT)
        self.assertEqual(1, windows.wait(END_TIMEOUT), windows.stderr)
        self.assertIn("wrex-r: accept: ", windows.stderr)
        self.assertIn("errno=10004", windows.stderr)

    def test_receiver_with_interval_reports_after_one(self):
        # Its receives wake for the interval lines without a system timeout.
        port = free_port()
        windows = self.start_exe("-r", "-s", "--interval", "0.5", "-p", port)
        wait_for_port(port, timeout=START_TIMEOUT, proc=windows)
        linux = self.start("-t", "-s", "--time", "60", "-p", port, "127.0.0.1")
        windows.wait_for_output("0.00-0.50 sec ", timeout=START_TIMEOUT)
        windows.signal(signal.SIGINT)
        self.assertEqual(1, windows.wait(END_TIMEOUT), windows.stderr)
        self.assertGreater(read_report(windows.stdout, "-r").bytes, 0)
        linux.wait(END_TIMEOUT)

    def test_parallel_receiver_ends_every_stream_after_one(self):
        # Each stream's thread waits in a receive once the transmitter
        # stops; the one interrupt ends every wait, and the report comes.
        port = free_port()
        windows = self.start_exe("-r", "-s", "--parallel", "2", "-p", port)
        wait_for_port(port, timeout=START_TIMEOUT, proc=windows)
        linux = self.start("-t", "-s", "--parallel", "2", "--time", "60", "-p", port,
                           "127.0.0.1")
        wait_until(lambda: sum(1 for n in bytes_read(windows.proc.pid, port) if n > 0) == 2,
                   START_TIMEOUT, "data read on both streams")
        linux.signal(signal.SIGSTOP)
        # Both streams read to the end of what came: each thread's next
        # receive waits.
        wait_until(lambda: [0, 0] == receive_queues(port), START_TIMEOUT,
                   "both streams' queues read")
        windows.signal(signal.SIGINT)
        self.assertEqual(1, windows.wait(END_TIMEOUT), windows.stderr)
        self.assertIn("wrex-r: [sum] ", windows.stdout)
        linux.signal(signal.SIGCONT)
        linux.wait(END_TIMEOUT)


class ConsoleCtrlCTest(WineTestCase):

    def test_udp_transmitter_reports_and_its_receiver_ends(self):
        # One Ctrl-C, and two back to back: the same request, the report
        # stays. Paced, so that a busy loopback loses none of the
        # datagrams both sides count.
        for count in (1, 2):
            with self.subTest(count=count):
                port = free_port()
                linux = self.start("-r", "-s", "-u", "-l", "1000", "-p", port)
                wait_for_port(port, udp=True, proc=linux)
                windows = self.start(CTRL_C, 3000, count, 50, WINDOWS_EXE, "-t", "-s", "-u",
                                     "-l", "1000", "--rate", "20M", "--time", "60", "-p", port,
                                     "127.0.0.1",
                                     program=winelib.WINE)
                self.assertEqual(1, windows.wait(START_TIMEOUT), windows.stderr)
                sent = read_report(windows.stdout, "-t")
                self.assertGreater(sent.bytes, 0)
                self.assertLess(sent.real_seconds, 30)
                self.assertEqual(0, linux.wait(END_TIMEOUT), linux.stderr)
                self.assertEqual(sent.bytes, read_report(linux.stdout, "-r").bytes)


if __name__ == "__main__":
    unittest.main()
