"""--seq and --detail over loopback: numbered datagrams on the wire, the
receiver's counts against what was sent, a side without --seq, and the TCP
figures of a connection that loses nothing.
"""
import json
import re
import socket
import struct
import unittest

from wrexlib import WrexTestCase, read_report

MARKER = b' !"#'
ROOM = 4194304  # -b for the receiver: no datagram of these runs is dropped
SEQ_LINE = re.compile(r"wrex-r: (\d+) datagrams, (-?\d+) lost \((-?\d+\.\d{3})%\), "
                      r"(\d+) out of order, (\d+) duplicated, jitter (\d+\.\d{3}) ms")
SENT_LINE = re.compile(r"wrex-t: (\d+) datagrams sent")
TCP_LINE = re.compile(r"wrex-t: (\d+) retransmits, rtt (\d+\.\d\d) ms \(var (\d+\.\d\d)\), "
                      r"cwnd (\d+(?:\.\d)? (?:B|KB|MB))")
def loopback_probes(sent_bytes):
    """Retransmits a loaded machine may show over loopback: a probe or two,
    and spurious ones when acks wait for a CPU; far below one in a hundred
    of the segments (loopback's are up to 64 KiB), where a real loss figure
    or a misread field would be."""
    return 2 + sent_bytes // (100 * 65536)
NOT_NUMBERED = "wrex-r: %d datagrams without a sequence header: give --seq on both sides\n"
TALLIES = "wrex-r: %d --seq tallies not counted as data: give --seq on both sides\n"


def pattern(length):
    return bytes(0x20 + i % 95 for i in range(length))


def header(sequence, tally=False):
    """The header's first 12 bytes; the send time follows."""
    return b"\xe7\xa9\x01" + bytes([1 if tally else 0]) + struct.pack(">Q", sequence)


class SeqRunTest(WrexTestCase):
    def run_pair(self, rx_args, tx_args, nbuf, buflen):
        # The long options follow the host, as in the other offload tests.
        receiver, port = self.receiver("-u", "-s", "-l", buflen, "-b", ROOM, *rx_args,
                                       udp=True)
        transmitter = self.start("-t", "-u", "-s", "-p", port, "-n", nbuf, "-l", buflen,
                                 "127.0.0.1", *tx_args)
        self.assertEqual(transmitter.wait(30), 0, transmitter.stderr)
        self.assertEqual(receiver.wait(30), 0, receiver.stderr)
        return transmitter, receiver

    def test_every_datagram_is_accounted_for(self):
        # received - duplicated + lost = sent, with and without offload and
        # pacing. An unpaced run may overflow the receiver's socket on a
        # busy machine; a paced one into a socket with room loses nothing.
        rows = [
            ([], [], 1),
            (["--gso"], ["--gro"], 44),
            (["--rate", "200M"], [], 1),
            (["--gso", "--rate", "200M"], ["--gro"], 44),
        ]
        nbuf, buflen = 3000, 1472
        for tx_args, rx_args, per_send in rows:
            with self.subTest(tx=tx_args, rx=rx_args):
                transmitter, receiver = self.run_pair(
                    ["--seq", "--detail"] + rx_args,
                    ["--seq", "--detail"] + tx_args, nbuf, buflen)
                *rx_report, rx_detail = receiver.stdout.splitlines()
                *tx_report, tx_detail = transmitter.stdout.splitlines()
                sent = read_report("\n".join(tx_report) + "\n", "-t")
                taken = read_report("\n".join(rx_report) + "\n", "-r")
                self.assertEqual(SENT_LINE.fullmatch(tx_detail).groups(), (str(nbuf),))
                m = SEQ_LINE.fullmatch(rx_detail)
                self.assertIsNotNone(m, receiver.stdout)
                received, lost, _, out_of_order, duplicated, jitter = m.groups()
                self.assertEqual(int(received) - int(duplicated) + int(lost), nbuf)
                self.assertEqual(int(duplicated), 0, rx_detail)
                if "--rate" in tx_args:
                    self.assertEqual(int(lost), 0, rx_detail)
                # The tally is no data on either side; each copy is a call.
                self.assertEqual(sent.bytes, nbuf * buflen)
                self.assertEqual(taken.bytes, int(received) * buflen)
                self.assertEqual(sent.io_calls, -(-nbuf // per_send) + 3 + 6)
                self.assertEqual("", receiver.stderr)

    def test_numbered_datagrams_on_the_wire(self):
        nbuf, buflen = 5, 100
        want_count = 1 + nbuf + 3 + 5
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sink:
            sink.bind(("127.0.0.1", 0))
            sink.settimeout(5)
            transmitter = self.start("-t", "-u", "-s", "-p", sink.getsockname()[1],
                                     "-n", nbuf, "-l", buflen, "127.0.0.1", "--seq")
            got = [sink.recv(65536) for _ in range(want_count)]
            sink.settimeout(0.2)
            self.assertRaises(socket.timeout, sink.recv, 65536)
        self.assertEqual(transmitter.wait(10), 0, transmitter.stderr)
        self.assertEqual(got[0], MARKER)
        sends = []
        for i, datagram in enumerate(got[1:1 + nbuf]):
            self.assertEqual(len(datagram), buflen)
            self.assertEqual(datagram[:12], header(i))
            self.assertEqual(datagram[20:], pattern(buflen)[20:])
            sends.append(struct.unpack(">q", datagram[12:20])[0])
        self.assertEqual(sends, sorted(sends), "send times in order")
        for tally in got[1 + nbuf:4 + nbuf]:
            self.assertEqual(len(tally), 20)
            self.assertEqual(tally[:12], header(nbuf, tally=True))
        self.assertEqual(got[4 + nbuf:], [MARKER] * 5)

    def test_a_side_without_seq(self):
        nbuf, buflen = 500, 1000
        with self.subTest("the receiver alone: it says so, and counts bytes"):
            transmitter, receiver = self.run_pair(["--seq"], [], nbuf, buflen)
            self.assertEqual(read_report(receiver.stdout, "-r").bytes, nbuf * buflen)
            self.assertEqual(receiver.stderr, NOT_NUMBERED % nbuf)
        with self.subTest("the transmitter alone: headers are data, tallies not"):
            transmitter, receiver = self.run_pair([], ["--seq"], nbuf, buflen)
            self.assertEqual(read_report(receiver.stdout, "-r").bytes, nbuf * buflen)
            self.assertEqual((receiver.stderr, transmitter.stderr), (TALLIES % 3, ""))

    def test_a_plain_receiver_drops_exactly_a_tally(self):
        # Crafted: a tally is exactly the 20-byte header with the tally
        # flag; one byte more, another flag or another version is data.
        tally = header(7, tally=True) + struct.pack(">q", 0)
        data = [tally + b"x", b"\xe7\xa9\x01\x00" + tally[4:], b"\xe7\xa9\x02" + tally[3:],
                pattern(20)]
        receiver, port = self.receiver("-u", "-s", "-l", 100, udp=True)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for datagram in [MARKER, tally, tally] + data + [MARKER]:
                s.sendto(datagram, ("127.0.0.1", port))
        self.assertEqual(0, receiver.wait(10), receiver.stderr)
        self.assertEqual(sum(len(d) for d in data), read_report(receiver.stdout, "-r").bytes)
        self.assertEqual(TALLIES % 2, receiver.stderr)

    def test_without_detail_the_text_is_as_before(self):
        nbuf, buflen = 200, 1000
        plain_tx, plain_rx = self.run_pair([], [], nbuf, buflen)
        seq_tx, seq_rx = self.run_pair(["--seq"], ["--seq"], nbuf, buflen)
        for plain, numbered, role in ((plain_tx, seq_tx, "-t"), (plain_rx, seq_rx, "-r")):
            with self.subTest(role):
                # The same lines but for the port of the banner and the
                # figures of the report.
                self.assertEqual(len(plain.stdout.splitlines()),
                                 len(numbered.stdout.splitlines()))
                self.assertEqual(read_report(plain.stdout, role).bytes,
                                 read_report(numbered.stdout, role).bytes)
                self.assertEqual(plain.stdout.splitlines()[1:-3],
                                 numbered.stdout.splitlines()[1:-3])
                self.assertEqual(numbered.stderr, "")

    def test_json_carries_the_counts_per_interval_and_in_the_report(self):
        nbuf, buflen = 4000, 1000
        transmitter, receiver = self.run_pair(
            ["--seq", "--json", "--interval", "0.1"],
            ["--seq", "--json", "--interval", "0.1", "--rate", "80M"], nbuf, buflen)
        rx, tx = json.loads(receiver.stdout), json.loads(transmitter.stdout)
        keys = {"sent", "expected", "received", "lost", "lost_percent", "out_of_order",
                "duplicated", "without_header", "jitter_seconds"}
        for document in (rx, tx):
            self.assertEqual(set(document["report"]["datagrams"]), keys)
            self.assertIsNone(document["report"]["tcp"])
            self.assertTrue(document["settings"]["seq"])
            self.assertGreater(len(document["intervals"]), 2)
        got = rx["report"]["datagrams"]
        self.assertEqual((got["sent"], got["expected"], got["received"], got["lost"]),
                         (None, nbuf, nbuf, 0))
        self.assertGreaterEqual(got["jitter_seconds"], 0)
        self.assertEqual(tx["report"]["datagrams"]["sent"], nbuf)
        self.assertIsNone(tx["report"]["datagrams"]["received"])
        # The intervals' counts add up to the report's.
        self.assertEqual(sum(i["datagrams"]["received"] for i in rx["intervals"]), nbuf)
        self.assertEqual(sum(i["datagrams"]["sent"] for i in tx["intervals"]), nbuf)


UNTRUSTED = ("wrex-r: %d datagrams numbered as no transmitter numbers: "
             "the --seq counts cannot be trusted\n")


class CraftedTrainTest(WrexTestCase):
    """Datagrams no transmitter sends, from Python to a real receiver: each
    train ends at once with figures in range, and a line when the numbers
    cannot be trusted."""

    def train_to_receiver(self, datagrams):
        receiver, port = self.receiver("-u", "-s", "--seq", "--detail", udp=True)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for datagram in [MARKER] + datagrams + [MARKER]:
                s.sendto(datagram, ("127.0.0.1", port))
        self.assertEqual(0, receiver.wait(10), receiver.stderr)
        line = [l for l in receiver.stdout.splitlines() if " datagrams, " in l]
        self.assertEqual(1, len(line), receiver.stdout)
        return SEQ_LINE.match(line[0]).groups(), receiver.stderr

    def test_crafted_numbers_send_times_and_tallies(self):
        top, half = 2 ** 64 - 1, 2 ** 63

        def data(sequence, send_us=0):
            return header(sequence) + struct.pack(">q", send_us) + pattern(100)[20:]

        def tally(count):
            return header(count, tally=True) + bytes(8)

        rows = [
            ("the two highest numbers: used to hang", [data(top - 1), data(top)],
             ("2", "0", "0.000"), 2, False),
            ("0 and 2^63", [data(0), data(half)], ("2", "0", "0.000"), 1, False),
            ("send times at the ends of the range",
             [data(0, 2 ** 63 - 1), data(1, -2 ** 63), data(2, 2 ** 63 - 1)],
             ("3", "0", "0.000"), 0, True),
            ("send times 2^62 apart", [data(0, 0), data(1, 2 ** 62), data(2, 0)],
             ("3", "0", "0.000"), 0, True),
            ("a tally of 2^64 - 1", [data(0), data(1), tally(top)],
             ("2", "0", "0.000"), 1, False),
            ("a real tally: one lost", [data(0), data(1), tally(3)],
             ("2", "1", "33.333"), 0, False),
        ]
        # A send time that jumps by more than any clock does is left out of
        # the jitter: those rows have none. The others have only what the
        # arrivals' spacing gives, which a busy machine makes more than 0.
        for name, datagrams, (received, lost, percent), untrusted, left_out in rows:
            with self.subTest(name):
                groups, stderr = self.train_to_receiver(datagrams)
                self.assertEqual((received, lost, percent), groups[:3])
                if left_out:
                    self.assertEqual("0.000", groups[5], "no jitter from these")
                else:
                    self.assertLess(float(groups[5]), 100.0)
                self.assertEqual(UNTRUSTED % untrusted if untrusted else "", stderr)


class TcpDetailTest(WrexTestCase):
    def test_loopback_connection_gives_its_figures(self):
        receiver, port = self.receiver("-s", "--json")
        transmitter = self.start("-t", "-s", "-p", port, "--time", "0.6",
                                 "--interval", "0.2", "127.0.0.1", "--detail")
        self.assertEqual(transmitter.wait(30), 0, transmitter.stderr)
        self.assertEqual(receiver.wait(30), 0, receiver.stderr)
        lines = transmitter.stdout.splitlines()
        m = TCP_LINE.fullmatch(lines[-1])
        self.assertIsNotNone(m, transmitter.stdout)
        # Loopback loses nothing; on a machine too busy to send an ack in
        # time the system may still probe once or twice (a tail loss
        # probe counts as a retransmit).
        sent = read_report("\n".join(lines[:-1]) + "\n", "-t")
        self.assertLessEqual(int(m.group(1)), loopback_probes(sent.bytes),
                             transmitter.stdout)
        intervals = [line for line in lines if " sec " in line and "+++" not in line]
        self.assertGreaterEqual(len(intervals), 3)
        for line in intervals:
            self.assertRegex(line, r"/sec, \d+ retransmits, rtt \d+\.\d\d ms \(var ")
        document = json.loads(receiver.stdout)
        self.assertIsNone(document["report"]["tcp"], "the receiver has no figures")
        self.assertIsNone(document["report"]["datagrams"])

    def test_json_gives_every_tcp_key(self):
        receiver, port = self.receiver("-s")
        transmitter = self.start("-t", "-s", "-p", port, "-n", 2000, "127.0.0.1", "--json")
        self.assertEqual(transmitter.wait(30), 0, transmitter.stderr)
        self.assertEqual(receiver.wait(30), 0, receiver.stderr)
        report = json.loads(transmitter.stdout)["report"]
        tcp = report["tcp"]
        self.assertEqual(set(tcp), {"retransmits", "rtt_seconds", "rtt_var_seconds",
                                    "cwnd_bytes"})
        self.assertIsInstance(tcp["retransmits"], int)
        self.assertLessEqual(tcp["retransmits"], loopback_probes(report["bytes"]))
        self.assertGreater(tcp["rtt_seconds"], 0)
        self.assertGreater(tcp["cwnd_bytes"], 0)


if __name__ == "__main__":
    unittest.main()
