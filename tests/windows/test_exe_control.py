"""--control between wrex.exe under wine and the Linux wrex, each side in
turn the controlling transmitter and the --serve --control receiver, with
--key on both: over TCP and UDP, forward, --reverse and --bidir of two
streams each way, each side's bytes are exact and the transmitter prints
the receiver's figures beside its own. CNG's HMAC and libcrypto's agree on
the right key and refuse a wrong one (--json then carries both sides),
and wrex.exe takes a key file whatever its mode, as docs/windows.md says.
Each build's refusals (no --control on the receiver, a limit passed)
reach the other as one line. A Ctrl-C on either side's transmitter ends
the test on both, each reporting what it measured, and the server takes
the next test."""
import json
import os
import re
import signal
import subprocess
import tempfile
import unittest

import winelib
from winelib import START_TIMEOUT, WineTestCase
from wrexlib import free_port, wait_for_port, wait_until

TCP_BUFLEN = 8192
UDP_BUFLEN = 1000
NBUF = 20
RCVBUF = 1048576  # room for every datagram while wine's receives lag
RATE = "50M"      # a UDP test the server sends must carry one

# (udp, direction, --parallel): the tests one server takes in a row.
CASES = ((False, "forward", 0), (False, "reverse", 0), (True, "forward", 0),
         (True, "reverse", 0), (False, "bidir", 2), (True, "bidir", 2))


def setUpModule():
    winelib.start_prefix()


def tearDownModule():
    winelib.stop_prefix()


def request(udp, direction, streams):
    """The options of a controlling transmitter for one case."""
    args = ["-u", "-l", UDP_BUFLEN, "-b", RCVBUF] if udp else ["-l", TCP_BUFLEN]
    if direction != "forward":
        args += ["--" + direction] + (["--rate", RATE] if udp else [])
    return args + (["--parallel", streams] if streams else [])


def expected(udp, direction, streams):
    """The blocks (see blocks) of the transmitter and of the server, sorted.
    Under --bidir the transmitter's streams come first, then the server's,
    and each direction has its [sum]."""
    each = NBUF * (UDP_BUFLEN if udp else TCP_BUFLEN)
    ways = ["forward", "reverse"] if direction == "bidir" else [direction]
    other = {"forward": "receiver", "reverse": "sender"}
    transmitter, server = [], []
    for i, way in enumerate(ways):
        labels = [str(i * streams + k) for k in range(1, streams + 1)] or [None]
        rows = [(label, each) for label in labels]
        if streams:
            rows.append(("sum", streams * each))
        for label, count in rows:
            transmitter += [(None, label, count), (other[way], label, count)]
            server.append((None, label, count))
    return sorted(transmitter, key=str), sorted(server, key=str)


def blocks(stdout, role):
    """Each report line of the role's output: (whose: None for its own, or
    "receiver"/"sender"; the stream's label or None; the bytes), sorted."""
    found = re.findall(r"^wrex-%s: (?:(receiver|sender): )?(?:\[(\w+)\] )?(\d+) bytes in "
                       r"\d+\.\d\d real seconds = " % role, stdout, re.M)
    return sorted(((whose or None, label or None, int(count))
                   for whose, label, count in found), key=str)


def received_on(port):
    """The most bytes any TCP connection on local port has taken in (from
    ss, as wine's sockets show there): a data connection's, once data moves,
    not the control connection's few."""
    out = subprocess.run(["ss", "-tinH", "sport = :%d" % port],
                         capture_output=True, text=True, timeout=10).stdout
    return max([int(n) for n in re.findall(r"\bbytes_received:(\d+)", out)] or [0])


class ControlInteropTest(WineTestCase):
    @classmethod
    def setUpClass(cls):
        why = winelib.lacking(("--control", "--key"))
        if why:
            raise unittest.SkipTest(why)
        cls.folder = tempfile.TemporaryDirectory(prefix="wrex-key-")
        os.chmod(cls.folder.name, 0o700)
        # The same key twice: mode 600 for the Linux side, which refuses any
        # other, and 644 for wrex.exe, which reads no mode.
        cls.key = os.path.join(cls.folder.name, "key")
        cls.open_key = os.path.join(cls.folder.name, "open-key")
        cls.other = os.path.join(cls.folder.name, "other")
        for path, data, mode in ((cls.key, b"a shared secret\n", 0o600),
                                 (cls.open_key, b"a shared secret\n", 0o644),
                                 (cls.other, b"another secret\n", 0o600)):
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, mode)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def serve(self, windows, *args):
        """A --serve --control receiver, Windows or Linux, bound on TCP and
        UDP of a free port."""
        port = free_port()
        start = self.start_exe if windows else self.start
        key = self.open_key if windows else self.key
        server = start("-r", "-s", "--control", "--key", key, "-p", port, *args)
        wait_for_port(port, timeout=START_TIMEOUT, proc=server)
        wait_for_port(port, udp=True, timeout=START_TIMEOUT, proc=server)
        return server, port

    def test_each_side_controls_the_other_and_both_sides_are_exact(self):
        for windows_controls in (True, False):
            with self.subTest(windows_controls=windows_controls):
                server, port = self.serve(not windows_controls, "--serve=%d" % len(CASES))
                control = self.start_exe if windows_controls else self.start
                key = self.open_key if windows_controls else self.key
                t_eol = "\r\n" if windows_controls else "\n"
                for udp, direction, streams in CASES:
                    with self.subTest(udp=udp, direction=direction, streams=streams):
                        run = control("-t", "-s", "--control", "--key", key, "-p", port,
                                      "-n", NBUF, *request(udp, direction, streams),
                                      "127.0.0.1")
                        self.assertEqual(0, run.wait(START_TIMEOUT), run.stderr)
                        self.assertEqual("", run.stderr)
                        self.assertEqual(expected(udp, direction, streams)[0],
                                         blocks(run.stdout, "t"), run.stdout)
                        # Every line ends as its own C library writes it.
                        self.assertEqual(run.stdout.count("\n"), run.stdout.count(t_eol))
                self.assertEqual(0, server.wait(START_TIMEOUT), server.stderr)
                self.assertEqual(sorted((row for case in CASES for row in expected(*case)[1]),
                                        key=str),
                                 blocks(server.stdout, "r"), server.stdout)
                # An honest test's own datagrams are never a stranger's, not
                # even the end markers left when the next test starts.
                self.assertNotIn("without the test's token", server.stderr)

    def test_a_wrong_key_is_refused_and_the_right_one_serves(self):
        for windows_serves in (True, False):
            with self.subTest(windows_serves=windows_serves):
                server, port = self.serve(windows_serves, "--serve=1")
                control = self.start if windows_serves else self.start_exe
                t_eol = "\n" if windows_serves else "\r\n"
                r_eol = "\r\n" if windows_serves else "\n"
                wrong = control("-t", "-s", "--control", "--key", self.other, "-p", port,
                                "-n", NBUF, "127.0.0.1")
                self.assertEqual(1, wrong.wait(START_TIMEOUT), wrong.stdout)
                self.assertEqual("wrex-t: receiver refuses the key" + t_eol, wrong.stderr)
                server.wait_for_output("wrex-r: refused 127.0.0.1", "stderr",
                                       timeout=START_TIMEOUT)
                key = self.key if windows_serves else self.open_key
                right = control("-t", "-s", "--control", "--key", key, "-p", port,
                                "-n", NBUF, "--json", "127.0.0.1")
                self.assertEqual(0, right.wait(START_TIMEOUT), right.stderr)
                # Its document carries both sides.
                document = json.loads(right.stdout)
                self.assertEqual((NBUF * TCP_BUFLEN, NBUF * TCP_BUFLEN),
                                 (document["report"]["bytes"],
                                  document["receiver"]["report"]["bytes"]), right.stdout)
                self.assertEqual(0, server.wait(START_TIMEOUT), server.stderr)
                self.assertEqual(expected(False, "forward", 0)[1],
                                 blocks(server.stdout, "r"), server.stdout)
                self.assertRegex(server.stderr,
                                 r"(?m)^wrex-r: refused 127\.0\.0\.1\b[^\r\n]*key\)?" + r_eol)

    def test_refusals_are_one_line_either_way(self):
        for windows_serves in (True, False):
            with self.subTest(windows_serves=windows_serves):
                control = self.start if windows_serves else self.start_exe
                start = self.start_exe if windows_serves else self.start
                t_eol = "\n" if windows_serves else "\r\n"
                r_eol = "\r\n" if windows_serves else "\n"
                # A --serve receiver without --control says so in its reply.
                port = free_port()
                plain = start("-r", "-s", "--serve=1", "-p", port)
                wait_for_port(port, timeout=START_TIMEOUT, proc=plain)
                run = control("-t", "-s", "--control", "-p", port, "-n", NBUF, "127.0.0.1")
                self.assertEqual(1, run.wait(START_TIMEOUT), run.stdout)
                self.assertEqual("wrex-t: receiver has --control not enabled" + t_eol,
                                 run.stderr)
                # Its one test failed, as a bounded --serve's status says.
                self.assertEqual(1, plain.wait(START_TIMEOUT), plain.stderr)
                self.assertIn("wrex-r: control: a --control request: give --control to "
                              "this receiver" + r_eol, plain.stderr)
                # Beyond the server's limits: refused at once, and it serves on.
                server, port = self.serve(windows_serves, "--serve=1")
                key = self.key if windows_serves else self.open_key
                for args, why in ((("--parallel", 17), "16 streams at most"),
                                  (("-u", "--reverse"), "give --rate")):
                    run = control("-t", "-s", "--control", "--key", key, "-p", port,
                                  "-n", NBUF, *args, "127.0.0.1")
                    self.assertEqual(1, run.wait(START_TIMEOUT), run.stdout)
                    self.assertEqual("wrex-t: receiver refuses the test: %s%s" % (why, t_eol),
                                     run.stderr)
                run = control("-t", "-s", "--control", "--key", key, "-p", port,
                              "-n", NBUF, "127.0.0.1")
                self.assertEqual(0, run.wait(START_TIMEOUT), run.stderr)
                self.assertEqual(0, server.wait(START_TIMEOUT), server.stderr)
                self.assertEqual(expected(False, "forward", 0)[1],
                                 blocks(server.stdout, "r"), server.stdout)

    def test_an_interrupted_transmitter_ends_both_sides_and_the_server_serves_on(self):
        for windows_controls in (True, False):
            with self.subTest(windows_controls=windows_controls):
                server, port = self.serve(not windows_controls, "--serve=2")
                control = self.start_exe if windows_controls else self.start
                key = self.open_key if windows_controls else self.key
                t_eol = "\r\n" if windows_controls else "\n"
                run = control("-t", "-s", "--control", "--key", key, "-p", port,
                              "--time", 60, "127.0.0.1")
                wait_until(lambda: received_on(port) > 1048576, START_TIMEOUT,
                           "data on the test's connection")
                run.signal(signal.SIGINT)  # wine hands it to wrex.exe as a Ctrl-C
                self.assertEqual(1, run.wait(START_TIMEOUT), run.stdout)
                self.assertIn("wrex-t: interrupted" + t_eol, run.stderr)
                sent = [count for whose, _, count in blocks(run.stdout, "t") if not whose]
                told = [count for whose, _, count in blocks(run.stdout, "t")
                        if whose == "receiver"]
                self.assertEqual(1, len(sent), run.stdout)
                self.assertEqual(1, len(told), run.stdout)
                self.assertLess(0, told[0])
                self.assertLessEqual(told[0], sent[0])
                right = control("-t", "-s", "--control", "--key", key, "-p", port,
                                "-n", NBUF, "127.0.0.1")
                self.assertEqual(0, right.wait(START_TIMEOUT), right.stderr)
                self.assertEqual(expected(False, "forward", 0)[0],
                                 blocks(right.stdout, "t"), right.stdout)
                # Its status and notes about the stopped test are its own
                # affair; what it measured is checked.
                server.wait(START_TIMEOUT)
                # The server's own figures of the cut test are those it
                # sent back, then the next test's.
                self.assertEqual(sorted([(None, None, told[0])] +
                                        expected(False, "forward", 0)[1], key=str),
                                 blocks(server.stdout, "r"), server.stdout)


if __name__ == "__main__":
    unittest.main()
