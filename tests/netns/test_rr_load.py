"""--rr --load between two hosts whose link leaves host a through a token
bucket of 20 Mbit/s with a deep queue: the round trips alone take about
the path's own time, and beside four bulk streams they wait behind the
queue those fill, so the loaded phase's p99 lies far above the idle one's."""
import json
import shutil
import sys
import unittest

import netnslib
from netnslib import HOST_B, figure
from wrexlib import wait_for_port

netnslib.require_namespaces()
if shutil.which("tc") is None:
    print("skipped: needs tc for the token bucket")
    sys.exit(netnslib.SKIP_STATUS)

PORT = 5001  # each test has namespaces of its own, so no port is shared


class RoundTripsUnderLoad(netnslib.NetnsTestCase):
    def test_loaded_p99_lies_far_above_the_idle_one(self):
        pair = self.hosts()
        # Host a's sending side: the requests and the bulk streams share
        # its queue, up to 400 ms of it at the rate.
        netnslib._run(["ip", "netns", "exec", pair.a, "tc", "qdisc", "add", "dev", pair.va,
                       "root", "tbf", "rate", "20mbit", "burst", "32kbit",
                       "latency", "400ms"])
        server = self.start("-r", "-s", "--serve", "--control", "-p", PORT, netns=pair.b)
        wait_for_port(PORT, netns=pair.b, proc=server)
        transmitter = self.start("-t", "--control", "--rr", "-l", 100, "--load", 4,
                                 "--time", 4, "-p", PORT, "--json", HOST_B, netns=pair.a)
        self.assertEqual(0, transmitter.wait(30), transmitter.stderr)
        document = json.loads(transmitter.stdout)
        report = document["report"]
        idle = report["round_trips_idle"]
        loaded = report["round_trips_loaded"]
        self.assertGreater(idle["transactions"], 0)
        self.assertGreater(loaded["transactions"], 0)
        idle_p99 = idle["latency_ns"]["p99"]
        loaded_p99 = loaded["latency_ns"]["p99"]
        bulk = sum(s["report"]["bytes"] for s in document["streams"][1:])
        seconds = max(s["report"]["real_seconds"] for s in document["streams"][1:])
        figure("--rr --load 4 through tbf 20mbit, 400 ms queue: p99 idle %.1f us, "
               "loaded %.1f us; the bulk streams wrote %.1f Mbit/s"
               % (idle_p99 / 1000, loaded_p99 / 1000, bulk * 8 / seconds / 1e6))
        self.assertGreater(loaded_p99, 3 * idle_p99, json.dumps(report)[:2000])
        for stream in document["streams"][1:]:
            self.assertGreater(stream["receiver"]["report"]["bytes"], 0)


if __name__ == "__main__":
    unittest.main()
