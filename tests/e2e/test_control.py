"""--control: one serving receiver takes any test a transmitter asks for,
plain transmitters beside them, and sends its own figures of each stream
back; what a stream or hello without the test's token gets, and what a
request beyond the server's limits gets."""
import hashlib
import hmac
import json
import os
import signal
import socket
import struct
import tempfile
import time
import unittest

from wrexlib import (WREX, Run, WrexTestCase, bytes_read, connections_held, free_port, read_report,
                     wait_for_port, wait_until)

NBUF, BUFLEN, UDP_BUFLEN = 32, 8192, 1000


def message(kind, body=b""):
    """A control message from the transmitter, as the manual lays it out."""
    return struct.pack(">4sBBH", b"wrxq", 1, kind, 8 + len(body)) + body


def field(tag, fmt, value):
    return struct.pack(">HH", tag, struct.calcsize(">" + fmt)) + struct.pack(">" + fmt, value)


def read_message(sock):
    """The next message from the receiver: (kind, body)."""
    head = b""
    while len(head) < 8:
        chunk = sock.recv(8 - len(head))
        if not chunk:
            raise AssertionError("the receiver closed after %r" % head)
        head += chunk
    magic, version, kind, length = struct.unpack(">4sBBH", head)
    assert (magic, version) == (b"wrxa", 1), head
    body = b""
    while len(body) < length - 8:
        chunk = sock.recv(length - 8 - len(body))
        if not chunk:
            raise AssertionError("the receiver closed inside a message")
        body += chunk
    return kind, body


ACCEPT, REFUSE, FIGURES, DONE, READY = 16, 17, 19, 20, 21


def bytes_after(stdout, tag):
    """The bytes of the last report line that starts with tag."""
    found = [int(l[len(tag):].split()[0]) for l in stdout.splitlines()
             if l.startswith(tag) and " bytes in " in l]
    if not found:
        raise AssertionError("no %r line in:\n%s" % (tag, stdout))
    return found[-1]


class ControlServer:
    """One --serve --control receiver on ports of its own, for a class."""

    def __init__(self, *args, ports=8):
        self.port = free_port(count=ports)
        self.run = Run([WREX, "-r", "-s", "--serve", "--control", "-p", str(self.port)]
                       + [str(a) for a in args])
        wait_for_port(self.port, proc=self.run)
        wait_for_port(self.port, udp=True, proc=self.run)

    def stop(self):
        self.run.signal(2)
        return self.run.wait(10)


def sides(document):
    """Each stream of a transmitter's document: (direction, this side's
    bytes, the other side's bytes), and the same of each direction's sum."""
    streams = document.get("streams") or [
        dict(document, direction="reverse" if "sender" in document else "forward")]
    found = []
    for s in streams:
        other = s.get("receiver") or s.get("sender")
        found.append((s["direction"], s["report"]["bytes"],
                      other["report"]["bytes"] if other else None))
    return found


class ControlTableTest(WrexTestCase):

    @classmethod
    def setUpClass(cls):
        cls.server = ControlServer()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def control(self, *args, json_out=True):
        run = self.start("-t", "-s", "--control", "-p", self.server.port, "-n", NBUF,
                         *(("--json",) if json_out else ()), *args, "127.0.0.1")
        status = run.wait(30)
        return status, run

    def test_each_request_is_exact_on_both_sides(self):
        # Each row: the options; the streams each way; the bytes of each.
        udp = ("-u", "-l", UDP_BUFLEN)
        rate = ("--rate", "100M")
        table = [
            ((), 1, 0, BUFLEN),
            (("--reverse",), 0, 1, BUFLEN),
            (("--bidir",), 1, 1, BUFLEN),
            (("--parallel", 1), 1, 0, BUFLEN),
            (("--parallel", 4), 4, 0, BUFLEN),
            (("--reverse", "--parallel", 4), 0, 4, BUFLEN),
            (("--bidir", "--parallel", 2), 2, 2, BUFLEN),
            (("--zerocopy",), 1, 0, BUFLEN),
            (("--zerocopy", "--reverse"), 0, 1, BUFLEN),
            (udp, 1, 0, UDP_BUFLEN),
            (udp + ("--seq",), 1, 0, UDP_BUFLEN),
            (udp + ("--reverse",) + rate, 0, 1, UDP_BUFLEN),
            (udp + ("--bidir", "--seq") + rate, 1, 1, UDP_BUFLEN),
            (udp + ("--parallel", 4, "--gso", "--gro"), 4, 0, UDP_BUFLEN),
            (udp + ("--reverse", "--parallel", 4, "--gso", "--gro") + rate, 0, 4,
             UDP_BUFLEN),
        ]
        for args, forward, reverse, buflen in table:
            with self.subTest(args=args):
                status, run = self.control(*args)
                self.assertEqual(0, status, run.stderr)
                self.assertEqual("", run.stderr)
                document = json.loads(run.stdout)
                found = sides(document)
                want = [("forward", NBUF * buflen, NBUF * buflen)] * forward + \
                       [("reverse", NBUF * buflen, NBUF * buflen)] * reverse
                self.assertEqual(want, found, run.stdout)
                if "--parallel" in args and forward:
                    self.assertEqual(forward * NBUF * buflen, document["report"]["bytes"])
                    self.assertEqual(forward * NBUF * buflen,
                                     document["receiver"]["report"]["bytes"])
                if "--seq" in args and forward:
                    stream = (document.get("streams") or [document])[0]
                    self.assertEqual(NBUF, stream["receiver"]["datagrams"]["received"])

    def test_text_report_shows_both_sides_and_each_sum(self):
        for args, other in ((("--parallel", 2), "receiver"),
                            (("-u", "-l", UDP_BUFLEN, "--reverse", "--rate", "100M"),
                             "sender")):
            with self.subTest(args=args):
                status, run = self.control(*args, json_out=False)
                self.assertEqual(0, status, run.stderr)
                buflen = UDP_BUFLEN if "-u" in args else BUFLEN
                streams = 2 if "--parallel" in args else 1
                label = "[sum] " if streams > 1 else ""
                total = "%d bytes in " % (streams * NBUF * buflen)
                for tag in ("wrex-t: " + label, "wrex-t: %s: %s" % (other, label)):
                    lines = [l for l in run.stdout.splitlines()
                             if l.startswith(tag) and l[len(tag)].isdigit()
                             and " real seconds = " in l]
                    self.assertEqual([tag + total], [l[:len(tag + total)] for l in lines],
                                     run.stdout)

    def test_plain_and_controlling_transmitters_take_turns(self):
        # One plain test between two controlling ones: a plain test ends
        # with the server's closing pause of a second, so one is enough.
        for i in range(3):
            plain = i == 1
            with self.subTest(plain=plain):
                if plain:
                    run = self.start("-t", "-s", "-p", self.server.port, "-n", NBUF,
                                     "127.0.0.1")
                    self.assertEqual(0, run.wait(30), run.stderr)
                    self.assertEqual(NBUF * BUFLEN, read_report(run.stdout, "-t").bytes)
                else:
                    status, run = self.control()
                    self.assertEqual(0, status, run.stderr)
                    self.assertEqual([("forward", NBUF * BUFLEN, NBUF * BUFLEN)],
                                     sides(json.loads(run.stdout)))

    def test_requests_beyond_a_limit_are_refused_in_one_line(self):
        table = [
            (("--parallel", 17), "wrex-t: receiver refuses the test: 16 streams at most\n"),
            (("--bidir", "--parallel", 9),
             "wrex-t: receiver refuses the test: 16 streams at most\n"),
            (("--time", 61), "wrex-t: receiver refuses the test: 60 s at most\n"),
            (("-u", "--reverse"), "wrex-t: receiver refuses the test: give --rate\n"),
            (("-u", "--reverse", "--rate", "2G"),
             "wrex-t: receiver refuses the test: rate 1G at most\n"),
        ]
        for args, line in table:
            with self.subTest(args=args):
                status, run = self.control(*args, json_out=False)
                self.assertEqual(1, status)
                self.assertEqual(line, run.stderr)
        # --json: the same line, and a document whose error is its text.
        status, run = self.control("--parallel", 17)
        self.assertEqual(1, status)
        document = json.loads(run.stdout)
        self.assertEqual(("control", "receiver refuses the test: 16 streams at most", 1),
                         (document["error"]["label"], document["error"]["text"],
                          document["exit_status"]))
        # And the server serves the next one as if nothing had come.
        status, run = self.control()
        self.assertEqual(0, status, run.stderr)


class ControlStrangersTest(WrexTestCase):

    def request(self, port, *fields):
        control = socket.create_connection(("127.0.0.1", port), timeout=5)
        control.sendall(message(1, b"".join(fields)))
        kind, token = read_message(control)
        self.assertEqual(ACCEPT, kind, token)
        self.assertEqual(16, len(token))
        return control, token

    def figures(self, control):
        kinds = []
        while True:
            kind, body = read_message(control)
            kinds.append(kind)
            if kind == DONE:
                return kinds
            self.assertEqual(FIGURES, kind)
            # direction, stream, then the record: its bytes at 8.
            self.assertEqual(NBUF * BUFLEN, struct.unpack(">Q", body[11:19])[0])

    def honest_test_is_exact(self, port, *args):
        run = self.start("-t", "-s", "--control", "-p", port, "-n", NBUF, "--json",
                         *args, "127.0.0.1")
        self.assertEqual(0, run.wait(30), run.stderr)
        buflen = UDP_BUFLEN if "-u" in args else BUFLEN
        self.assertEqual([("forward", NBUF * buflen, NBUF * buflen)],
                         sides(json.loads(run.stdout)))

    def test_data_connection_without_the_token_is_dropped_and_counted(self):
        server = ControlServer("--serve=2", ports=1)
        control, token = self.request(server.port, field(3, "i", NBUF))
        with socket.create_connection(("127.0.0.1", server.port), timeout=5) as stranger:
            stranger.sendall(bytes(16))
            self.assertEqual(b"", stranger.recv(1))  # closed by the server
        with socket.create_connection(("127.0.0.1", server.port), timeout=5) as data:
            data.sendall(token)
            self.assertEqual((READY, b""), read_message(control))
            data.sendall(b"x" * (NBUF * BUFLEN))
            data.shutdown(socket.SHUT_WR)
            self.assertEqual(b"", data.recv(1))
        self.assertEqual([FIGURES, DONE], self.figures(control))
        control.close()
        self.honest_test_is_exact(server.port)
        self.assertEqual(0, server.run.wait(30), server.run.stderr)
        self.assertIn("wrex-r: 1 connections without the test's token dropped\n",
                      server.run.stderr)

    def test_udp_hello_and_data_without_the_token_are_dropped_and_counted(self):
        server = ControlServer("--serve=2", ports=1)
        control, token = self.request(server.port, field(1, "B", 1),
                                      field(2, "i", UDP_BUFLEN), field(3, "i", NBUF))
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as stranger, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as data:
            stranger.sendto(b"wrxt" + bytes(16) + b"\0\0", ("127.0.0.1", server.port))
            data.sendto(b"wrxt" + token + b"\0\0", ("127.0.0.1", server.port))
            self.assertEqual((READY, b""), read_message(control))
            to = ("127.0.0.1", server.port)
            # A stranger's start marker and data first: no flow of the test.
            stranger.sendto(b' !"#', to)
            for _ in range(3):
                stranger.sendto(b"y" * UDP_BUFLEN, to)
            data.sendto(b' !"#', to)
            for _ in range(NBUF):
                data.sendto(b"x" * UDP_BUFLEN, to)
            data.sendto(b' !"#', to)
        control.sendall(message(4))  # sent
        kinds = []
        while not kinds or kinds[-1] != DONE:
            kind, body = read_message(control)
            kinds.append(kind)
            if kind == FIGURES:
                self.assertEqual(NBUF * UDP_BUFLEN, struct.unpack(">Q", body[11:19])[0])
        self.assertEqual([FIGURES, DONE], kinds)
        control.close()
        self.honest_test_is_exact(server.port, "-u", "-l", UDP_BUFLEN)
        self.assertEqual(0, server.run.wait(30), server.run.stderr)
        self.assertIn("wrex-r: 5 datagrams without the test's token dropped\n",
                      server.run.stderr)

    def test_the_token_from_another_address_joins_nothing(self):
        # 127.0.0.2 is another host's address on loopback: with the right
        # token it still takes no stream of a test 127.0.0.1 asked for.
        server = ControlServer("--serve=2", ports=1)
        control, token = self.request(server.port, field(3, "i", NBUF))
        with socket.socket() as other:
            other.bind(("127.0.0.2", 0))
            other.settimeout(5)
            other.connect(("127.0.0.1", server.port))
            other.sendall(token)
            try:
                self.assertEqual(b"", other.recv(1))
            except ConnectionResetError:
                pass  # turned away as a plain transmitter the server has no room for
        with socket.create_connection(("127.0.0.1", server.port), timeout=5) as data:
            data.sendall(token)
            self.assertEqual((READY, b""), read_message(control))
            data.sendall(b"x" * (NBUF * BUFLEN))
            data.shutdown(socket.SHUT_WR)
            self.assertEqual(b"", data.recv(1))
        self.assertEqual([FIGURES, DONE], self.figures(control))
        control.close()
        control, token = self.request(server.port, field(1, "B", 1),
                                      field(2, "i", UDP_BUFLEN), field(3, "i", NBUF))
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as data:
            other.bind(("127.0.0.2", 0))
            to = ("127.0.0.1", server.port)
            other.sendto(b"wrxt" + token + b"\0\0", to)
            data.sendto(b"wrxt" + token + b"\0\0", to)
            self.assertEqual((READY, b""), read_message(control))
            data.sendto(b' !"#', to)
            for _ in range(NBUF):
                data.sendto(b"x" * UDP_BUFLEN, to)
            data.sendto(b' !"#', to)
        control.sendall(message(4))
        kinds = []
        while not kinds or kinds[-1] != DONE:
            kind, body = read_message(control)
            kinds.append(kind)
            if kind == FIGURES:
                self.assertEqual(NBUF * UDP_BUFLEN, struct.unpack(">Q", body[11:19])[0])
        control.close()
        self.assertEqual(0, server.run.wait(30), server.run.stderr)
        self.assertIn("wrex-r: 1 datagrams without the test's token dropped\n",
                      server.run.stderr)

    def test_receiver_without_control_says_so(self):
        for args in (("--serve=1",), ()):
            with self.subTest(args=args):
                server, port = self.receiver("-s", *args)
                run = self.start("-t", "-s", "--control", "-p", port, "-n", NBUF,
                                 "127.0.0.1")
                self.assertEqual(1, run.wait(30))
                self.assertEqual("wrex-t: receiver has --control not enabled\n",
                                 run.stderr)
                self.assertEqual(1, server.wait(30))
                self.assertIn("give --control to this receiver", server.stderr)

    def test_two_transmitters_of_one_host_at_once_are_each_exact(self):
        # While the first test waits for its data connection, the second
        # transmitter's request comes from the same host: it is a request,
        # not a data connection without the token.
        server = ControlServer("--clients", 2, ports=1)
        for _ in range(6):
            runs = [self.start("-t", "-s", "--control", "-p", server.port, "-n", NBUF,
                               "--json", "127.0.0.1") for _ in range(2)]
            for run in runs:
                self.assertEqual(0, run.wait(30), run.stderr)
                self.assertEqual([("forward", NBUF * BUFLEN, NBUF * BUFLEN)],
                                 sides(json.loads(run.stdout)))
        self.assertEqual(0, server.stop())
        self.assertNotIn("without the test's token", server.run.stderr)

    def test_busy_server_refuses_at_once_and_the_running_test_is_whole(self):
        server = ControlServer(ports=1)
        long_run = self.start("-t", "-s", "--control", "-p", server.port, "--time", "1.5",
                              "127.0.0.1")
        long_run.wait_for_output("wrex-t: connect\n")
        began = time.monotonic()
        status, _, err = self.wrex("-t", "-s", "--control", "-p", server.port, "-n", NBUF,
                                   "127.0.0.1")
        self.assertLess(time.monotonic() - began, 1.0)
        self.assertEqual((1, "wrex-t: receiver busy: 1 test running\n"), (status, err))
        self.assertEqual(0, long_run.wait(30), long_run.stderr)
        own = read_report(long_run.stdout, "-t: receiver")
        self.assertGreater(own.bytes, 0)
        self.assertEqual(0, server.stop())

    def test_interrupted_transmitter_ends_both_sides_reports(self):
        server = ControlServer(ports=1)
        run = self.start("-t", "-s", "--control", "-p", server.port, "--time", "20",
                         "127.0.0.1")
        run.wait_for_output("wrex-t: connect\n")
        time.sleep(0.3)  # some data has moved
        began = time.monotonic()
        run.signal(2)
        self.assertEqual(1, run.wait(10))
        self.assertLess(time.monotonic() - began, 5)
        self.assertIn("wrex-t: interrupted\n", run.stderr)
        told = read_report(run.stdout, "-t: receiver")
        self.assertGreater(told.bytes, 0)
        server.run.wait_for_output("wrex-r: the transmitter stopped the test\n", "stderr")
        self.honest_test_is_exact(server.port)
        self.assertEqual(0, server.stop())

    def test_interrupted_server_still_sends_what_it_measured(self):
        server = ControlServer(ports=1)
        run = self.start("-t", "-s", "--control", "-p", server.port, "--time", "20",
                         "--parallel", 2, "127.0.0.1")
        run.wait_for_output("wrex-t: connect\nwrex-t: socket\nwrex-t: connect\n")
        time.sleep(0.2)
        server.run.signal(2)
        self.assertEqual(1, server.run.wait(10))
        self.assertEqual(1, run.wait(10))
        self.assertEqual("wrex-t: the receiver stopped the test\n", run.stderr)
        told = bytes_after(run.stdout, "wrex-t: receiver: [sum] ")
        self.assertGreater(told, 0)
        self.assertEqual(bytes_after(server.run.stdout, "wrex-r: [sum] "), told)

    def test_a_transmitter_stalled_past_the_servers_drain_still_hears_the_stop(self):
        # Stopped while the interrupted server sends its figures and waits
        # its bound, the transmitter wakes to the resets of its streams'
        # closes with the done already there: whichever a stream meets
        # first, the receiver stopped the test. Eight streams, a few times
        # over, for a stream to meet its reset first.
        for _ in range(3):
            server = ControlServer(ports=1)
            run = self.start("-t", "-s", "--control", "-p", server.port, "--time", "20",
                             "--parallel", 8, "127.0.0.1")
            # Past its tokens, each stream is in its data phase: the test
            # started, not just its connections accepted.
            wait_until(lambda: sum(n > 4096 for n in bytes_read(server.run.proc.pid,
                                                               server.port)) >= 8,
                       what="data on all eight streams")
            run.signal(signal.SIGSTOP)
            try:
                server.run.signal(2)
                self.assertEqual(1, server.run.wait(10))
            finally:
                run.signal(signal.SIGCONT)
            self.assertEqual(1, run.wait(10))
            self.assertEqual("wrex-t: the receiver stopped the test\n", run.stderr)
            self.assertGreater(bytes_after(run.stdout, "wrex-t: receiver: [sum] "), 0)

    def test_max_time_cuts_a_test_of_buffers_and_both_sides_report(self):
        server = ControlServer("--max-time", "0.5", ports=1)
        for args in ((), ("--reverse",)):
            with self.subTest(args=args):
                run = self.start("-t", "-s", "--control", "-p", server.port,
                                 "-n", 100000000, *args, "127.0.0.1")
                self.assertEqual(1, run.wait(30))
                # The limit is said first; a transmitter still sending is
                # stopped by it.
                self.assertEqual("wrex-t: receiver refuses the test: 0.5 s at most\n"
                                 + ("" if args else "wrex-t: the receiver stopped the test\n"),
                                 run.stderr)
                told = read_report(run.stdout, "-t: sender" if args else "-t: receiver")
                self.assertGreater(told.bytes, 0)
                server.run.wait_for_output("(--max-time), test ended\n", "stderr")
        self.honest_test_is_exact(server.port)
        self.assertEqual(0, server.stop())

    def test_vanished_control_peer_ends_its_test_and_the_server_serves_on(self):
        server = ControlServer(ports=1)
        run = self.start("-t", "-s", "--control", "-p", server.port, "-u", "-l", UDP_BUFLEN,
                         "--reverse", "--rate", "50M", "--time", "20", "127.0.0.1")
        run.wait_for_output("wrex-t: socket\n")
        time.sleep(0.2)
        run.kill()
        began = time.monotonic()
        server.run.wait_for_output("wrex-r: the transmitter stopped the test\n", "stderr")
        self.assertLess(time.monotonic() - began, 3)
        self.honest_test_is_exact(server.port, "-u", "-l", UDP_BUFLEN)
        self.assertEqual(0, server.stop())


class ControlKeyTest(WrexTestCase):

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="wrex-key-")
        cls.key = os.path.join(cls.folder.name, "key")
        cls.other = os.path.join(cls.folder.name, "other")
        for path, data in ((cls.key, b"a shared secret\n"), (cls.other, b"another one\n")):
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, 0o600)
        cls.server = ControlServer("--key", cls.key, ports=1)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.folder.cleanup()

    def test_only_the_right_key_runs_a_test(self):
        table = [
            (("--key", self.key), 0, ""),
            (("--key", self.other), 1, "wrex-t: receiver refuses the key\n"),
            ((), 1, "wrex-t: receiver refuses the key\n"),
        ]
        for args, status, err in table:
            with self.subTest(args=args):
                run = self.start("-t", "-s", "--control", "-p", self.server.port, "-n", NBUF,
                                 "--json", *args, "127.0.0.1")
                self.assertEqual((status, err), (run.wait(30), run.stderr))
                if status == 0:
                    self.assertEqual([("forward", NBUF * BUFLEN, NBUF * BUFLEN)],
                                     sides(json.loads(run.stdout)))
        self.server.run.wait_for_output("wrex-r: refused 127.0.0.1", "stderr")

    def test_an_answer_is_good_for_its_own_challenge_only(self):
        request = message(1, field(3, "i", NBUF))
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=5) as first:
            first.sendall(request)
            kind, challenge = read_message(first)
            self.assertEqual((18, 32), (kind, len(challenge)))
        with open(self.key, "rb") as f:
            key = f.read().rstrip(b"\n")
        recorded = hmac.new(key, challenge + request, hashlib.sha256).digest()
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=5) as second:
            second.sendall(request)
            kind, fresh = read_message(second)
            self.assertEqual(18, kind)
            self.assertNotEqual(challenge, fresh)
            second.sendall(message(2, recorded))
            kind, body = read_message(second)
            self.assertEqual((REFUSE, bytes([7])), (kind, body))

    def test_a_key_file_others_can_read_is_refused(self):
        loose = os.path.join(self.folder.name, "loose")
        with open(loose, "wb") as f:
            f.write(b"a shared secret\n")
        os.chmod(loose, 0o644)
        status, out, err = self.wrex("-t", "-s", "--control", "--key", loose, "-p",
                                     self.server.port, "127.0.0.1")
        self.assertEqual(1, status)
        self.assertEqual("wrex-t: key file %s: can be read by others; chmod 600 it\n" % loose,
                         err)


if __name__ == "__main__":
    unittest.main()
