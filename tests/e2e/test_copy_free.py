"""--zerocopy and --skip-rx-copy over loopback: the stream a memory file
sends is byte for byte the pattern a write sends, and a receiver whose
bytes the kernel drops counts exactly what a copying one counts.
"""
import json
import socket
import threading
import unittest

from wrexlib import WrexTestCase, free_port, read_report

ROOM = 4194304  # -b for UDP receivers: no datagram of these runs is dropped
# The long options follow the host, as in the other tests.


def pattern(length):
    return bytes(0x20 + i % 95 for i in range(length))


class StreamSink:
    """A TCP listener that keeps every byte of the one stream it accepts."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(10)
        self.port = self.listener.getsockname()[1]
        self.data = bytearray()
        self.error = None
        self.thread = threading.Thread(target=self._take, daemon=True)
        self.thread.start()

    def _take(self):
        try:
            connection, _ = self.listener.accept()
            with connection:
                connection.settimeout(10)
                while True:
                    chunk = connection.recv(1 << 20)
                    if not chunk:
                        break
                    self.data += chunk
        except OSError as e:
            self.error = e
        finally:
            self.listener.close()

    def wait(self):
        self.thread.join(20)
        if self.thread.is_alive():
            raise AssertionError("the sink is still reading")
        if self.error is not None:
            raise AssertionError("sink: %s" % self.error)
        return bytes(self.data)


class ZeroCopyTransmitTest(WrexTestCase):
    def test_stream_is_the_pattern_in_writes_of_l_bytes(self):
        # -l 0 still makes its calls; sizes below, at and above a page and
        # the pattern's 95-byte cycle.
        for buflen, nbuf in ((0, 5), (1, 3000), (95, 100), (1000, 37), (4096, 300),
                             (65536, 200), (131072, 40), (1048576, 4)):
            with self.subTest(buflen=buflen):
                sink = StreamSink()
                transmitter = self.start("-t", "-s", "-p", sink.port, "-l", buflen,
                                         "-n", nbuf, "127.0.0.1", "--zerocopy")
                self.assertEqual(transmitter.wait(30), 0, transmitter.stderr)
                received = sink.wait()
                expected = pattern(buflen) * nbuf
                self.assertEqual(len(received), len(expected))
                self.assertTrue(received == expected, "the stream is not the pattern")
                sent = read_report(transmitter.stdout, "-t")
                self.assertEqual((sent.bytes, sent.io_calls), (buflen * nbuf, nbuf))

    def test_timed_run_in_json_says_how_it_ran(self):
        receiver, port = self.receiver("-s", "-l", 65536, "--json", "--skip-rx-copy")
        transmitter = self.start("-t", "-s", "-p", port, "-l", 65536, "127.0.0.1",
                                 "--time", "0.3", "--zerocopy", "--json")
        self.assertEqual(transmitter.wait(30), 0, transmitter.stderr)
        self.assertEqual(receiver.wait(30), 0, receiver.stderr)
        sent, taken = json.loads(transmitter.stdout), json.loads(receiver.stdout)
        self.assertEqual((sent["settings"]["zerocopy"], sent["settings"]["skip_rx_copy"]),
                         (True, False))
        self.assertEqual((taken["settings"]["zerocopy"], taken["settings"]["skip_rx_copy"]),
                         (False, True))
        self.assertGreater(sent["report"]["bytes"], 0)
        self.assertEqual(taken["report"]["bytes"], sent["report"]["bytes"])
        # One write per buffer; the time ends the run between two of them.
        self.assertEqual(sent["report"]["bytes"], sent["report"]["io_calls"] * 65536)


class SkipRxCopyTest(WrexTestCase):
    def run_tcp(self, rx_args, tx_args, rx_buflen, tx_buflen, nbuf):
        receiver, port = self.receiver("-s", "-l", rx_buflen, *rx_args)
        transmitter = self.start("-t", "-s", "-p", port, "-l", tx_buflen, "-n", nbuf,
                                 "127.0.0.1", *tx_args)
        self.assertEqual(transmitter.wait(30), 0, transmitter.stderr)
        self.assertEqual(receiver.wait(30), 0, receiver.stderr)
        return read_report(transmitter.stdout, "-t"), read_report(receiver.stdout, "-r")

    def test_tcp_receiver_counts_every_byte_in_reads_of_at_most_l(self):
        for rx_buflen, tx_buflen, tx_args in ((8192, 8192, []), (1000, 65536, []),
                                              (131072, 131072, ["--zerocopy"]),
                                              (1, 3, [])):
            with self.subTest(rx=rx_buflen, tx=tx_buflen, tx_args=tx_args):
                nbuf = 2000
                sent, taken = self.run_tcp(["--skip-rx-copy"], tx_args, rx_buflen,
                                           tx_buflen, nbuf)
                self.assertEqual(taken.bytes, nbuf * tx_buflen)
                self.assertEqual(sent.bytes, nbuf * tx_buflen)
                # Every read but the last (the end of the stream) dropped
                # at least a byte and at most -l of them.
                self.assertGreaterEqual(taken.io_calls - 1, -(-taken.bytes // rx_buflen))
                self.assertLessEqual(taken.io_calls - 1, taken.bytes)

    def run_udp(self, rx_args, tx_args, rx_buflen, tx_buflen, nbuf):
        receiver, port = self.receiver("-u", "-s", "-l", rx_buflen, "-b", ROOM, *rx_args,
                                       udp=True)
        transmitter = self.start("-t", "-u", "-s", "-p", port, "-n", nbuf, "-l", tx_buflen,
                                 "127.0.0.1", *tx_args)
        self.assertEqual(transmitter.wait(30), 0, transmitter.stderr)
        status = receiver.wait(30)
        return status, receiver

    def test_udp_receiver_counts_as_a_copying_one(self):
        # (receiver, transmitter options, -l each side). -l 5 is the
        # shortest data, one byte past a marker.
        rows = [([], [], 1472, 1472),
                ([], [], 5, 5),
                (["--gro"], ["--gso"], 1472, 1472),
                (["--gro"], ["--gso"], 100, 100)]
        nbuf = 2000
        for rx_args, tx_args, rx_buflen, tx_buflen in rows:
            with self.subTest(rx=rx_args, buflen=tx_buflen):
                status, receiver = self.run_udp(rx_args + ["--skip-rx-copy"], tx_args,
                                                rx_buflen, tx_buflen, nbuf)
                self.assertEqual(status, 0, receiver.stderr)
                taken = read_report(receiver.stdout, "-r")
                self.assertEqual(taken.bytes, nbuf * tx_buflen)
                if not rx_args:
                    self.assertEqual(taken.io_calls, nbuf + 2)

    def test_udp_datagram_too_long_fails_as_without_the_option(self):
        for rx_args in ([], ["--gro"]):
            with self.subTest(rx=rx_args):
                outcomes = []
                for skip in ([], ["--skip-rx-copy"]):
                    status, receiver = self.run_udp(rx_args + skip, [], 1000, 1001, 10)
                    outcomes.append((status, receiver.stderr))
                self.assertEqual(outcomes[0], outcomes[1])
                self.assertNotEqual(outcomes[0][0], 0)
                self.assertIn("Message too long", outcomes[0][1])


class RefusalTest(WrexTestCase):
    def test_options_refused_where_they_mean_nothing(self):
        rows = [
            (["-r", "-s", "-T", "--skip-rx-copy"], "wrex: --skip-rx-copy cannot go with -T"),
            (["-r", "-s", "--skip-rx-copy", "-B"], "wrex: --skip-rx-copy cannot go with -B"),
            (["-r", "-u", "-T", "--skip-rx-copy"], "wrex: --skip-rx-copy cannot go with -T"),
            (["-t", "-s", "127.0.0.1", "--skip-rx-copy"],
             "wrex: --skip-rx-copy works only on a receiver (-r)"),
            (["-r", "-s", "--zerocopy"], "wrex: --zerocopy works only on a TCP transmitter (-t)"),
            (["-t", "-u", "-s", "127.0.0.1", "--zerocopy"],
             "wrex: --zerocopy works only on a TCP transmitter (-t)"),
            (["-t", "-s", "127.0.0.1", "--zerocopy=1"], "wrex: --zerocopy takes no value"),
        ]
        for args, line in rows:
            with self.subTest(args=args):
                status, out, err = self.wrex("-p", free_port(), *args)
                self.assertEqual(status, 1)
                self.assertEqual(out, "")
                self.assertEqual(err.splitlines()[0], line)


if __name__ == "__main__":
    unittest.main()
