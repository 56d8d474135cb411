"""--rr under --control: one serving receiver runs the request/response test
the request asks for, over TCP and UDP, and sends its side's figures back;
--rr --load N runs the round trips alone for the first quarter of --time and
beside N bulk streams for the rest, from the same request, and reports each
phase's round trips."""
import json

from test_control import ControlServer
from wrexlib import WrexTestCase

N = 50


def stream_documents(document):
    return document.get("streams") or [document]


class ControlRoundTripsTest(WrexTestCase):

    @classmethod
    def setUpClass(cls):
        cls.server = ControlServer("--max-streams", 4, "--max-time", 3)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def control(self, *args, json_out=True, timeout=30):
        run = self.start("-t", "--control", "--rr", "-p", self.server.port,
                         *(("--json",) if json_out else ()), *args, "127.0.0.1")
        return run.wait(timeout), run

    def test_each_test_counts_every_transaction_on_both_sides(self):
        # Each row: the options, the request's and the response's length.
        table = [
            ((), 8192, 8192),
            (("-l", 100, "--response", 4000, "--burst", 4), 100, 4000),
            (("-u", "-l", 100), 100, 100),
            # Longer responses than requests: the control token proved the
            # address, so no cookie is asked for.
            (("-u", "-l", 100, "--response", 2000, "--burst", 8), 100, 2000),
            (("-u", "-l", 64, "--parallel", 2), 64, 64),
            (("--parallel", 2, "--interval", 0.05), 8192, 8192),
        ]
        for args, request, response in table:
            with self.subTest(args=args):
                status, run = self.control("-n", N, *args)
                self.assertEqual(0, status, run.stderr)
                self.assertEqual("", run.stderr)
                document = json.loads(run.stdout)
                for stream in stream_documents(document):
                    trips = stream["report"]["round_trips"]
                    self.assertEqual((N, 0), (trips["transactions"], trips["lost"]),
                                     run.stdout)
                    self.assertGreater(trips["latency_ns"]["p50"], 0)
                    # Both sides count the requests' bytes; the receiver's
                    # came back on the control connection.
                    self.assertEqual(N * request, stream["report"]["bytes"])
                    self.assertEqual(N * request, stream["receiver"]["report"]["bytes"])
                    self.assertNotIn("round_trips_idle", stream["report"])
                self.assertEqual(response, document["settings"]["response"])

    def test_text_report_shows_round_trips_and_the_receivers_side(self):
        status, run = self.control("-n", N, "-u", "-l", 100, json_out=False)
        self.assertEqual(0, status, run.stderr)
        lines = run.stdout.splitlines()
        self.assertIn("wrex-t: %d transactions in " % N,
                      [l[:len("wrex-t: %d transactions in " % N)] for l in lines])
        self.assertTrue(any(l.startswith("wrex-t: round trip us: min ") for l in lines))
        self.assertIn("wrex-t: 0 transactions lost", lines)
        self.assertIn("wrex-t: receiver: %d bytes in " % (N * 100),
                      [l[:len("wrex-t: receiver: %d bytes in " % (N * 100))] for l in lines])

    def test_load_reports_each_phase_beside_the_bulk_streams(self):
        for reverse in (False, True):
            with self.subTest(reverse=reverse):
                extra = ("--load-reverse",) if reverse else ()
                status, run = self.control("--load", 2, "--time", 1, *extra)
                self.assertEqual(0, status, run.stderr)
                self.assertEqual("", run.stderr)
                document = json.loads(run.stdout)
                self.assertEqual(2, document["settings"]["load"])
                report = document["report"]
                whole = report["round_trips"]
                idle = report["round_trips_idle"]
                loaded = report["round_trips_loaded"]
                # Each round trip is in one phase, by when its request went.
                self.assertEqual(whole["transactions"],
                                 idle["transactions"] + loaded["transactions"])
                self.assertGreater(idle["transactions"], 0)
                self.assertGreater(loaded["transactions"], 0)
                # The phases split the time, a quarter and three quarters;
                # how many round trips each holds is what the load does to
                # them, which on a busy machine can be fewer under it.
                span = lambda phase: phase["transactions"] / phase["transactions_per_second"]
                self.assertAlmostEqual(0.25, span(idle), delta=0.05)
                self.assertAlmostEqual(0.75, span(loaded), delta=0.05)
                self.assertEqual(sum(c for _, _, c in idle["histogram"]),
                                 idle["transactions"])
                streams = document["streams"]
                self.assertEqual([0, 1, 2], [s["stream"] for s in streams])
                bulk_way = "reverse" if reverse else "forward"
                self.assertEqual(["forward", bulk_way, bulk_way],
                                 [s["direction"] for s in streams])
                for bulk in streams[1:]:
                    other = bulk.get("receiver") or bulk.get("sender")
                    self.assertGreater(bulk["report"]["bytes"], 0)
                    self.assertEqual(bulk["report"]["bytes"], other["report"]["bytes"])
                    # The bulk streams move for the three quarters after
                    # the round trips' own.
                    self.assertLess(bulk["report"]["real_seconds"], 0.95)
                    self.assertGreater(bulk["report"]["real_seconds"], 0.6)
                    self.assertNotIn("round_trips", bulk["report"])

    def test_load_text_report_names_the_phases(self):
        status, run = self.control("--load", 1, "--time", 0.4, json_out=False)
        self.assertEqual(0, status, run.stderr)
        lines = run.stdout.splitlines()
        for phase in ("idle", "loaded"):
            self.assertTrue(any(l.startswith("wrex-t: %s: " % phase) and " transactions in " in l
                                for l in lines), run.stdout)
            self.assertTrue(any(l.startswith("wrex-t: %s: round trip us: min " % phase)
                                for l in lines), run.stdout)
        self.assertTrue(any(l.startswith("wrex-t: receiver: [1] ") and " bytes in " in l
                            for l in lines), run.stdout)

    def test_load_within_the_servers_limits(self):
        # The round trips' stream is one of the test's streams.
        table = [
            (("--load", 4, "--time", 1), "wrex-t: receiver refuses the test: 4 streams at most\n"),
            (("--load", 1, "--time", 4), "wrex-t: receiver refuses the test: 3 s at most\n"),
        ]
        for args, line in table:
            with self.subTest(args=args):
                status, run = self.control(*args, json_out=False)
                self.assertEqual(1, status)
                self.assertEqual(line, run.stderr)

    def test_load_is_refused_outside_a_timed_control_test(self):
        table = [
            (["-t", "--rr", "--load", "2", "--time", "1", "h"],
             "wrex: --load needs --control\n"),
            (["-t", "--control", "--rr", "--load", "2", "h"], "wrex: --load needs --time\n"),
            (["-t", "-s", "--control", "--load", "2", "--time", "1", "h"],
             "wrex: --load needs --rr\n"),
            (["-t", "--control", "--rr", "-u", "--load", "2", "--time", "1", "h"],
             "wrex: --load cannot go with -u\n"),
            (["-t", "--control", "--rr", "--parallel", "2", "--load", "2", "--time", "1", "h"],
             "wrex: --load cannot go with --parallel\n"),
            (["-t", "--control", "--rr", "--load-reverse", "--time", "1", "h"],
             "wrex: --load-reverse needs --load\n"),
            (["-t", "--control", "--rr", "--bidir", "h"], "wrex: --rr cannot go with --bidir\n"),
            (["-t", "--control", "--rr", "--load", "0", "--time", "1", "h"], None),
        ]
        for args, line in table:
            with self.subTest(args=args):
                run = self.start(*args)
                self.assertEqual(1, run.wait(10))
                if line is not None:
                    self.assertEqual(line, run.stderr.splitlines(True)[0])
                else:
                    self.assertTrue(run.stderr.startswith("wrex: --load: bad value"),
                                    run.stderr)


class RoundTripsServerTest(WrexTestCase):
    """A control server given --rr for its plain transmitters still runs
    each request as it asks: a bulk one as bulk, --rr as round trips."""

    @classmethod
    def setUpClass(cls):
        cls.server = ControlServer("--rr", ports=1)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_each_request_runs_the_test_it_asks_for(self):
        for args in ((), ("--rr",)):
            with self.subTest(args=args):
                run = self.start("-t", "-s", "--control", "-n", N, "--json", *args,
                                 "-p", self.server.port, "127.0.0.1")
                self.assertEqual(0, run.wait(30), run.stderr)
                report = json.loads(run.stdout)["report"]
                self.assertEqual(N * 8192, report["bytes"])
                self.assertEqual("--rr" in args, "round_trips" in report)
