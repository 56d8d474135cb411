"""--exchange: the receiver's figures printed by the transmitter, the same
as the receiver's own; mismatched sides and fake receivers that answer
badly, each ending with one clear line and the transmitter's own figures
untouched."""
import concurrent.futures
import json
import os
import random
import socket
import struct
import threading
import unittest

from wrexlib import WrexTestCase, free_port, ipv6_only_socket, read_report, wait_for_port

NBUF, BUFLEN = 64, 8192
NO_FIGURES = "wrex-t: receiver sent no figures (is --exchange given on both sides?)\n"
NO_USABLE = "wrex-t: receiver sent no usable figures\n"
TOO_SMALL = "wrex-t: receiver: no figures for a flow this small\n"


def record(nbytes=1000, calls=7, wall=((5, 0), (5, 20000)), cpu=((0, 0),) * 4,
           length=112, version=1, flags=0, real=None, counts=(0, 0, 0, 0), tail=b""):
    """A record of figures laid out as the manual gives it; counts are the
    datagrams received, lost, out of order and the jitter."""
    if real is None:
        real = (wall[1][0] - wall[0][0]) * 1000000 + wall[1][1] - wall[0][1]
    times = [v for pair in wall + cpu for v in pair]
    return (struct.pack(">4sBBHQQ", b"wxfr", version, flags, length, nbytes, calls)
            + struct.pack(">12i", *times) + struct.pack(">q", real)
            + struct.pack(">4Q", *counts) + tail)


def own_report_lines(stdout, count=3):
    """The transmitter's own report: the three lines before its last three."""
    return stdout.splitlines()[-2 * count:-count]


class ExchangeTestCase(WrexTestCase):

    def pair(self, *args, udp=False, host="127.0.0.1", rx=("--exchange",),
             tx=("--exchange",)):
        """One test between a receiver and a transmitter: both Runs ended."""
        proto = ("-u",) if udp else ()
        receiver, port = self.receiver("-s", *proto, *rx, *args, udp=udp,
                                       ipv6=":" in host)
        transmitter = self.start("-t", "-s", *proto, "-p", port, "-n", NBUF,
                                 "-l", BUFLEN, *tx, *args, host)
        self.assertEqual(0, transmitter.wait(), transmitter.stderr)
        self.assertEqual(0, receiver.wait(), receiver.stderr)
        return receiver, transmitter

    def assert_own_figures(self, report, udp):
        self.assertEqual(NBUF * BUFLEN, report.bytes)
        # UDP: the data, the start and end markers and four more end markers.
        self.assertEqual(NBUF + 6 if udp else NBUF, report.io_calls)


class AgreementTest(ExchangeTestCase):

    def test_transmitter_prints_the_receivers_own_lines(self):
        for udp in (False, True):
            for host in ("127.0.0.1", "::1"):
                with self.subTest(udp=udp, host=host):
                    receiver, transmitter = self.pair(udp=udp, host=host)
                    own = read_report(receiver.stdout, "-r")
                    told = read_report(transmitter.stdout, "-t: receiver")
                    self.assertEqual([l.replace("wrex-r:", "wrex-t: receiver:")
                                      for l in own.lines], told.lines)
                    mine = own_report_lines(transmitter.stdout)
                    self.assertTrue(all(l.startswith("wrex-t: ") and "receiver" not in l
                                        for l in mine), transmitter.stdout)
                    self.assertEqual("", transmitter.stderr)

    def test_documents_agree(self):
        for udp in (False, True):
            for host in ("127.0.0.1", "::1"):
                with self.subTest(udp=udp, host=host):
                    receiver, transmitter = self.pair("--json", udp=udp, host=host)
                    sent = json.loads(transmitter.stdout)
                    received = json.loads(receiver.stdout.splitlines()[-1])
                    self.assertNotIn("receiver", received)
                    theirs = sent["receiver"]
                    # The record carries the readings the text report is made
                    # of, to the millisecond; the receiver's own document
                    # times to the microsecond.
                    mine, told = received["report"], theirs["report"]
                    for key in ("bytes", "io_calls", "usage"):
                        self.assertEqual(mine[key], told[key], key)
                    self.assertLessEqual(abs(mine["real_seconds"] - told["real_seconds"]),
                                         0.0011)
                    # The text figure's length has a floor of a millisecond.
                    self.assertAlmostEqual(told["real_seconds"],
                                           max(theirs["real_microseconds"] / 1e6, 0.001),
                                           places=6)
                    self.assertIsNone(theirs["datagrams"])
                    self.assertIsNone(theirs["jitter_seconds"])
                    self.assertEqual(NBUF * BUFLEN, sent["report"]["bytes"])
                    self.assertEqual("", transmitter.stderr)

    def test_numbered_datagrams_come_back_with_their_counts(self):
        receiver, transmitter = self.pair("--seq", "--json", udp=True)
        received = json.loads(receiver.stdout.splitlines()[-1])
        theirs = json.loads(transmitter.stdout)["receiver"]
        counts = received["report"]["datagrams"]
        keys = ("received", "lost", "out_of_order", "duplicated", "without_header")
        self.assertEqual({k: counts[k] for k in keys}, theirs["datagrams"])
        self.assertAlmostEqual(counts["jitter_seconds"], theirs["jitter_seconds"], places=8)
        receiver, transmitter = self.pair("--seq", udp=True)
        told = [l for l in transmitter.stdout.splitlines() if " datagrams, " in l]
        self.assertEqual(1, len(told), transmitter.stdout)
        self.assertRegex(told[0], r"^wrex-t: receiver: \d+ datagrams, \d+ lost, \d+ out of "
                                  r"order, \d+ duplicated, jitter \d+\.\d{3} ms$")


class MismatchTest(ExchangeTestCase):

    def test_transmitter_alone_says_so_and_keeps_its_report(self):
        for udp in (False, True):
            with self.subTest(udp=udp):
                _, transmitter = self.pair(udp=udp, rx=())
                self.assertEqual(NO_FIGURES, transmitter.stderr)
                self.assert_own_figures(read_report(transmitter.stdout, "-t"), udp)
                _, transmitter = self.pair("--json", udp=udp, rx=())
                self.assertEqual(NO_FIGURES, transmitter.stderr)
                self.assertIsNone(json.loads(transmitter.stdout)["receiver"])

    def test_receiver_alone_leaves_a_plain_transmitter_as_it_was(self):
        for udp in (False, True):
            with self.subTest(udp=udp):
                receiver, transmitter = self.pair(udp=udp, tx=())
                self.assertEqual("", transmitter.stderr)
                self.assert_own_figures(read_report(transmitter.stdout, "-t"), udp)
                self.assertNotIn("receiver", transmitter.stdout)
                # Loopback may drop datagrams the receiver had no room for.
                got = read_report(receiver.stdout, "-r").bytes
                self.assertTrue(got == NBUF * BUFLEN or udp and got < NBUF * BUFLEN, got)

    def test_without_data_udp_has_no_marker_to_answer(self):
        # TCP still sends the zero figures back; UDP says only what it
        # says without --exchange.
        for udp in (False, True):
            with self.subTest(udp=udp):
                proto = ("-u",) if udp else ()
                receiver, port = self.receiver(*proto, "--exchange", udp=udp)
                status, out, err = self.wrex("-t", *proto, "-p", port, "--exchange",
                                             "127.0.0.1")
                self.assertEqual(0, status, err)
                self.assertEqual(0, receiver.wait())
                self.assertEqual("wrex-t: no data moved: give -s on both sides\n", err)
                if udp:
                    self.assertNotIn("receiver", out)
                else:
                    self.assertEqual(0, read_report(out, "-t: receiver").bytes)


class FakeReceiver:
    """A receiver in Python on loopback that answers the transmitter's end
    (end of stream, or the UDP end marker) with answer(sender)."""

    def __init__(self, udp, answer):
        self.udp, self.answer, self.error = udp, answer, None
        kind = socket.SOCK_DGRAM if udp else socket.SOCK_STREAM
        self.sock = socket.socket(socket.AF_INET, kind)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        if not udp:
            self.sock.listen(1)
        self.sock.settimeout(20)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            if self.udp:
                markers = 0
                while markers < 2:
                    data, sender = self.sock.recvfrom(65536)
                    markers += len(data) <= 4
                self.answer(self.sock, sender)
            else:
                conn, _ = self.sock.accept()
                with conn:
                    conn.settimeout(20)
                    while conn.recv(65536):
                        pass
                    self.answer(conn, None)
        except Exception as e:  # reported by the test
            self.error = e

    def close(self):
        self.thread.join(20)
        self.sock.close()


def tcp_send(payload):
    def answer(conn, _):
        conn.sendall(payload)
    return answer


def udp_send(payload, source=None):
    """Three copies to the sender, from the fake's socket or from source
    (an address and port of another socket)."""
    def answer(sock, sender):
        if source is None:
            for _ in range(3):
                sock.sendto(payload, sender)
            return
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other:
            other.bind(source)
            for _ in range(3):
                other.sendto(payload, sender)
    return answer


GARBAGE = random.Random(30).randbytes(112)
HUGE_HEADER = record(length=0xffff)[:8]


class FakeReceiverTest(ExchangeTestCase):

    def against(self, fake, *args):
        self.addCleanup(fake.close)
        transmitter = self.start("-t", "-s", *(("-u",) if fake.udp else ()), "-p", fake.port,
                                 "-n", NBUF, "-l", BUFLEN, "--exchange", *args, "127.0.0.1")
        status = transmitter.wait()
        fake.thread.join(20)
        self.assertIsNone(fake.error)
        return status, transmitter

    def test_a_sound_record_is_printed_as_it_says(self):
        # 1000 bytes in 20 ms, 7 calls: the layout read from outside.
        for udp, answer in ((False, tcp_send(record())), (True, udp_send(record()))):
            with self.subTest(udp=udp):
                status, transmitter = self.against(FakeReceiver(udp, answer))
                self.assertEqual(0, status, transmitter.stderr)
                told = read_report(transmitter.stdout, "-t: receiver")
                self.assertEqual("wrex-t: receiver: 1000 bytes in 0.02 real seconds"
                                 " = 48.83 KB/sec +++", told.lines[0])
                self.assertEqual(7, told.io_calls)

    def test_bad_answers_end_with_one_line(self):
        tcp_cases = [
            ("nothing", b"", NO_FIGURES),
            ("truncated", record()[:50], NO_USABLE),
            ("one byte short", record()[:-1], NO_USABLE),
            ("huge length", HUGE_HEADER + b"\0" * 10000, NO_USABLE),
            ("garbage", GARBAGE, NO_USABLE),
            ("version 2", record(version=2), NO_USABLE),
            ("record and more", record() + b"x", NO_USABLE),
        ]
        other_port = free_port(socket.SOCK_DGRAM)
        udp_cases = [
            ("nothing", lambda sock, sender: None, NO_FIGURES),
            ("truncated", udp_send(record()[:50]), NO_USABLE),
            ("huge length", udp_send(HUGE_HEADER + b"\0" * 1000), NO_USABLE),
            ("too long a datagram", udp_send(record() + b"\0" * 60000), NO_USABLE),
            ("garbage", udp_send(GARBAGE), NO_USABLE),
            ("empty", udp_send(b""), NO_USABLE),
            ("from another port", udp_send(record(), ("127.0.0.1", other_port)), NO_FIGURES),
            ("from another address", udp_send(record(), ("127.0.0.2", 0)), NO_FIGURES),
        ]
        runs = [(udp, name, payload if udp else tcp_send(payload), line)
                for udp, cases in ((False, tcp_cases), (True, udp_cases))
                for name, payload, line in cases]
        # Each case is a fake of its own against a transmitter of its own,
        # so a few run at once; each is judged here, in order.
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = [pool.submit(lambda u=udp, a=answer: self.against(FakeReceiver(u, a)))
                       for udp, _, answer, _ in runs]
            for (udp, name, _, line), result in zip(runs, results):
                with self.subTest(udp=udp, case=name):
                    status, transmitter = result.result()
                    self.assertEqual(0, status, transmitter.stderr)
                    self.assertEqual(line, transmitter.stderr)
                    self.assert_own_figures(read_report(transmitter.stdout, "-t"), udp)
                    self.assertNotIn("receiver", transmitter.stdout)

    def test_impossible_figures_are_not_believed(self):
        # Sound records whose figures no receiver of the test could give;
        # only durations are held against the transmitter's own.
        half = 2 ** 31 - 1
        tcp_cases = [
            ("a negative real time", record(wall=((5, 20000), (5, 0)))),
            ("longer than the whole test", record(wall=((5, 0), (60, 0)))),
            ("negative CPU", record(cpu=((-1, 0), (0, 0), (0, 0), (0, 0)))),
            ("CPU running back", record(cpu=((0, 5000), (0, 0), (0, 0), (0, 0)))),
            ("2^64 - 1 calls", record(calls=2 ** 64 - 1)),
            ("2^53 bytes of a 512 KiB test", record(nbytes=2 ** 53)),
            ("a byte more than was sent", record(nbytes=NBUF * BUFLEN + 1)),
            ("datagram counts on TCP", record(flags=1, counts=(64, 0, 0, 0))),
            ("wall readings at the end of the range",
             record(wall=((-half - 1, 0), (half, 0)))),
        ]
        udp_cases = [
            ("more lost than ever sent", record(flags=1, counts=(0, NBUF + 1, 0, 0))),
            ("more taken than sent", record(flags=5, length=128, counts=(NBUF + 2, 0, 0, 0),
                                            tail=struct.pack(">QQ", 1, 0))),
            ("jitter of 2^64 - 1 ns", record(flags=2, counts=(0, 0, 0, 2 ** 64 - 1))),
        ]
        # All at once, each fake on its own port: the closing pauses overlap.
        runs = []
        for udp, cases in ((False, tcp_cases), (True, udp_cases)):
            for name, payload in cases:
                fake = FakeReceiver(udp, udp_send(payload) if udp else tcp_send(payload))
                self.addCleanup(fake.close)
                runs.append((udp, name, fake, self.start(
                    "-t", "-s", *(("-u",) if udp else ()), "-p", fake.port, "-n", NBUF,
                    "-l", BUFLEN, "--exchange", "127.0.0.1")))
        for udp, name, fake, transmitter in runs:
            with self.subTest(udp=udp, case=name):
                self.assertEqual(0, transmitter.wait(), transmitter.stderr)
                fake.thread.join(20)
                self.assertIsNone(fake.error)
                self.assertEqual(NO_USABLE, transmitter.stderr)
                self.assertNotIn("receiver", transmitter.stdout)
        # The same counts within what was sent are believed, the two
        # appended ones included.
        payload = record(flags=5, length=128, counts=(NBUF + 1, 2, 0, 0),
                         tail=struct.pack(">QQ", 1, 3))
        status, transmitter = self.against(FakeReceiver(True, udp_send(payload)))
        self.assertEqual(("", 0), (transmitter.stderr, status))
        self.assertIn("wrex-t: receiver: 65 datagrams, 2 lost, 0 out of order, 1 duplicated\n"
                      "wrex-t: receiver: 3 datagrams without a sequence header\n",
                      transmitter.stdout)

    def test_bad_answer_leaves_receiver_null_in_the_document(self):
        status, transmitter = self.against(FakeReceiver(False, tcp_send(GARBAGE)), "--json")
        self.assertEqual(0, status)
        self.assertEqual(NO_USABLE, transmitter.stderr)
        document = json.loads(transmitter.stdout)
        self.assertIsNone(document["receiver"])
        self.assertEqual(NBUF * BUFLEN, document["report"]["bytes"])


class SmallFlowTest(ExchangeTestCase):
    """A UDP flow's sender may be spoofed, so a receiver answers only a flow
    of at least the three copies of its longest record (384 bytes)."""

    def flow_to_receiver(self, data_bytes):
        """A start marker, data_bytes of data in datagrams of 100 bytes at
        most, an end marker: what came back once the receiver ended."""
        receiver, port = self.receiver("-u", "-s", "--exchange", udp=True)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            data = [bytes(100)] * (data_bytes // 100)
            if data_bytes % 100:
                data.append(bytes(data_bytes % 100))
            for datagram in [b" !\"#"] + data + [b" !\"#"]:
                s.sendto(datagram, ("127.0.0.1", port))
            self.assertEqual(0, receiver.wait(10), receiver.stderr)
            s.setblocking(False)
            answers = []
            while True:
                try:
                    answers.append(s.recv(65536))
                except BlockingIOError:
                    return answers

    def test_a_flow_smaller_than_the_answer_gets_none(self):
        self.assertEqual([], self.flow_to_receiver(0))
        self.assertEqual([], self.flow_to_receiver(383))
        answers = self.flow_to_receiver(384)
        self.assertEqual(3, len(answers))
        self.assertEqual(record(nbytes=384)[:8], answers[0][:8])

    def test_the_small_flows_transmitter_says_so_at_once(self):
        receiver, port = self.receiver("-u", "-s", "--exchange", udp=True)
        status, out, err = self.wrex("-t", "-u", "-s", "-p", port, "-n", 3, "-l", 100,
                                     "--exchange", "127.0.0.1")
        self.assertEqual((0, TOO_SMALL), (status, err))
        self.assertNotIn("receiver", out)
        self.assertEqual(0, receiver.wait())
        self.assertEqual(300, read_report(receiver.stdout, "-r").bytes)


if __name__ == "__main__":
    unittest.main()
