"""wrex.exe's output kit under wine: the log, the picture and the time
stamps, each from msvcrt's own file and time calls.

Wine maps a Linux path such as /tmp/x to its drive Z:, so the files are
named as the Linux tests name them.
"""
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import winelib
from winelib import WineTestCase, crlf
import wrexlib
from wrexlib import read_report
from test_output_kit import svg_lines


def setUpModule():
    winelib.start_prefix()


def tearDownModule():
    winelib.stop_prefix()


# Every conversion the option takes, in one format within its 64 characters.
ALL_CONVERSIONS = "%a%A%b%B%c%d%H%I%j%m%M%p%S%U%w%W%x%X%y%Y%Z%% |"


class OutputKitTest(WineTestCase):
    def setUp(self):
        super().setUp()
        self.folder = tempfile.mkdtemp(prefix="wrex-kit-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def send(self, *args):
        """wrex.exe transmitting to a Linux receiver: (status, stdout,
        stderr) and the port."""
        receiver, port = self.receiver("-s")
        result = self.exe("-t", "-p", port, *args, "127.0.0.1")
        if result[0] != 0:
            receiver.kill()  # it may never have been reached
        receiver.wait(winelib.START_TIMEOUT)
        return result, port

    def test_log_takes_both_streams_in_order_and_appends(self):
        log = os.path.join(self.folder, "wrex.log")
        for n in range(1, 3):
            (status, out, err), port = self.send("-n", 4, "--logfile", log)
            self.assertEqual((0, "", ""), (status, out, err))
            with open(log, newline="") as f:
                text = f.read()
            runs = text.split(crlf(wrexlib.banner("-t", port, nbuf=4)))
            self.assertEqual(n, text.count("wrex-t: socket\r\n"))
            last = crlf(wrexlib.banner("-t", port, nbuf=4)) + runs[-1]
            lines = last.replace("\r\n", "\n").splitlines(keepends=True)
            self.assertEqual(["wrex-t: socket\n", "wrex-t: connect\n"], lines[1:3])
            read_report("".join(lines[3:6]), "-t")
            self.assertEqual(["wrex-t: no data moved: give -s on both sides\n"], lines[6:])

    def test_unopenable_log_refused_as_on_linux(self):
        log = os.path.join(self.folder, "missing", "wrex.log")
        status, out, err = self.exe("-r", "-p", 1, "--logfile", log)
        self.assertEqual((1, ""), (status, out))
        self.assertEqual(crlf('wrex: --logfile: cannot open "%s": No such file or directory\n'
                              % log), err.splitlines(keepends=True)[0])

    def test_each_conversion_stamps_the_figures_lines(self):
        for option, stamp in [("--timestamps", r"\d\d/\d\d/\d\d \d\d:\d\d:\d\d "),
                              ("--timestamps=%Y-%m-%d %H:%M:%S ",
                               r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d "),
                              ("--timestamps=" + ALL_CONVERSIONS, r"[^|\r\n]{60,} \|")]:
            with self.subTest(option=option):
                (status, out, err), _ = self.send("-s", "-n", 64, option)
                self.assertEqual((0, ""), (status, err))
                lines = out.splitlines()
                self.assertEqual(6, len(lines))
                for line in lines[3:]:
                    self.assertRegex(line, r"\A" + stamp + "wrex-t: ")

    def test_conversion_outside_the_set_refused_as_on_linux(self):
        status, out, err = self.exe("-t", "--timestamps=%F", "hostB")
        linux = self.wrex("-t", "--timestamps=%F", "hostB")
        self.assertEqual((1, "", crlf(linux[2])), (status, out, err))

    @unittest.skipUnless(shutil.which("rsvg-convert"), "needs rsvg-convert (librsvg2-bin)")
    def test_picture_renders_and_its_points_are_the_intervals(self):
        picture = os.path.join(self.folder, "run.svg")
        (status, out, err), _ = self.send("-s", "--time", "0.5", "--interval", "0.1",
                                          "--json", "--svg", picture)
        self.assertEqual((0, ""), (status, err))
        subprocess.run(["rsvg-convert", "-o", os.path.join(self.folder, "run.png"), picture],
                       check=True, timeout=30)
        intervals = json.loads(out)["intervals"]
        self.assertGreaterEqual(len(intervals), 4)
        _, drawn, told = svg_lines(picture)
        for points in (drawn[("0", None)], told[("0", None)]):
            self.assertEqual(len(intervals), len(points))
            for (seconds, mbits), interval in zip(points, intervals):
                self.assertAlmostEqual(interval["end"], seconds, delta=1e-3)
                want = interval["bits_per_second"] / 1e6
                self.assertAlmostEqual(want, mbits, delta=1e-3 + 1e-5 * want)


if __name__ == "__main__":
    unittest.main()
