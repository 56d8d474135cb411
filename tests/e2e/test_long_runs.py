"""Runs shaped in time and read by programs: --time, --interval, --json and
an interrupt mid-run, over loopback, both families."""
import errno
import json
import os
import re
import signal
import socket
import struct
import threading
import time
import unittest

from wrexlib import (POLL_WAIT, PAUSE_WAIT, TCP_SYN_SENT, WrexTestCase, banner, bytes_read, connections_held,
                     free_port, read_report, udp_queued, wait_for_port, wait_until,
                     waiting_in)

HOSTS = ("127.0.0.1", "::1")
INTERVAL_LINE = re.compile(
    r"wrex(-[rt]): (\d+\.\d\d)-(\d+\.\d\d) sec (\d+) bytes (\d+\.\d\d) (KB|MB|GB|Kbit|Mbit|Gbit)/sec")


def interval_lines(stdout, role):
    """(start, end, bytes) of each interval line of role, in order."""
    lines = []
    for line in stdout.splitlines():
        m = INTERVAL_LINE.fullmatch(line)
        if m and m.group(1) == role:
            lines.append((float(m.group(2)), float(m.group(3)), int(m.group(4))))
    return lines


class TimedRunTest(WrexTestCase):

    def pair(self, host, receiver_args, transmitter_args, udp=False):
        receiver, port = self.receiver(*receiver_args, udp=udp, ipv6=":" in host)
        transmitter = self.start("-t", "-p", port, *transmitter_args, host)
        self.assertEqual(0, transmitter.wait(30), transmitter.stderr)
        self.assertEqual(0, receiver.wait(30), receiver.stderr)
        return receiver, transmitter

    def test_time_bounds_the_run_and_every_byte_arrives(self):
        for host in HOSTS:
            with self.subTest(host=host):
                receiver, transmitter = self.pair(host, ["-s"], ["-s", "--time", "2"])
                sent = read_report(transmitter.stdout, "-t")
                taken = read_report(receiver.stdout, "-r")
                # A loaded two-core machine may stretch the last write.
                self.assertGreaterEqual(sent.real_seconds, 2.0)
                self.assertLess(sent.real_seconds, 3.0)
                self.assertEqual(sent.bytes, taken.bytes)
                self.assertGreater(sent.bytes, 2048 * 8192, "nbuf is no limit with --time alone")

    def test_time_with_a_count_ends_at_whichever_comes_first(self):
        receiver, transmitter = self.pair("127.0.0.1", ["-s"], ["-s", "--time", "20", "-n", "100"])
        self.assertEqual(100 * 8192, read_report(transmitter.stdout, "-t").bytes)

    def test_udp_time_bounds_the_run(self):
        for host in HOSTS:
            with self.subTest(host=host):
                receiver, transmitter = self.pair(
                    host, ["-s", "-u", "-l", "1000", "-b", "4194304"],
                    ["-s", "-u", "-l", "1000", "--time=1.5"], udp=True)
                sent = read_report(transmitter.stdout, "-t")
                taken = read_report(receiver.stdout, "-r")
                self.assertGreaterEqual(sent.real_seconds, 1.5)
                self.assertLess(sent.real_seconds, 2.5)
                self.assertLessEqual(taken.bytes, sent.bytes)
                self.assertEqual(0, taken.bytes % 1000)

    def test_time_ends_a_write_its_receiver_stopped_taking(self):
        # The receiver stops reading at 0.5 s and goes on at 3.5 s: the
        # write waiting for room must end at the deadline, not then.
        receiver, port = self.receiver("-s")
        transmitter = self.start("-t", "-s", "-p", port, "--time", "2", "127.0.0.1")
        wait_until(lambda: any(bytes_read(receiver.proc.pid, port)), 10, "data read")
        receiver.signal(signal.SIGSTOP)
        try:
            time.sleep(3.0)
        finally:
            receiver.signal(signal.SIGCONT)
        self.assertEqual(0, transmitter.wait(30), transmitter.stderr)
        self.assertEqual(0, receiver.wait(30), receiver.stderr)
        sent = read_report(transmitter.stdout, "-t")
        taken = read_report(receiver.stdout, "-r")
        self.assertGreaterEqual(sent.real_seconds, 2.0)
        self.assertLess(sent.real_seconds, 2.3, transmitter.stdout)
        self.assertEqual(sent.bytes, taken.bytes)

    def test_time_ends_a_pacing_pause(self):
        # At 10 kbit/s the first datagram of 8192 bytes is due at 6.4 s.
        receiver, port = self.receiver("-s", "-u", udp=True)
        began = time.monotonic()
        transmitter = self.start("-t", "-s", "-u", "-p", port, "--rate", "10k",
                                 "--time", "2", "127.0.0.1")
        self.assertEqual(0, transmitter.wait(30), transmitter.stderr)
        took = time.monotonic() - began
        self.assertEqual(0, receiver.wait(30), receiver.stderr)
        sent = read_report(transmitter.stdout, "-t")
        self.assertGreaterEqual(sent.real_seconds, 2.0)
        self.assertLess(sent.real_seconds, 2.3, transmitter.stdout)
        self.assertLess(took, 3.5)  # the closing pause of 1 s included
        self.assertEqual(0, sent.bytes)
        self.assertEqual(0, read_report(receiver.stdout, "-r").bytes)

    def test_intervals_cover_the_run_on_both_sides(self):
        # UDP at a rate the receiver keeps up with, so its end marker comes.
        udp_rx = ["-u", "-l", "1000", "-b", "4194304"]
        udp_tx = ["-u", "-l", "1000", "--rate", "100M"]
        for host in HOSTS:
            for udp in (False, True):
                with self.subTest(host=host, udp=udp):
                    self.check_intervals(host, udp_rx if udp else [], udp_tx if udp else [], udp)

    def check_intervals(self, host, rx_proto, tx_proto, udp):
        receiver, transmitter = self.pair(
            host, ["-s", "--interval", "0.5", *rx_proto],
            ["-s", "--time", "2", "--interval=0.5", *tx_proto], udp=udp)
        for run, role in ((transmitter, "-t"), (receiver, "-r")):
            lines = interval_lines(run.stdout, role)
            self.assertEqual(4, len(lines), run.stdout)
            self.assertEqual([0.0, 0.5, 1.0, 1.5], [start for start, _, _ in lines])
            self.assertEqual(read_report(run.stdout, role).bytes,
                             sum(b for _, _, b in lines))
            # Every interval line comes before the report.
            self.assertTrue(run.stdout.splitlines()[-4].startswith(role.join(["wrex", ": 1.50-"])))

    def test_omit_leaves_its_seconds_out_on_both_sides(self):
        # The transmitter runs 1 + 3 s; its first second and the
        # receiver's, from its first data, are lines marked (omitted),
        # and the report counts from the end of them.
        receiver, port = self.receiver("-s", "--omit", "1", "--interval", "1")
        began = time.monotonic()
        transmitter = self.start("-t", "-s", "-p", port, "127.0.0.1", "--time", "3",
                                 "--omit", "1", "--interval", "1")
        self.assertEqual(0, transmitter.wait(30), transmitter.stderr)
        self.assertGreater(time.monotonic() - began, 4)
        self.assertEqual(0, receiver.wait(30), receiver.stderr)
        for run, role in ((transmitter, "-t"), (receiver, "-r")):
            out = run.stdout.splitlines()
            omitted = [i for i, line in enumerate(out) if line.endswith(" (omitted)")]
            self.assertTrue(omitted, run.stdout)
            self.assertTrue(out[omitted[-1] + 1].startswith("wrex%s: 0.00-1.00 sec" % role),
                            run.stdout)
            lines = interval_lines(run.stdout, role)
            report = read_report(run.stdout, role)
            self.assertEqual(report.bytes, sum(b for _, _, b in lines), run.stdout)
            self.assertAlmostEqual(3, report.real_seconds, delta=0.2)
        self.assertEqual([0.0, 1.0, 2.0], [start for start, _, _ in
                                           interval_lines(transmitter.stdout, "-t")])

    def test_omit_starts_the_seq_counts_again(self):
        # Numbers run on across the end of the omitted seconds; each side
        # counts only its own datagrams after it.
        receiver, port = self.receiver("-u", "-s", "-l", "1000", "--seq", "--json",
                                       "--omit", "0.5", "--interval", "0.25", udp=True)
        transmitter = self.start("-t", "-u", "-s", "-l", "1000", "-p", port, "127.0.0.1",
                                 "--seq", "--json", "--rate", "20M", "--time", "0.5",
                                 "--omit", "0.5")
        self.assertEqual(0, transmitter.wait(30), transmitter.stderr)
        self.assertEqual(0, receiver.wait(30), receiver.stderr)
        sent = json.loads(transmitter.stdout)["report"]
        taken = json.loads(receiver.stdout)
        datagrams = taken["report"]["datagrams"]
        self.assertEqual(0.5, taken["settings"]["omit_seconds"])
        # At 20 Mbit/s half a second is 1250 datagrams of 1000 bytes.
        self.assertAlmostEqual(1250, sent["datagrams"]["sent"], delta=20)
        self.assertEqual(sent["bytes"], sent["datagrams"]["sent"] * 1000)
        self.assertEqual(taken["report"]["bytes"], datagrams["received"] * 1000)
        self.assertEqual(taken["report"]["bytes"],
                         sum(i["bytes"] for i in taken["intervals"]))
        self.assertEqual(0, datagrams["lost"])
        self.assertEqual(datagrams["expected"], datagrams["received"])
        self.assertAlmostEqual(sent["datagrams"]["sent"], datagrams["received"], delta=20)

    def test_idle_receiver_still_prints_its_lines(self):
        # A receiver whose transmitter sends nothing for a while: its
        # lines come as the intervals end, with 0 bytes.
        receiver, port = self.receiver("-s", "--interval", "0.2")
        with socket.create_connection(("127.0.0.1", port)) as s:
            time.sleep(1.1)
            s.sendall(b"x" * 1000)
        self.assertEqual(0, receiver.wait(10), receiver.stderr)
        lines = interval_lines(receiver.stdout, "-r")
        self.assertGreaterEqual(len(lines), 5, receiver.stdout)
        self.assertEqual(0, lines[0][2])
        self.assertEqual(1000, sum(b for _, _, b in lines))


class JsonReportTest(WrexTestCase):

    def document(self, run):
        try:
            return json.loads(run.stdout)
        except ValueError as e:
            self.fail("stdout is not one JSON document (%s):\n%s" % (e, run.stdout))

    def test_document_carries_the_figures_of_the_run(self):
        for host in HOSTS:
            for udp in (False, True):
                with self.subTest(host=host, udp=udp):
                    proto = ["-u", "-l", "1000"] if udp else []
                    room = ["-b", "1048576"] if udp else []
                    count = ["-n", "200"] if udp else []
                    receiver, port = self.receiver("-s", "--json", "--interval", "0.5",
                                                   *proto, *room, udp=udp, ipv6=":" in host)
                    transmitter = self.start("-t", "-s", "-p", port, "--json", *proto, *count,
                                             host)
                    self.assertEqual(0, transmitter.wait(30), transmitter.stderr)
                    self.assertEqual(0, receiver.wait(30), receiver.stderr)
                    sent, taken = self.document(transmitter), self.document(receiver)
                    self.assertEqual(("transmitter", "receiver"), (sent["role"], taken["role"]))
                    for doc in (sent, taken):
                        self.assertEqual("udp" if udp else "tcp", doc["settings"]["protocol"])
                        self.assertEqual(port, doc["settings"]["port"])
                        self.assertEqual(0, doc["exit_status"])
                        self.assertIsNone(doc["error"])
                        self.assertFalse(doc["interrupted"])
                        report = doc["report"]
                        self.assertIsInstance(report["bytes"], int)
                        self.assertAlmostEqual(report["bytes_per_second"],
                                               report["bytes"] / report["real_seconds"],
                                               delta=1)
                    self.assertEqual(host, sent["settings"]["host"])
                    self.assertEqual(host, sent["settings"]["address"])
                    self.assertEqual(host, sent["peer"]["address"])
                    self.assertEqual(host, taken["peer"]["address"])
                    self.assertEqual((200000 if udp else 2048 * 8192), sent["report"]["bytes"])
                    self.assertEqual((200 + 6) if udp else 2048, sent["report"]["io_calls"])
                    if not udp:
                        self.assertEqual(sent["report"]["bytes"], taken["report"]["bytes"])
                    self.assertIsNone(sent["intervals"])
                    self.assertEqual(taken["report"]["bytes"],
                                     sum(i["bytes"] for i in taken["intervals"]))

    def test_figures_match_the_text_report(self):
        # The same totals give both forms: a receiver in text and a
        # transmitter in JSON see one stream, byte for byte.
        receiver, port = self.receiver("-s")
        transmitter = self.start("-t", "-s", "-p", port, "--json", "-n", "300", "127.0.0.1")
        self.assertEqual(0, transmitter.wait(30), transmitter.stderr)
        self.assertEqual(0, receiver.wait(30), receiver.stderr)
        doc = self.document(transmitter)["report"]
        self.assertEqual(read_report(receiver.stdout, "-r").bytes, doc["bytes"])
        self.assertRegex(doc["usage"], r"^\d+\.\duser \d+\.\dsys \d+:\d\dreal \d+%$")
        self.assertEqual(300, doc["io_calls"])
        self.assertAlmostEqual(doc["msec_per_call"], doc["real_seconds"] * 1000 / 300, places=6)

    def test_failed_run_gives_the_error_and_its_status(self):
        port = free_port()
        run = self.start("-t", "-s", "--json", "-p", port, "127.0.0.1")
        self.assertEqual(1, run.wait(10))
        doc = self.document(run)
        self.assertEqual({"label": "connect", "code": 10061, "system_code": 111, "system_name": "ECONNREFUSED",
                          "text": "Connection refused"}, doc["error"])
        self.assertEqual(1, doc["exit_status"])
        self.assertIsNone(doc["report"])
        self.assertEqual("wrex-t: connect: Connection refused\nerrno=111\n", run.stderr)

    def test_names_and_texts_are_escaped(self):
        host = 'a"b\\c\x01\xe9'
        wrap = self.own_hosts("127.0.0.1 localhost\n")
        run = self.start("-t", "-s", "--json", host, wrap=wrap)
        self.assertEqual(1, run.wait(10))
        doc = self.document(run)
        self.assertEqual("bad hostname", doc["error"]["label"])
        self.assertEqual(host, doc["settings"]["host"])

    def resetting_receiver(self):
        """A TCP listener that takes 100000 bytes of the stream, so the
        transmitter has measured, then resets the connection."""
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(10)

        def take_then_reset():
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(10)
                taken = 0
                while taken < 100000:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    taken += len(chunk)
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

        thread = threading.Thread(target=take_then_reset)
        thread.start()
        self.addCleanup(thread.join, 15)
        return listener.getsockname()[1]

    def test_each_failure_stage_gives_one_document(self):
        # (stage, arguments, wrap, error label, whether it measured first)
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("0.0.0.0", 0))
        taken.listen(1)
        no_descriptors = ("sh", "-c", 'exec prlimit --nofile=3 "$@" 0<&-', "sh")
        hosts = self.own_hosts("127.0.0.1 localhost\n")
        stages = [
            ("usage", ["-t", "-l", "abc", "127.0.0.1"], (), "usage", False),
            ("look-up", ["-t", "-s", "no-such-host.example"], hosts, "bad hostname", False),
            ("socket", ["-t", "-s", "-p", free_port(), "127.0.0.1"], no_descriptors,
             "socket", False),
            ("bind", ["-r", "-s", "-p", taken.getsockname()[1]], (), "bind", False),
            ("connect", ["-t", "-s", "-p", free_port(), "127.0.0.1"], (), "connect", False),
            ("IO mid-run", lambda: ["-t", "-s", "--time", "30", "-p", self.resetting_receiver(),
                                    "127.0.0.1"], (), "IO", True),
        ]
        for stage, args, wrap, label, measured in stages:
            with self.subTest(stage=stage):
                if wrap is no_descriptors and "ASAN_OPTIONS" in os.environ:
                    self.skipTest("the sanitizers' runtime hangs without a free descriptor")
                args = args() if callable(args) else args  # its receiver waits from now
                run = self.start(*args, "--json", wrap=wrap)
                self.assertEqual(1, run.wait(20), run.stderr)
                self.assertEqual(1, run.stdout.count("\n"), run.stdout)
                doc = self.document(run)
                self.assertEqual((2, 1, False, label),
                                 (doc["format"], doc["exit_status"], doc["interrupted"],
                                  doc["error"]["label"]))
                self.assertIsNone(doc["intervals"])
                self.assertEqual(stage == "usage", doc["settings"] is None)
                report = doc["report"]
                if not measured:
                    self.assertIsNone(report)
                    continue
                # What it measured before the failure, and that it is partial.
                self.assertTrue(report["partial"])
                self.assertGreaterEqual(report["bytes"], 100000)
                self.assertAlmostEqual(report["bits_per_second"], 8 * report["bytes_per_second"],
                                       delta=0.01)
                self.assertIn(doc["error"]["system_code"], (errno.ECONNRESET, errno.EPIPE))

    def test_interrupted_document_keeps_what_it_measured(self):
        receiver, port = self.receiver("-s")
        transmitter = self.start("-t", "-s", "-p", port, "--time", "60", "--json", "127.0.0.1")
        time.sleep(1.0)
        transmitter.signal(signal.SIGINT)
        self.assertEqual(1, transmitter.wait(10), transmitter.stderr)
        self.assertEqual(0, receiver.wait(10), receiver.stderr)
        doc = self.document(transmitter)
        self.assertEqual((True, None, 1), (doc["interrupted"], doc["error"], doc["exit_status"]))
        self.assertIsNone(doc["settings"]["nbuf"], "--time alone: no count limits the run")
        report = doc["report"]
        self.assertTrue(report["partial"])
        self.assertEqual(read_report(receiver.stdout, "-r").bytes, report["bytes"])
        self.assertAlmostEqual(report["bits_per_second"], 8 * report["bytes"] / report["real_seconds"],
                               delta=1)
        # Microseconds, not the text report's milliseconds: all three whole
        # milliseconds would be one chance in a billion.
        self.assertTrue(any(round(report[key] * 1e6) % 1000
                            for key in ("real_seconds", "user_seconds", "system_seconds")),
                        report)
        self.assertGreater(report["cpu_percent"], 0)

    def test_granted_socket_buffer_beside_the_one_asked(self):
        # Far past net.core.rmem_max: the kernel caps it, the note says so.
        with open("/proc/sys/net/core/rmem_max") as f:
            most = int(f.read())
        receiver, port = self.receiver("-s", "-u", "-b", "1g", "--json", udp=True)
        transmitter = self.start("-t", "-s", "-u", "-n", "10", "-p", port, "127.0.0.1")
        self.assertEqual(0, transmitter.wait(10), transmitter.stderr)
        self.assertEqual(0, receiver.wait(10), receiver.stderr)
        self.assertEqual("wrex-r: rcvbuf capped at %d bytes, 1073741824 asked\n" % most,
                         receiver.stderr)
        settings = self.document(receiver)["settings"]
        self.assertEqual((1073741824, most, 2 * most),
                         (settings["sockbufsize"], settings["sockbufsize_granted"],
                          settings["sockbufsize_reported"]))
        # Within the cap: granted as asked, and no note.
        receiver, port = self.receiver("-s", "-u", "-b", "65536", "--json", udp=True)
        transmitter = self.start("-t", "-s", "-u", "-n", "10", "-p", port, "127.0.0.1")
        self.assertEqual(0, transmitter.wait(10), transmitter.stderr)
        self.assertEqual(0, receiver.wait(10), receiver.stderr)
        self.assertEqual("", receiver.stderr)
        self.assertEqual(65536, self.document(receiver)["settings"]["sockbufsize_granted"])


class InterruptTest(WrexTestCase):

    def test_interrupt_mid_run_reports_and_exits_one(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            for udp in (False, True):
                with self.subTest(signal=sig.name, udp=udp):
                    proto = ["-u", "-l", "1000"] if udp else []
                    receiver, port = self.receiver("-s", *proto, udp=udp)
                    if udp:
                        # The receiver reads as fast as it comes: held
                        # still, it shows the datagrams queued for it.
                        receiver.signal(signal.SIGSTOP)
                    transmitter = self.start("-t", "-s", "-p", port, "--time", "60", *proto,
                                             "127.0.0.1")
                    if udp:
                        wait_until(lambda: udp_queued(receiver.proc.pid, port), 10,
                                   "datagrams sent")
                        receiver.signal(signal.SIGCONT)
                        # Caught up again, so that the end markers find room.
                        wait_until(lambda: udp_queued(receiver.proc.pid, port) == 0, 10,
                                   "the queue read")
                    else:
                        wait_until(lambda: any(bytes_read(receiver.proc.pid, port)), 10,
                                   "data read")
                    transmitter.signal(sig)
                    self.assertEqual(1, transmitter.wait(10), transmitter.stderr)
                    self.assertEqual("wrex-t: interrupted\n", transmitter.stderr)
                    sent = read_report(transmitter.stdout, "-t")
                    self.assertGreater(sent.bytes, 0)
                    self.assertLess(sent.real_seconds, 5)
                    # The stream's end, or the end markers, still go out.
                    self.assertEqual(0, receiver.wait(10), receiver.stderr)
                    if not udp:
                        self.assertEqual(sent.bytes, read_report(receiver.stdout, "-r").bytes)

    def test_interrupted_transmitter_does_not_wait_for_its_peers_close(self):
        # A peer that reads all and never closes: only a run that ended by
        # itself waits for the receiver's end.
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            transmitter = self.start("-t", "-s", "-p", listener.getsockname()[1],
                                     "--time", "60", "127.0.0.1")
            listener.settimeout(10)
            peer, _ = listener.accept()
            with peer:
                peer.settimeout(0.05)
                until = time.monotonic() + 0.5
                while time.monotonic() < until:
                    try:
                        peer.recv(1 << 20)
                    except socket.timeout:
                        pass
                transmitter.signal(signal.SIGINT)
                began = time.monotonic()
                while transmitter.running() and time.monotonic() < began + 15:
                    try:
                        peer.recv(1 << 20)
                    except socket.timeout:
                        pass
                self.assertEqual(1, transmitter.wait(5), transmitter.stderr)
                self.assertLess(time.monotonic() - began, 1.5)
                self.assertGreater(read_report(transmitter.stdout, "-t").bytes, 0)

    def test_interrupt_note_comes_before_the_whole_report(self):
        # Both streams in one pipe show the order a person reads.
        merged = ("sh", "-c", 'exec "$@" 2>&1', "sh")
        receiver, port = self.receiver("-s")
        transmitter = self.start("-t", "-s", "-p", port, "--time", "60", "127.0.0.1",
                                 wrap=merged)
        wait_until(lambda: any(bytes_read(receiver.proc.pid, port)), 10, "data read")
        transmitter.signal(signal.SIGINT)
        self.assertEqual(1, transmitter.wait(10), transmitter.stdout)
        sent = read_report(transmitter.stdout, "-t")
        self.assertEqual([banner("-t", port).rstrip("\n"), "wrex-t: socket", "wrex-t: connect",
                          "wrex-t: interrupted", *sent.lines],
                         transmitter.stdout.splitlines())
        self.assertEqual(0, receiver.wait(10), receiver.stderr)
        self.assertEqual(sent.bytes, read_report(receiver.stdout, "-r").bytes)

    def test_interrupted_receiver_and_json(self):
        receiver, port = self.receiver("-s", "-u", "--json", udp=True)
        wait_until(lambda: waiting_in(receiver.proc.pid, POLL_WAIT), 10,
                   "the receiver waiting for data")
        receiver.signal(signal.SIGINT)
        self.assertEqual(1, receiver.wait(10), receiver.stderr)
        self.assertEqual("wrex-r: interrupted\n", receiver.stderr)
        doc = json.loads(receiver.stdout)
        self.assertTrue(doc["interrupted"])
        self.assertEqual(1, doc["exit_status"])
        self.assertEqual(0, doc["report"]["bytes"])
        self.assertTrue(doc["report"]["partial"])

    def test_interrupt_in_a_rate_pause_ends_it_and_sends_no_more(self):
        # At 1 kbit/s the first datagram of 65507 bytes is due in minutes;
        # the interrupt ends the pause and that datagram never goes out.
        # Two signals back to back are one request: the report stays.
        for signals in ((signal.SIGINT,), (signal.SIGTERM, signal.SIGTERM)):
            with self.subTest(signals=[s.name for s in signals]):
                receiver, port = self.receiver("-s", "-u", "-l", "65507", udp=True)
                transmitter = self.start("-t", "-s", "-u", "-l", "65507", "--rate", "1k",
                                         "-p", port, "127.0.0.1")
                wait_until(lambda: waiting_in(transmitter.proc.pid, PAUSE_WAIT), 10,
                           "the transmitter in its pause")
                for sig in signals:
                    transmitter.signal(sig)
                self.assertEqual(1, transmitter.wait(10), transmitter.stderr)
                sent = read_report(transmitter.stdout, "-t")
                self.assertEqual(0, sent.bytes)
                self.assertLess(sent.real_seconds, 5)
                self.assertEqual(0, receiver.wait(10), receiver.stderr)
                self.assertEqual(0, read_report(receiver.stdout, "-r").bytes)

    def test_interrupt_in_set_up_fails_as_an_interrupted_run(self):
        # A receiver waiting to accept, also one started with SIGINT
        # ignored as a script's background job is, and a transmitter whose
        # connect waits on a full backlog.
        ignore_sigint = ("sh", "-c", 'trap "" INT; exec "$@"', "sh")
        for wrap in ((), ignore_sigint):
            for json_args in ((), ("--json",)):
                with self.subTest(ignored=bool(wrap), json=bool(json_args)):
                    port = free_port()
                    run = self.start("-r", "-s", "-p", port, *json_args, wrap=wrap)
                    wait_for_port(port, proc=run)
                    wait_until(lambda: waiting_in(run.proc.pid, POLL_WAIT), 10,
                               "the receiver waiting to accept")
                    run.signal(signal.SIGINT)
                    self.assertEqual(1, run.wait(10), run.stderr)
                    self.assertIn("wrex-r: accept: Interrupted system call\nerrno=4\n",
                                  run.stderr)
                    if json_args:
                        doc = json.loads(run.stdout)
                        self.assertTrue(doc["interrupted"])
                        self.assertEqual(1, doc["exit_status"])
                        self.assertEqual("accept", doc["error"]["label"])
        with socket.socket() as listener, socket.socket() as filler:
            listener.bind(("127.0.0.1", 0))
            listener.listen(0)
            filler.connect(listener.getsockname())
            transmitter = self.start("-t", "-s", "-p", listener.getsockname()[1], "127.0.0.1")
            # In its connect, which the full backlog leaves unanswered.
            wait_until(lambda: connections_held(transmitter.proc.pid, states=(TCP_SYN_SENT,)),
                       10, "the connect under way")
            transmitter.signal(signal.SIGINT)
            self.assertEqual(1, transmitter.wait(10), transmitter.stderr)
            self.assertEqual("wrex-t: connect: Interrupted system call\nerrno=4\n",
                             transmitter.stderr)


if __name__ == "__main__":
    unittest.main()
