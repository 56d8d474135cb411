"""--rr between wrex.exe under wine and the Linux wrex, each side in turn
the transmitter, over TCP and UDP, one transaction in flight or a burst
with another response size: both sides count -n transactions, none is
lost, and the round-trip figures are ordered and within the timeout. Timed
--parallel streams give interval lines, and each stream's transactions
agree on both sides; wrex.exe serves such tests one after another. The
Windows clock's figures (QueryPerformanceCounter) come out in --json as
the Linux ones do: a histogram that holds every transaction."""
import json
import re
import unittest

import winelib
from winelib import START_TIMEOUT, WineTestCase
from wrexlib import free_port, wait_for_port

NBUF = 40
BUFLEN = 100
TIMEOUT_US = 1e6  # --rr-timeout's default: no round trip counted is longer

# The transmitter's options beyond both sides' --rr -l: alone, and a burst
# with responses of another size than the requests (longer over TCP,
# shorter over UDP).
ROWS = {"tcp": ((), ("--burst", 4, "--response", 300)),
        "udp": ((), ("--burst", 4, "--response", 50))}

LATENCY = re.compile(r"^wrex-t: round trip us: min ([\d.]+) mean ([\d.]+) p50 ([\d.]+) "
                     r"p90 ([\d.]+) p99 ([\d.]+) p99\.9 ([\d.]+) max ([\d.]+) "
                     r"stddev ([\d.]+)\r?$", re.M)


def setUpModule():
    winelib.start_prefix()


def tearDownModule():
    winelib.stop_prefix()


def transactions(stdout, role):
    return [int(n) for n in re.findall(r"^wrex-%s: (\d+) transactions in \d+\.\d\d real "
                                       r"seconds = \d+\.\d\d transactions/s\r?$" % role,
                                       stdout, re.M)]


def labelled(stdout, role, pattern):
    """{label: [each int the pattern's one group matched]} of the role's
    lines that start with a stream's label ([1], [sum])."""
    found = {}
    for label, n in re.findall(r"^wrex-%s: \[(\w+)\] %s" % (role, pattern), stdout, re.M):
        found.setdefault(label, []).append(int(n))
    return found


class RoundTripInteropTest(WineTestCase):
    @classmethod
    def setUpClass(cls):
        why = winelib.lacking(("--rr", "--burst", "--response"))
        if why:
            raise unittest.SkipTest(why)

    def pair(self, windows_transmits, proto, *transmitter_args, receiver_args=()):
        """Runs one test to its end: (transmitter, receiver), both exited 0."""
        both = ["--rr", "-l", BUFLEN] + (["-u"] if proto == "udp" else [])
        # UDP --parallel takes a port a stream, consecutive from port.
        streams = receiver_args[receiver_args.index("--parallel") + 1] \
            if "--parallel" in receiver_args else 1
        port = free_port(count=streams)
        start_receiver = self.start if windows_transmits else self.start_exe
        start_transmitter = self.start_exe if windows_transmits else self.start
        # A --response given on one side must be the other's too.
        response = list(transmitter_args[transmitter_args.index("--response"):][:2]) \
            if "--response" in transmitter_args else []
        receiver = start_receiver("-r", "-p", port, *both, *response, *receiver_args)
        wait_for_port(port, udp=proto == "udp", timeout=START_TIMEOUT, proc=receiver)
        count = [] if "--time" in transmitter_args else ["-n", NBUF]
        transmitter = start_transmitter("-t", "-p", port, *both, *count,
                                        *transmitter_args, "127.0.0.1")
        self.assertEqual(0, transmitter.wait(START_TIMEOUT), transmitter.stderr)
        self.assertEqual(0, receiver.wait(START_TIMEOUT), receiver.stderr)
        return transmitter, receiver

    def test_transactions_are_exact_and_the_round_trips_sane(self):
        for proto, rows in ROWS.items():
            for args in rows:
                for windows_transmits in (True, False):
                    with self.subTest(proto=proto, args=args,
                                      windows_transmits=windows_transmits):
                        transmitter, receiver = self.pair(windows_transmits, proto, *args)
                        self.assertEqual([NBUF], transactions(transmitter.stdout, "t"),
                                         transmitter.stdout)
                        self.assertEqual([NBUF], transactions(receiver.stdout, "r"),
                                         receiver.stdout)
                        found = LATENCY.findall(transmitter.stdout)
                        self.assertEqual(1, len(found), transmitter.stdout)
                        low, mean, p50, p90, p99, p999, high, stddev = map(float, found[0])
                        self.assertLess(0, low)
                        self.assertEqual(sorted([low, p50, p90, p99, p999, high]),
                                         [low, p50, p90, p99, p999, high])
                        self.assertTrue(low <= mean <= high, found[0])
                        self.assertLessEqual(stddev, high - low)
                        self.assertLess(high, TIMEOUT_US)
                        if proto == "udp":
                            self.assertRegex(transmitter.stdout,
                                             r"(?m)^wrex-t: 0 transactions lost\r?$")

    def test_timed_streams_agree_on_both_sides(self):
        for proto in ROWS:
            for windows_transmits in (True, False):
                with self.subTest(proto=proto, windows_transmits=windows_transmits):
                    transmitter, receiver = self.pair(
                        windows_transmits, proto, "--parallel", 2, "--time", 0.5,
                        "--interval", 0.25, receiver_args=("--parallel", 2))
                    total = r"(\d+) transactions in "
                    sent = labelled(transmitter.stdout, "t", total)
                    answered = labelled(receiver.stdout, "r", total)
                    self.assertEqual(["1", "2", "sum"], sorted(sent), transmitter.stdout)
                    self.assertEqual(sent["1"][0] + sent["2"][0], sent["sum"][0])
                    lost = labelled(transmitter.stdout, "t", r"(\d+) transactions lost")
                    for label in sent:
                        self.assertLess(0, sent[label][0])
                        # Over UDP a response lost is a request answered.
                        self.assertEqual(answered.get(label),
                                         [sent[label][0] + lost.get(label, [0])[0]],
                                         receiver.stdout)
                    # Each stream and the sum have the first interval's line.
                    first = labelled(transmitter.stdout, "t",
                                     r"0\.00-0\.25 sec (\d+)\.\d\d transactions/s "
                                     r"p50 [\d.]+ us p99 [\d.]+ us\r?$")
                    self.assertEqual(["1", "2", "sum"], sorted(first), transmitter.stdout)

    def test_windows_serves_round_trips_in_a_row(self):
        for proto in ROWS:
            with self.subTest(proto=proto):
                both = ["--rr", "-l", BUFLEN] + (["-u"] if proto == "udp" else [])
                port = free_port()
                windows = self.start_exe("-r", "-p", port, "--serve=2", *both)
                wait_for_port(port, udp=proto == "udp", timeout=START_TIMEOUT, proc=windows)
                for n in (NBUF, 2 * NBUF):
                    linux = self.start("-t", "-p", port, *both, "-n", n, "127.0.0.1")
                    self.assertEqual(0, linux.wait(START_TIMEOUT), linux.stderr)
                    self.assertEqual([n], transactions(linux.stdout, "t"), linux.stdout)
                self.assertEqual(0, windows.wait(START_TIMEOUT), windows.stderr)
                self.assertEqual([NBUF, 2 * NBUF], transactions(windows.stdout, "r"),
                                 windows.stdout)

    def test_windows_figures_in_json_hold_every_transaction(self):
        for proto in ROWS:
            with self.subTest(proto=proto):
                transmitter, _ = self.pair(True, proto, "--burst", 4, "--json")
                figures = json.loads(transmitter.stdout)["report"]["round_trips"]
                self.assertEqual(NBUF, figures["transactions"])
                self.assertEqual(0, figures["lost"])
                self.assertLess(0, figures["clock_resolution_ns"])
                latency = figures["latency_ns"]
                order = [latency[k] for k in ("min", "p50", "p90", "p99", "p99_9", "max")]
                self.assertEqual(sorted(order), order, latency)
                buckets = figures["histogram"]
                self.assertEqual(NBUF, sum(count for _, _, count in buckets))
                self.assertEqual(sorted(buckets), buckets)
                self.assertTrue(all(low <= high for low, high, _ in buckets), buckets)
                # min and max are exact: each lies in its end's bucket.
                self.assertTrue(buckets[0][0] <= latency["min"] <= buckets[0][1], figures)
                self.assertTrue(buckets[-1][0] <= latency["max"] <= buckets[-1][1], figures)


if __name__ == "__main__":
    unittest.main()
