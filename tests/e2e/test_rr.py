"""--rr over loopback: exact transaction counts over TCP and UDP, a side
without --rr or with other lengths, round trips against a responder of
known delays, a responder that stalls, and UDP losses through a relay that
drops and delays datagrams by a known rule."""
import heapq
import json
import math
import re
import select
import socket
import struct
import threading
import time

from wrexlib import WrexTestCase, free_port, read_report

RATE_LINE = re.compile(r"wrex-([tr]): (?:\[\d+\] |\[sum\] )?(\d+) transactions in "
                       r"\d+\.\d\d real seconds = \d+\.\d\d transactions/s")
BYTES_LINE = re.compile(r"wrex-[tr]: (?:\[\d+\] |\[sum\] )?(\d+) bytes in .* real seconds")
INTERVAL_LINE = re.compile(r"wrex-t: (\d+\.\d\d)-(\d+\.\d\d) sec (\d+\.\d\d) transactions/s "
                           r"p50 (?:[\d.]+ us|none) p99 (?:[\d.]+ us|none)")
LOST_LINE = re.compile(r"wrex-t: (?:\[\d+\] |\[sum\] )?(\d+) transactions lost")
HELLO_TAG = b"wrxr"
HEADER = struct.Struct(">2sBBQq")  # mark, version, flags, number, send time
ERROR = 1 / 128  # the histogram's stated bound on a percentile
# Beyond what the responder held it, a loaded machine may keep a round
# trip waiting for a CPU this long; only the high side gets it.
SLACK_NS = 15_000_000
NOT_GIVEN = "wrex-r: rr: the transmitter did not give --rr: give --rr on both sides\n"
GIVEN = "wrex-r: rr: the transmitter gave --rr: give --rr on both sides\n"
OTHER_HERE = ("wrex-r: rr: the transmitter's --rr has another -l or --response: "
              "give the same on both sides\n")
OTHER_THERE = ("wrex-t: rr: the receiver's --rr has another -l or --response: "
               "give the same on both sides\n")
UNANSWERED = ("wrex-t: rr: the receiver closed the connection unanswered: give --rr, "
              "with the same -l and --response, on both sides\n")
NO_ANSWER = "wrex-t: rr: no answer to the --rr hello: give --rr on both sides\n"
STALLED = "wrex-t: rr: a transaction made no progress within --rr-timeout\n"
GONE = "wrex-t: rr: no response for ten times --rr-timeout: the receiver is gone\n"


def transactions(stdout):
    """{role: [count of each rate line]} of a report."""
    found = {}
    for m in RATE_LINE.finditer(stdout):
        found.setdefault(m.group(1), []).append(int(m.group(2)))
    return found


def read_exactly(conn, length):
    data = b""
    while len(data) < length:
        chunk = conn.recv(length - len(data))
        if not chunk:
            return None
        data += chunk
    return data


class Responder:
    """A --rr receiver in Python over TCP: takes the hello, then answers
    each request of request_length bytes with a response of the same
    length echoing its header, after delay_s(number) seconds. held_ns: how
    long it truly held each one, from its request read to its response
    sent, which a busy machine makes longer than asked."""

    def __init__(self, request_length, delay_s):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(10)
        self.port = self.listener.getsockname()[1]
        self.request_length = request_length
        self.delay_s = delay_s
        self.hello = None
        self.held_ns = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(10)
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.hello = read_exactly(conn, 20)
            while self.delay_s is not None:
                request = read_exactly(conn, self.request_length)
                if request is None:
                    return
                read_ns = time.monotonic_ns()
                number = HEADER.unpack_from(request)[3]
                time.sleep(self.delay_s(number))
                conn.sendall(request)
                self.held_ns.append(time.monotonic_ns() - read_ns)
            # A responder that never answers: it holds the connection until
            # the transmitter gives up.
            conn.recv(1 << 20)
            while conn.recv(1 << 20):
                pass

    def close(self):
        self.listener.close()
        self.thread.join(15)


class Relay:
    """A UDP relay between a transmitter and its receiver: requests go on
    from a socket of its own, responses come back from the port the
    transmitter sent to. Of the data datagrams (neither the 20-byte hello
    or its answer nor a 4-byte end marker) it drops every drop_every-th
    request, holds every late_every-th response for late_s seconds and
    sends every twice_every-th response twice, counting each."""

    def __init__(self, receiver_port, drop_every, late_every, late_s, twice_every):
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.bind(("127.0.0.1", 0))
        self.back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.back.bind(("127.0.0.1", 0))
        self.port = self.front.getsockname()[1]
        self.receiver = ("127.0.0.1", receiver_port)
        self.drop_every, self.late_every, self.late_s = drop_every, late_every, late_s
        self.twice_every = twice_every
        self.requests = self.responses = self.dropped = self.held = self.twice = 0
        self.transmitter = None
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    @staticmethod
    def is_data(datagram):
        return len(datagram) > 4 and not (len(datagram) == 20 and datagram[:3] == b"wrx")

    def run(self):
        waiting = []  # (due, order, datagram): the held responses
        order = 0
        while not self.stop.is_set():
            timeout = 0.05
            if waiting:
                timeout = max(0, min(timeout, waiting[0][0] - time.monotonic()))
            ready, _, _ = select.select([self.front, self.back], [], [], timeout)
            while waiting and waiting[0][0] <= time.monotonic():
                self.front.sendto(heapq.heappop(waiting)[2], self.transmitter)
            if self.front in ready:
                datagram, self.transmitter = self.front.recvfrom(65536)
                if self.is_data(datagram):
                    self.requests += 1
                    if self.requests % self.drop_every == 0:
                        self.dropped += 1
                        continue
                self.back.sendto(datagram, self.receiver)
            if self.back in ready:
                datagram, _ = self.back.recvfrom(65536)
                if self.is_data(datagram):
                    self.responses += 1
                    if self.responses % self.late_every == 0:
                        self.held += 1
                        order += 1
                        heapq.heappush(waiting, (time.monotonic() + self.late_s, order,
                                                 datagram))
                        continue
                    if self.responses % self.twice_every == 0:
                        self.twice += 1
                        self.front.sendto(datagram, self.transmitter)
                self.front.sendto(datagram, self.transmitter)

    def close(self):
        self.stop.set()
        self.thread.join(5)
        self.front.close()
        self.back.close()


class RoundTripTest(WrexTestCase):
    def rr_pair(self, receiver_args, transmitter_args, udp=False):
        """Both sides run to their end: (receiver, transmitter)."""
        proto = ["-u"] if udp else []
        receiver, port = self.receiver(*proto, *receiver_args, udp=udp)
        transmitter = self.start("-t", "-p", port, *proto, *transmitter_args, "127.0.0.1")
        transmitter.wait(30)
        receiver.wait(30)
        return receiver, transmitter

    def test_every_transaction_is_counted_on_both_sides(self):
        # (udp, request length, response, burst, streams)
        cases = [(False, 100, None, 1, 0), (True, 100, None, 1, 0),
                 (False, 100, None, 4, 0), (True, 100, None, 4, 0),
                 (False, 100, 3000, 1, 0), (False, 3000, 20, 4, 0),
                 (True, 1000, 20, 4, 0), (True, 100, None, 1, 2), (False, 1, None, 1, 0),
                 (True, 100, 3000, 4, 0),
                 (False, 100, None, 2, 3)]
        nbuf = 40
        # All at once, each pair on ports of its own: the closing pauses
        # overlap.
        pairs = []
        for udp, length, response, burst, streams in cases:
            both = ["--rr", "-l", length] + (["-u"] if udp else [])
            if response is not None:
                both += ["--response", response]
            if streams:
                both += ["--parallel", streams]
            receiver, port = self.receiver(*both, udp=udp)
            transmitter = self.start("-t", "-p", port, *both, "-n", nbuf, "--burst", burst,
                                     "127.0.0.1")
            pairs.append((receiver, transmitter))
        for (udp, length, response, burst, streams), (receiver, transmitter) in zip(
                cases, pairs):
            with self.subTest(udp=udp, length=length, response=response, burst=burst,
                              streams=streams):
                self.assertEqual((0, 0), (receiver.wait(30), transmitter.wait(30)),
                                 receiver.stderr + transmitter.stderr)
                each = [nbuf] * max(streams, 1)
                summed = [nbuf * streams] if streams else []
                self.assertEqual({"t": each + summed},
                                 transactions(transmitter.stdout), transmitter.stdout)
                self.assertEqual({"r": each + summed},
                                 transactions(receiver.stdout), receiver.stdout)
                lost = [int(n) for n in LOST_LINE.findall(transmitter.stdout)]
                self.assertEqual([0] * len(each + summed) if udp else [], lost)
                # The bytes are the requests', on both sides; a request
                # shorter than its header is raised to it.
                for side in (transmitter, receiver):
                    self.assertEqual([n * max(length, 20) for n in each + summed],
                                     [int(n) for n in BYTES_LINE.findall(side.stdout)])
                # UDP: each request and response a call, the hello and its
                # answer, and the end markers.
                if udp and not streams:
                    self.assertLessEqual(2 * nbuf + 6,
                                         read_report(transmitter.stdout, "-t").io_calls)

    def test_a_server_runs_test_after_test_in_time_with_lines(self):
        for udp in (False, True):
            with self.subTest(udp=udp):
                proto = ["-u"] if udp else []
                server, port = self.receiver("--rr", "-l", 64, "--serve=2", *proto, udp=udp)
                first = self.start("-t", "-p", port, "--rr", "-l", 64, "-n", 30, *proto,
                                   "127.0.0.1")
                self.assertEqual(0, first.wait(30), first.stderr)
                second = self.start("-t", "-p", port, "--rr", "-l", 64, "--time", 0.3,
                                    "--interval", 0.1, *proto, "127.0.0.1")
                self.assertEqual(0, second.wait(30), second.stderr)
                self.assertEqual(0, server.wait(30), server.stderr)
                done = transactions(second.stdout)["t"][0]
                self.assertEqual({"r": [30, done]}, transactions(server.stdout))
                spans = [(float(m.group(1)), float(m.group(2)))
                         for m in INTERVAL_LINE.finditer(second.stdout)]
                # A fourth, short line when the last answers came more than
                # a tenth of an interval past the time.
                self.assertIn(len(spans), (3, 4), second.stdout)
                self.assertEqual((0.0, 0.1), spans[0])

    def test_a_side_without_rr_or_with_other_lengths_is_told(self):
        # (udp, receiver's, transmitter's, receiver's line, transmitter's)
        cases = [(False, ["-s"], ["--rr"], GIVEN, UNANSWERED),
                 (True, ["-s"], ["--rr"], GIVEN, NO_ANSWER),
                 (True, ["-s", "--serve=1"], ["--rr"], GIVEN, NO_ANSWER),
                 (False, ["--rr"], ["-s"], NOT_GIVEN, None),
                 (True, ["--rr"], ["-s"], NOT_GIVEN, None),
                 # A --reverse connector's hello, after which it waits.
                 (False, ["--rr"], ["--reverse", "-s"], NOT_GIVEN, None),
                 (False, ["--rr", "--response", "50"], ["--rr"], OTHER_HERE, UNANSWERED),
                 (True, ["--rr", "--response", "50"], ["--rr"], OTHER_HERE, OTHER_THERE)]
        for udp, receiver_args, transmitter_args, receiver_line, transmitter_line in cases:
            with self.subTest(udp=udp, receiver=receiver_args, transmitter=transmitter_args):
                receiver, transmitter = self.rr_pair(
                    ["-l", 100] + receiver_args, ["-l", 100, "-n", 10] + transmitter_args,
                    udp)
                self.assertEqual(1, receiver.proc.returncode, receiver.stderr)
                self.assertTrue(receiver.stderr.endswith(receiver_line), receiver.stderr)
                if transmitter_line is not None:
                    self.assertEqual(1, transmitter.proc.returncode)
                    self.assertEqual(transmitter_line, transmitter.stderr)

    def test_the_hello_carries_the_lengths_and_burst(self):
        responder = Responder(100, lambda number: 0)
        self.addCleanup(responder.close)
        status, out, err = self.wrex("-t", "-p", responder.port, "--rr", "-l", 100,
                                     "--response", 100, "--burst", 3, "-n", 6, "127.0.0.1")
        self.assertEqual(0, status, err)
        self.assertEqual(b"wrxr\x01\x00\x00\x00" + struct.pack(">iii", 100, 100, 3),
                         responder.hello)

    def percentiles(self, delay_s, nbuf):
        responder = Responder(100, delay_s)
        self.addCleanup(responder.close)
        status, out, err = self.wrex("-t", "-p", responder.port, "--rr", "-l", 100,
                                     "-n", nbuf, "--json", "127.0.0.1")
        self.assertEqual(0, status, err)
        figures = json.loads(out)["report"]["round_trips"]
        self.assertEqual(nbuf, figures["transactions"])
        self.assertEqual(ERROR, figures["relative_error"])
        self.assertEqual(nbuf, len(responder.held_ns))
        return figures["latency_ns"], responder.held_ns

    def assertAbout(self, want_ns, got_ns, what, held_ns):
        """got_ns, the percentile what, within the stated error of want_ns
        below (a delay is never shorter than asked), and above within the
        error and the slack of the same rank of what the responder truly
        held: a round trip takes at least its hold, and a responder kept
        from a CPU holds longer than asked."""
        percent = {"p50": 50, "p90": 90, "p99": 99, "p99_9": 99.9, "max": 100}[what]
        ranked = sorted(held_ns)
        held = ranked[max(1, math.ceil(len(ranked) * percent / 100)) - 1]
        self.assertGreaterEqual(got_ns, want_ns * (1 - ERROR), what)
        self.assertLessEqual(got_ns, held * (1 + ERROR) + SLACK_NS, what)

    def test_percentiles_of_a_constant_delay(self):
        latency, held = self.percentiles(lambda number: 0.002, 50)
        self.assertGreaterEqual(latency["min"], 2_000_000)
        for key in ("p50", "p90"):
            self.assertAbout(2_000_000, latency[key], key, held)

    def test_percentiles_of_every_tenth_late(self):
        # 45 of 50 answered after 2 ms, every tenth after 60 ms: up to the
        # 45th rank (p90) a fast one, the 50th (p99 and above) a slow one.
        latency, held = self.percentiles(
            lambda number: 0.06 if number % 10 == 9 else 0.002, 50)
        self.assertAbout(2_000_000, latency["p50"], "p50", held)
        # p90 is the last fast one: a fast one a busy machine held back
        # (the slack) may stand there, but never a slow one. (A busy machine
        # held a fast one past 20 ms, hence slow ones of 60.)
        self.assertGreaterEqual(latency["p90"], 2_000_000 * (1 - ERROR), "p90")
        self.assertLess(latency["p90"], 60_000_000 * (1 - ERROR), "p90")
        for key in ("p99", "p99_9", "max"):
            self.assertAbout(60_000_000, latency[key], key, held)
        # The mean from the exact sums: 45 x 2 ms + 5 x 60 ms over 50.
        self.assertGreaterEqual(latency["mean"], 7_800_000)

    def test_a_stalled_transaction_ends_the_test(self):
        responder = Responder(100, None)  # takes the hello, never answers
        self.addCleanup(responder.close)
        started = time.monotonic()
        status, out, err = self.wrex("-t", "-p", responder.port, "--rr", "-l", 100,
                                     "-n", 5, "--rr-timeout", 0.2, "127.0.0.1", timeout=10)
        self.assertEqual((1, STALLED), (status, err))
        self.assertLess(time.monotonic() - started, 5)

    def test_a_udp_receiver_gone_silent_ends_the_test(self):
        # It answers the hello, as a receiver with --rr does, then nothing.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as silent:
            silent.bind(("127.0.0.1", 0))
            silent.settimeout(10)
            transmitter = self.start("-t", "-u", "-p", silent.getsockname()[1], "--rr",
                                     "-l", 100, "-n", 1000, "--rr-timeout", 0.05,
                                     "127.0.0.1")
            hello, sender = silent.recvfrom(100)
            self.assertEqual(HELLO_TAG, hello[:4])
            silent.sendto(b"wrxR" + hello[4:], sender)
            self.assertEqual(1, transmitter.wait(10))
        self.assertEqual(GONE, transmitter.stderr)

    def test_udp_losses_are_the_relays_drops_and_late_ones_and_copies_count_once(self):
        receiver, port = self.receiver("-u", "--rr", "-l", 100, udp=True)
        # Held 0.15 s, a response comes after its request's 0.1 s timeout
        # while the test still runs: lost, and never counted again; nor is
        # a second copy.
        relay = Relay(port, drop_every=20, late_every=20, late_s=0.15, twice_every=7)
        self.addCleanup(relay.close)
        nbuf = 200
        transmitter = self.start("-t", "-u", "-p", relay.port, "--rr", "-l", 100,
                                 "-n", nbuf, "--burst", 4, "--rr-timeout", 0.1, "--json",
                                 "127.0.0.1")
        self.assertEqual(0, transmitter.wait(30), transmitter.stderr)
        self.assertEqual(0, receiver.wait(30), receiver.stderr)
        figures = json.loads(transmitter.stdout)["report"]["round_trips"]
        self.assertEqual(10, relay.dropped)
        self.assertGreater(relay.held, 0)
        self.assertGreater(relay.twice, 0)
        self.assertEqual(relay.dropped + relay.held, figures["lost"])
        self.assertEqual(nbuf - figures["lost"], figures["transactions"])
        self.assertEqual({"r": [nbuf - relay.dropped]}, transactions(receiver.stdout))

    def test_a_longer_response_goes_only_to_a_proved_address(self):
        receiver, port = self.receiver("-u", "--rr", "-l", 100, "--response", 3000, udp=True)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as forger:
            forger.settimeout(5)
            forger.sendto(b"wrxr\x01\x00\x00\x00" + struct.pack(">iii", 100, 3000, 1),
                          ("127.0.0.1", port))
            cookie = forger.recv(65536)
            self.assertEqual((20, b"wrxC"), (len(cookie), cookie[:4]))
            # Requests without the cookie's echo, as from a forged address
            # that never saw it: no response, longer or not, comes back.
            for number in range(5):
                forger.sendto(HEADER.pack(b"\xe7\xa9", 1, 0, number, 0) + bytes(80),
                              ("127.0.0.1", port))
            forger.settimeout(0.3)
            self.assertRaises(socket.timeout, forger.recv, 65536)
            # The echo makes the address the flow's: the answer, then
            # responses of their whole length.
            forger.settimeout(5)
            forger.sendto(b"wrxE" + cookie[4:], ("127.0.0.1", port))
            answer = forger.recv(65536)
            self.assertEqual(b"wrxR\x01\x00\x00\x00" + struct.pack(">iii", 100, 3000, 1),
                             answer)
            forger.sendto(HEADER.pack(b"\xe7\xa9", 1, 0, 7, 0) + bytes(80),
                          ("127.0.0.1", port))
            response = forger.recv(65536)
            self.assertEqual(3000, len(response))
            self.assertEqual(7, HEADER.unpack_from(response)[3])
            forger.sendto(b' !"#', ("127.0.0.1", port))
        self.assertEqual(0, receiver.wait(10), receiver.stderr)

    def test_refusals(self):
        cases = [(["-t", "--response", "50", "h"], "wrex: --response needs --rr\n"),
                 (["-r", "--rr-timeout", "1"], "wrex: --rr-timeout needs --rr\n"),
                 (["-t", "--rr", "--reverse", "h"], "wrex: --rr cannot go with --reverse\n"),
                 (["-r", "-u", "--rr", "--seq"], "wrex: --rr cannot go with --seq\n"),
                 (["-t", "--rr", "-l", "-1", "h"],
                  "wrex: -l: bad value \"-1\": TCP needs 0 or more\n"),
                 (["-t", "--rr", "--burst", "65", "h"], "wrex: --burst: bad value \"65\"\n"),
                 (["-t", "--rr", "--rr-timeout", "0.0001", "h"],
                  "wrex: --rr-timeout: bad value \"0.0001\": the shortest is 0.001\n")]
        for args, line in cases:
            with self.subTest(args=args):
                status, out, err = self.wrex(*args)
                self.assertEqual(1, status)
                self.assertEqual(line, err.splitlines(keepends=True)[0])
