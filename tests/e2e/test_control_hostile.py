"""A serving receiver with --control against control peers that are not
honest transmitters: cut, oversized, unknown and garbled requests, a byte a
second, and requests past the server's limits. Each is refused with its
reason, read here from the wire, or dropped, within a bound; none may hold
the server, and a plain transmitter's test right after each is exact."""
import json
import os
import select
import signal
import socket
import struct
import subprocess
import time
import unittest

from wrexlib import WREX, WrexTestCase, free_port

HEADER = 8
ACCEPT, REFUSE = 16, 17
TOKEN = 16
BUSY, OVER_LIMIT, UNKNOWN_VERSION, UNKNOWN_TAG, BAD_REQUEST, GIVE_RATE = 1, 2, 4, 5, 6, 9
# A request must come whole within 5 s of the accept; a drop may take a
# little more on a loaded host.
REQUEST_BOUND = 5.0
SLACK = 1.5
# "At once": a refusal of a request the server has whole.
AT_ONCE = 2.0


def field(tag, value):
    return struct.pack(">HH", tag, len(value)) + value


def message(body, version=1, kind=1, length=None, magic=b"wrxq"):
    """A control message: magic, version, kind, length (true to body unless
    given), then the body."""
    if length is None:
        length = HEADER + len(body)
    return magic + bytes([version, kind]) + struct.pack(">H", length) + body


def request(*fields, **header):
    return message(b"".join(fields), **header)


def u8(v):
    return bytes([v])


def u32(v):
    return struct.pack(">I", v)


def u64(v):
    return struct.pack(">Q", v)


def read_exactly(conn, n, deadline):
    """n bytes from conn, or fewer if it ends first or the deadline passes."""
    got = b""
    while len(got) < n:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        conn.settimeout(left)
        try:
            chunk = conn.recv(n - len(got))
        except socket.timeout:
            break
        except ConnectionResetError:
            break
        if not chunk:
            break
        got += chunk
    return got


def read_reply(conn, deadline):
    """What the server did, by the deadline: ("refused", reason, detail)
    once a whole refusal came and the connection ended after it, ("closed",)
    when it ended without one, or ("open",) when it is still open. Any
    other bytes fail the test: a refusal's detail is printable ASCII."""
    head = read_exactly(conn, HEADER, deadline)
    if not head:
        try:
            conn.settimeout(0)
            still = conn.recv(1)
        except BlockingIOError:
            return ("open",)
        except OSError:
            return ("closed",)
        return ("closed",) if still == b"" else ("bytes", still)
    if len(head) < HEADER or head[:4] != b"wrxa" or head[4] != 1 or head[5] != REFUSE:
        raise AssertionError("no refusal's header: %r" % head)
    length = struct.unpack(">H", head[6:8])[0]
    if not HEADER + 1 <= length <= HEADER + 1 + 200:
        raise AssertionError("a refusal of length %d" % length)
    body = read_exactly(conn, length - HEADER, deadline)
    if len(body) != length - HEADER:
        raise AssertionError("a refusal cut short: %r" % (head + body))
    detail = body[1:]
    if any(c < 0x20 or c > 0x7e for c in detail):
        raise AssertionError("a detail not printable: %r" % detail)
    # Nothing follows a refusal but the end.
    rest = read_exactly(conn, 1, time.monotonic() + AT_ONCE)
    if rest:
        raise AssertionError("bytes after the refusal: %r" % rest)
    return ("refused", body[0], detail.decode())


def has_control():
    try:
        out = subprocess.run([WREX, "--help"], capture_output=True, timeout=10).stdout
    except (OSError, subprocess.TimeoutExpired):
        return False
    return b"--control" in out


@unittest.skipUnless(has_control(), "the wrex under test has no --control")
class ControlHostileTest(WrexTestCase):

    def setUp(self):
        super().setUp()
        self.server, self.port = self.receiver("-s", "--serve", "--control", "--json")
        self.documents = b""
        self.hostile = 0  # peers the server must have given a line each

    def tearDown(self):
        try:
            if self.server.running():
                # Between tests an interrupt ends the server with status 0.
                self.server.signal(signal.SIGINT)
                self.assertEqual(0, self.server.wait(10), self.server.stderr)
                # Each hostile peer has had its one line by then; the
                # plain tests have their accept lines.
                lines = [line for line in self.server.stderr.splitlines()
                         if line != "wrex-r: accept from 127.0.0.1"]
                self.assertEqual(self.hostile, len(lines), self.server.stderr)
                for line in lines:
                    self.assertIn("127.0.0.1", line)
        finally:
            super().tearDown()

    def connect(self):
        conn = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        self.addCleanup(conn.close)
        return conn

    def document_of(self, port, timeout=10.0):
        """The server's JSON document of the test whose peer port is port;
        other documents (of the hostile peers, if any) are passed over."""
        deadline = time.monotonic() + timeout
        pipe = self.server.proc.stdout
        while True:
            while b"\n" in self.documents:
                line, self.documents = self.documents.split(b"\n", 1)
                doc = json.loads(line.decode())
                if (doc.get("peer") or {}).get("port") == port:
                    return doc
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no document of port %d within %.1fs" % (port, timeout))
            ready, _, _ = select.select([pipe], [], [], left)
            if ready:
                chunk = os.read(pipe.fileno(), 65536)
                if not chunk:
                    raise AssertionError("the server ended: %s" % self.server.proc.poll())
                self.documents += chunk

    def assert_honest_test_exact(self):
        """A plain transmitter's test, under the server's options, exact on
        both sides."""
        cport = free_port()
        run = self.start("-t", "-s", "-n", 10, "-p", self.port, "--cport", cport, "127.0.0.1")
        self.assertEqual(0, run.wait(30), run.stderr)
        self.assertIn("wrex-t: 81920 bytes in", run.stdout)
        doc = self.document_of(cport)
        self.assertIsNone(doc["error"])
        self.assertEqual(81920, doc["report"]["bytes"])
        self.assertTrue(self.server.running())

    def refused_at_once(self, data):
        conn = self.connect()
        conn.sendall(data)
        began = time.monotonic()
        reply = read_reply(conn, began + AT_ONCE)
        self.hostile += 1
        return reply

    def test_unsound_requests_are_refused_with_their_reason(self):
        cases = [
            ("a field cut short", request(b"\x00\x02\x00\x04\x00\x00"),
             BAD_REQUEST, "-l cut short"),
            ("version 2", request(field(1, u8(0)), version=2), UNKNOWN_VERSION, None),
            ("an unknown tag", request(field(1, u8(0)), field(200, u8(1))),
             UNKNOWN_TAG, "200"),
            ("a tag twice", request(field(16, u32(2)), field(16, u32(2))),
             BAD_REQUEST, "--parallel given twice"),
            ("a flag of two bytes", request(field(15, b"\x00\x01")),
             BAD_REQUEST, "--seq of 2 bytes"),
            ("direction 7", request(field(17, u8(7))), BAD_REQUEST, "direction out of range"),
            ("another kind", request(kind=3), BAD_REQUEST, None),
            ("UDP --reverse without a rate", request(field(1, u8(1)), field(17, u8(1))),
             GIVE_RATE, "give --rate"),
        ]
        for why, data, reason, detail in cases:
            with self.subTest(why):
                reply = self.refused_at_once(data)
                self.assertEqual("refused", reply[0], reply)
                self.assertEqual(reason, reply[1], reply)
                if detail is not None:
                    self.assertEqual(detail, reply[2])
                self.assert_honest_test_exact()

    def test_requests_past_the_limits_are_refused_by_the_limit(self):
        cases = [
            ("10^6 streams", request(field(16, u32(1000000))),
             OVER_LIMIT, "16 streams at most"),
            ("the most streams the wire states", request(field(16, u32(0x7fffffff))),
             OVER_LIMIT, "16 streams at most"),
            ("the longest time the wire states", request(field(4, u32(0x7fffffff))),
             OVER_LIMIT, "60 s at most"),
            # 10^9 s is past what 32 bits of milliseconds can state.
            ("10^9 seconds", request(field(4, u32(0xffffffff))),
             BAD_REQUEST, "--time out of range"),
            ("UDP sent by the server at 10^18 bits/s",
             request(field(1, u8(1)), field(12, u64(10 ** 18)), field(17, u8(1))),
             OVER_LIMIT, "rate 1G at most"),
        ]
        for why, data, reason, detail in cases:
            with self.subTest(why):
                reply = self.refused_at_once(data)
                self.assertEqual(("refused", reason, detail), reply)
                self.assert_honest_test_exact()

    def test_cut_and_oversized_requests_are_dropped_within_the_bound(self):
        # The server cannot tell a request cut short from a slow one: it
        # waits out the request's bound, no longer. One whose header it
        # cannot believe it may refuse or drop at once.
        cases = [
            ("the header promises more", request(field(2, u32(8192)), length=40), True),
            ("a header cut short, then nothing", b"wrxq\x01", True),
            ("a length past 1024", request(bytes(1100), length=0xffff), False),
            ("a length below the header", request(b"", length=4), False),
            ("the magic, then garbage", b"wrxq" + bytes(range(200, 256)), False),
        ]
        for why, data, must_wait in cases:
            with self.subTest(why):
                conn = self.connect()
                began = time.monotonic()
                conn.sendall(data)
                reply = read_reply(conn, began + REQUEST_BOUND + SLACK)
                took = time.monotonic() - began
                self.hostile += 1
                self.assertIn(reply[0], ("refused", "closed"), reply)
                if reply[0] == "refused":
                    self.assertIn(reply[1], (BAD_REQUEST, UNKNOWN_VERSION), reply)
                if must_wait:
                    self.assertGreater(took, REQUEST_BOUND - 1.0)
                self.assert_honest_test_exact()

    def test_a_byte_a_second_is_dropped_at_the_request_bound(self):
        # A sound request, sent so slowly that it would take 21 s whole.
        data = request(field(2, u32(8192)), field(3, u32(10)), field(19, u8(1)))
        self.assertEqual(HEADER + 8 + 8 + 5, len(data))
        conn = self.connect()
        began = time.monotonic()
        ended = None
        for i, byte in enumerate(data):
            ready, _, _ = select.select([conn], [], [], 0 if i == 0 else 1.0)
            if ready:
                ended = read_reply(conn, time.monotonic() + AT_ONCE)
                break
            try:
                conn.send(bytes([byte]))
            except OSError:
                ended = ("closed",)
                break
        took = time.monotonic() - began
        self.hostile += 1
        self.assertIsNotNone(ended, "the whole request went, a byte a second")
        self.assertIn(ended[0], ("refused", "closed"), ended)
        self.assertGreater(took, REQUEST_BOUND - 1.0)
        self.assertLess(took, REQUEST_BOUND + SLACK)
        self.assert_honest_test_exact()

    def accepted(self, data):
        """The control connection of an accepted request, and its token."""
        conn = self.connect()
        conn.sendall(data)
        reply = read_exactly(conn, HEADER + TOKEN, time.monotonic() + AT_ONCE)
        self.assertEqual(b"wrxa\x01" + bytes([ACCEPT]) + struct.pack(">H", HEADER + TOKEN),
                         reply[:HEADER], reply)
        self.assertEqual(HEADER + TOKEN, len(reply))
        return conn, reply[HEADER:], time.monotonic()

    def test_data_without_the_token_starts_nothing(self):
        # A TCP test's data connections: one with another token is closed
        # at once, a silent one at the bound; neither is taken for the
        # stream, so the test is refused once its streams are overdue.
        conn, token, accepted = self.accepted(request())
        wrong = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        self.addCleanup(wrong.close)
        wrong.sendall(bytes(b ^ 0xff for b in token))
        silent = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        self.addCleanup(silent.close)
        self.assertEqual(b"", read_exactly(wrong, 1, time.monotonic() + AT_ONCE))
        self.assertEqual(("refused", BAD_REQUEST, "streams did not come"),
                         read_reply(conn, accepted + REQUEST_BOUND + SLACK))
        self.assertGreater(time.monotonic() - accepted, REQUEST_BOUND - 1.0)
        self.assertEqual(b"", read_exactly(silent, 1, time.monotonic() + AT_ONCE))
        self.hostile += 1
        self.assert_honest_test_exact()

    def test_a_udp_hello_without_the_token_draws_no_data(self):
        # Under --reverse the server sends to the address and port of each
        # stream's hello: a hello with another token must draw nothing,
        # not a datagram, and the test is refused once overdue.
        conn, token, accepted = self.accepted(
            request(field(1, u8(1)), field(12, u64(10 ** 6)), field(17, u8(1)),
                    field(3, u32(10))))
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as hello:
            wrong = bytes(b ^ 0xff for b in token)
            hello.sendto(b"wrxt" + wrong + b"\x00\x00", ("127.0.0.1", self.port))
            self.assertEqual(("refused", BAD_REQUEST, "streams did not come"),
                             read_reply(conn, accepted + REQUEST_BOUND + SLACK))
            hello.setblocking(False)
            self.assertRaises(BlockingIOError, hello.recv, 65536)
        self.hostile += 1
        self.assert_honest_test_exact()

    def test_the_magic_in_two_reads_is_still_a_request(self):
        # A first read shorter than the magic waits for the rest.
        conn = self.connect()
        conn.sendall(b"wr")
        time.sleep(0.3)  # two reads on the server's side, not a state
        conn.sendall(request(field(200, u8(1)))[2:])
        self.hostile += 1
        self.assertEqual(("refused", UNKNOWN_TAG, "200"),
                         read_reply(conn, time.monotonic() + AT_ONCE))
        self.assert_honest_test_exact()

    def test_garbage_without_the_magic_is_a_plain_test(self):
        # Bytes that are no request are a plain transmitter's data, every
        # one counted, the first read's too.
        data = b"\x00" + os.urandom(4999)
        conn = self.connect()
        cport = conn.getsockname()[1]
        conn.sendall(data)
        conn.shutdown(socket.SHUT_WR)
        doc = self.document_of(cport)
        self.assertIsNone(doc["error"])
        self.assertEqual(5000, doc["report"]["bytes"])
        self.assert_honest_test_exact()


if __name__ == "__main__":
    unittest.main()
