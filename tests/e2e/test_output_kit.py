"""The output kit over loopback: --logfile, --timestamps, --title, --si
and --svg, each against the lines or the document of the same run."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

from wrexlib import WrexTestCase, banner, read_report

SVG = "{http://www.w3.org/2000/svg}"
# strftime's %c in the C locale, then the space of the default format.
DEFAULT_STAMP = r"\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} "


class OutputKitTestCase(WrexTestCase):
    def setUp(self):
        super().setUp()
        self.folder = tempfile.mkdtemp(prefix="wrex-kit-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.folder, name)

    def pair(self, receiver_args, transmitter_args, timeout=20):
        """A receiver and a transmitter run to their ends: both (status,
        stdout, stderr)."""
        receiver, port = self.receiver(*receiver_args)
        sent = self.wrex("-t", "-p", port, *transmitter_args, "127.0.0.1", timeout=timeout)
        received = (receiver.wait(timeout), receiver.stdout, receiver.stderr)
        return received, sent, port


class LogfileTest(OutputKitTestCase):
    def test_both_streams_in_order_appended(self):
        log = self.path("wrex.log")
        with open(log, "w") as f:
            f.write("earlier\n")
        for _ in range(2):
            _, sent, port = self.pair(["-s"], ["-n", 4, "--logfile", log])
            self.assertEqual((0, "", ""), sent)
            with open(log) as f:
                lines = f.read().splitlines(keepends=True)
            # No -s on the transmitter: its stderr line follows its report.
            run = [banner("-t", port, nbuf=4), "wrex-t: socket\n", "wrex-t: connect\n"]
            self.assertEqual(run, lines[-7:-4])
            read_report("".join(lines[-4:-1]), "-t")
            self.assertEqual("wrex-t: no data moved: give -s on both sides\n", lines[-1])
        self.assertEqual("earlier\n", lines[0])
        self.assertEqual(1 + 2 * 7, len(lines))

    def test_unopenable_log_refused_at_start(self):
        log = self.path("missing/wrex.log")
        status, out, err = self.wrex("-r", "-p", 1, "--logfile", log)
        self.assertEqual(1, status)
        self.assertEqual("", out)
        self.assertEqual('wrex: --logfile: cannot open "%s": No such file or directory\n'
                         % log, err.splitlines(keepends=True)[0])
        self.assertTrue(err.endswith("(for TAR)\n\t-T\t\"touch\": access each byte as it's read\n"))
        self.assertFalse(os.path.exists(os.path.dirname(log)))

    @unittest.skipUnless(os.path.exists("/dev/full"), "needs /dev/full")
    def test_unwritable_log_said_on_stderr(self):
        _, sent, _ = self.pair(["-s"], ["-s", "-n", 4, "--logfile", "/dev/full"])
        self.assertEqual((1, "", "wrex-t: /dev/full: No space left on device\n"), sent)


class TimestampsTest(OutputKitTestCase):
    def test_interval_and_report_lines_stamped(self):
        cases = [([], DEFAULT_STAMP), (["--timestamps=%H:%M:%S | "], r"\d\d:\d\d:\d\d \| ")]
        for args, stamp in cases:
            with self.subTest(args=args):
                option = args or ["--timestamps"]
                _, (status, out, err), port = self.pair(
                    ["-s"], ["-s", "--time", "0.25", "--interval", "0.1"] + option)
                self.assertEqual((0, ""), (status, err))
                lines = out.splitlines(keepends=True)
                self.assertEqual([banner("-t", port), "wrex-t: socket\n",
                                  "wrex-t: connect\n"], lines[:3])
                figures = lines[3:]
                self.assertEqual(3 + 3, len(figures))  # three intervals, the report
                for line in figures:
                    self.assertRegex(line, r"\A" + stamp + "wrex-t: ")
                read_report("".join(re.sub(r"\A" + stamp, "", l) for l in figures[-3:]), "-t")

    def test_conversion_outside_the_set_refused(self):
        for conversion in ["%F", "%e", "%z", "%#c", "%Ec", "%"]:
            with self.subTest(conversion=conversion):
                status, out, err = self.wrex("-t", "--timestamps=at " + conversion, "hostB")
                self.assertEqual((1, ""), (status, out))
                self.assertEqual(
                    'wrex: --timestamps: bad value "at %s": %.2s: the conversions are '
                    "%%a %%A %%b %%B %%c %%d %%H %%I %%j %%m %%M %%p %%S %%U %%w %%W %%x %%X "
                    "%%y %%Y %%Z %%%%\n" % (conversion, conversion),
                    err.splitlines(keepends=True)[0])

    def test_refused_with_json(self):
        status, out, err = self.wrex("-t", "--timestamps", "--json", "hostB")
        self.assertEqual(1, status)
        self.assertEqual("wrex: --timestamps cannot go with --json\n", err.splitlines(True)[0])
        self.assertEqual("usage", json.loads(out)["error"]["label"])


class TitleTest(OutputKitTestCase):
    def test_title_before_every_line(self):
        received, sent, port = self.pair(["-s", "--title", "lab 3"],
                                         ["-n", 4, "--title", "lab 3", "--interval", "1"])
        for status, out, err in (received, sent):
            self.assertEqual(0, status)
            lines = (out + err).splitlines(keepends=True)
            self.assertGreaterEqual(len(lines), 6)
            for line in lines:
                self.assertTrue(line.startswith("lab 3: wrex-"), line)
        self.assertEqual("lab 3: " + banner("-t", port, nbuf=4), sent[1].splitlines(True)[0])
        self.assertEqual("lab 3: wrex-t: no data moved: give -s on both sides\n", sent[2])

    def test_title_key_in_json(self):
        received, sent, _ = self.pair(["-s", "--json"], ["-s", "-n", 4, "--json", "--title", "lab \"3\""])
        self.assertEqual((0, ""), (sent[0], sent[2]))
        self.assertEqual('lab "3"', json.loads(sent[1])["title"])
        self.assertIsNone(json.loads(received[1])["title"])

    def test_line_break_refused(self):
        status, _, err = self.wrex("-t", "--title", "a\nb", "hostB")
        self.assertEqual(1, status)
        self.assertEqual('wrex: --title: bad value "a\nb": a line break\n',
                         "".join(err.splitlines(True)[:2]))


class SiTest(OutputKitTestCase):
    def test_bit_rates_decimal_only_with_si(self):
        # The report's rate against its own bytes and (rounded) seconds:
        # 2.4 % apart in a 4.9 % gap between the two units.
        for args, divisor, note in [([], 1 << 20, ""), (["--si"], 1e6, ", decimal bit rates")]:
            with self.subTest(args=args):
                _, (status, out, err), port = self.pair(
                    ["-s"], ["-s", "-f", "m", "--time", "0.4", "--interval", "0.2"] + args)
                self.assertEqual((0, ""), (status, err))
                first = out.splitlines(True)[0]
                self.assertEqual(banner("-t", port).replace("  tcp", note + "  tcp"), first)
                report = read_report(out, "-t")
                self.assertEqual("Mbit", report.unit)
                want = report.bytes * 8 / report.real_seconds / divisor
                self.assertAlmostEqual(1, report.rate / want, delta=0.024)
                for line in out.splitlines()[3:-3]:
                    m = re.fullmatch(r"wrex-t: (\d+\.\d\d)-(\d+\.\d\d) sec (\d+) bytes "
                                     r"(\d+\.\d\d) Mbit/sec", line)
                    self.assertIsNotNone(m, line)
                    start, end, count, rate = map(float, m.groups())
                    self.assertAlmostEqual(1, rate / (count * 8 / (end - start) / divisor),
                                           delta=0.024)


def svg_lines(path):
    """The plot's scale and its lines: {(stream, detail): [(seconds,
    value)]} from the points, and the same from the data attributes."""
    root = ET.parse(path).getroot()
    plot = root.find(SVG + "g")
    x0, x_per = float(plot.get("data-x0")), float(plot.get("data-x-per-second"))
    y0 = float(plot.get("data-y0"))
    drawn, told = {}, {}
    for line in plot.findall(SVG + "polyline"):
        detail = line.get("data-detail")
        y_per = float(plot.get("data-y-per-count" if detail else "data-y-per-mbit"))
        pairs = [p.split(",") for p in line.get("points").split()]
        key = (line.get("data-stream"), detail)
        drawn[key] = [((float(x) - x0) / x_per, (y0 - float(y)) / y_per) for x, y in pairs]
        values = line.get("data-count" if detail else "data-mbits").split()
        told[key] = list(zip(map(float, line.get("data-end").split()), map(float, values)))
    return root, drawn, told


@unittest.skipUnless(shutil.which("rsvg-convert"), "needs rsvg-convert (librsvg2-bin)")
class SvgTest(OutputKitTestCase):
    def assert_points(self, points, intervals, key, scale):
        self.assertEqual(len(intervals), len(points))
        for (seconds, value), interval in zip(points, intervals):
            self.assertAlmostEqual(interval["end"], seconds, delta=1e-3)
            want = interval[key] / scale if key else interval
            self.assertAlmostEqual(want, value, delta=1e-3 + 1e-5 * abs(want))

    def test_picture_renders_and_its_points_are_the_intervals(self):
        picture = self.path("run.svg")
        _, (status, out, err), _ = self.pair(
            ["-s", "--parallel", 2],
            ["-s", "--parallel", 2, "--time", "0.3", "--interval", "0.1", "--detail",
             "--json", "--svg", picture])
        self.assertEqual((0, ""), (status, err))
        subprocess.run(["rsvg-convert", "-o", self.path("run.png"), picture],
                       check=True, timeout=30, stdout=subprocess.DEVNULL)
        document = json.loads(out)
        root, drawn, told = svg_lines(picture)
        self.assertIn("wrex -t, tcp to 127.0.0.1", root.find(SVG + "title").text)
        series = [("sum", document["intervals"])] + \
            [(str(s["stream"]), s["intervals"]) for s in document["streams"]]
        self.assertEqual(len(series), len([k for k in drawn if k[1] is None]))
        for stream, intervals in series:
            with self.subTest(stream=stream):
                self.assertGreaterEqual(len(intervals), 3)
                for points in (drawn[(stream, None)], told[(stream, None)]):
                    self.assert_points(points, intervals, "bits_per_second", 1e6)
                retransmits = [i["tcp"]["retransmits"] for i in intervals]
                if None not in retransmits:
                    counts = [v for _, v in told[(stream, "retransmits")]]
                    self.assertEqual(retransmits, counts)
                    self.assertEqual(counts, [round(v, 6) for _, v in
                                              drawn[(stream, "retransmits")]])

    def test_each_served_test_its_own_file(self):
        picture = self.path("served.svg")
        receiver, port = self.receiver("-s", "--serve=2", "--interval", "0.1", "--svg", picture)
        for _ in range(2):
            self.assertEqual(0, self.wrex("-t", "-s", "-p", port, "-n", 64, "127.0.0.1")[0])
        self.assertEqual(0, receiver.wait(20))
        self.assertEqual(["served-1.svg", "served-2.svg"], sorted(os.listdir(self.folder)))
        for n in (1, 2):
            subprocess.run(["rsvg-convert", "-o", self.path("%d.png" % n),
                            self.path("served-%d.svg" % n)], check=True, timeout=30)

    def test_refused_without_interval_and_unwritable(self):
        status, _, err = self.wrex("-t", "--svg", "x.svg", "hostB")
        self.assertEqual((1, "wrex: --svg needs --interval\n"), (status, err.splitlines(True)[0]))
        picture = self.path("missing/run.svg")
        _, (status, out, err), _ = self.pair(
            ["-s"], ["-s", "-n", 4, "--interval", "1", "--svg", picture])
        self.assertEqual(1, status)
        read_report(out, "-t")
        self.assertEqual("wrex-t: --svg %s: No such file or directory\n" % picture, err)


if __name__ == "__main__":
    unittest.main()
