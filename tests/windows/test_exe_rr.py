"""--rr with wrex.exe under wine against the Linux wrex over loopback, over
TCP and UDP (and UDP with responses longer than the requests, behind the
cookie), each side transmitting: every transaction is answered and
counted on both sides, and the Windows side's lines end in CRLF."""
import re

import winelib
from winelib import START_TIMEOUT, WineTestCase
from wrexlib import free_port, wait_for_port

NBUF = 50
RATE = r"wrex-%s: %d transactions in \d+\.\d\d real seconds = \d+\.\d\d transactions/s%s"
LATENCY = (r"wrex-t: round trip us: min [\d.]+ mean [\d.]+ p50 [\d.]+ p90 [\d.]+ "
           r"p99 [\d.]+ p99\.9 [\d.]+ max [\d.]+ stddev [\d.]+%s")


def setUpModule():
    winelib.start_prefix()


def tearDownModule():
    winelib.stop_prefix()


class RoundTripInteropTest(WineTestCase):
    def test_every_transaction_is_answered_both_ways(self):
        for proto, response in (("tcp", 100), ("udp", 100), ("udp", 1000)):
            for windows_transmits in (True, False):
                with self.subTest(proto=proto, response=response,
                                  windows_transmits=windows_transmits):
                    both = ["--rr", "-l", 100, "--response", response]
                    both += ["-u"] if proto == "udp" else []
                    port = free_port()
                    start_receiver = self.start if windows_transmits else self.start_exe
                    start_transmitter = self.start_exe if windows_transmits else self.start
                    receiver = start_receiver("-r", "-p", port, *both)
                    wait_for_port(port, udp=proto == "udp", timeout=START_TIMEOUT,
                                  proc=receiver)
                    transmitter = start_transmitter("-t", "-p", port, *both, "-n", NBUF,
                                                    "127.0.0.1")
                    self.assertEqual(0, transmitter.wait(START_TIMEOUT), transmitter.stderr)
                    self.assertEqual(0, receiver.wait(START_TIMEOUT), receiver.stderr)
                    t_eol = "\r\n" if windows_transmits else "\n"
                    r_eol = "\n" if windows_transmits else "\r\n"
                    self.assertRegex(transmitter.stdout, RATE % ("t", NBUF, t_eol))
                    self.assertRegex(transmitter.stdout, LATENCY % t_eol)
                    self.assertRegex(receiver.stdout, RATE % ("r", NBUF, r_eol))
                    if proto == "udp":
                        self.assertIn("wrex-t: 0 transactions lost" + t_eol,
                                      transmitter.stdout)
