"""scripts/demo and scripts/setup as a new user meets them.

The demo runs the wrex under test (WREX), so it neither installs nor
builds; setup runs as a user without sudo, with fakes for dpkg-query and
apt-get, so nothing is ever installed.
"""
import json
import os
import shutil
import socket
import tempfile
import unittest

from wrexlib import WREX, WrexTestCase, free_port

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DEMO = os.path.join(TOP, "scripts", "demo")
SETUP = os.path.join(TOP, "scripts", "setup")


class DemoTest(WrexTestCase):
    def demo(self, port, *args, timeout=30.0):
        """Runs the demo to its end on port (text, as PORT): (status, stdout, stderr)."""
        run = self.start(*args, program=DEMO,
                         wrap=["env", "PORT=%s" % port, "WREX=%s" % os.path.abspath(WREX)])
        status = run.wait(timeout)
        return status, run.stdout, run.stderr

    def test_a_free_port_gives_both_reports(self):
        status, out, err = self.demo(free_port(), "-n", "64")
        self.assertEqual(status, 0, err)
        self.assertIn("\nwrex-t: 524288 bytes in ", out)
        self.assertIn("\nwrex-r: 524288 bytes in ", out)

    def test_long_options_go_to_the_sides_that_take_them(self):
        # --time alone would end the receiver at once with its refusal, and
        # the transmitter would find no one.
        for args in (["--time", "0.3", "--interval", "0.1", "--json"],
                     ["--json", "--interval=0.1", "--time=0.3", "-l", "4k",
                      "--connect-timeout", "5"]):
            with self.subTest(args=args):
                status, out, err = self.demo(free_port(), *args)
                self.assertEqual((status, err), (0, ""))
                # The transmitter's document, then the receiver's output:
                # its accept line (standard error) and its document.
                lines = out.splitlines()
                self.assertEqual(3, len(lines), out)
                self.assertEqual("wrex-r: accept from 127.0.0.1", lines[1])
                transmitter, receiver = json.loads(lines[0]), json.loads(lines[2])
                self.assertEqual("transmitter", transmitter["role"])
                self.assertEqual("receiver", receiver["role"])
                self.assertEqual(0.3, transmitter["settings"]["time_seconds"])
                self.assertIsNone(receiver["settings"]["time_seconds"])
                for document in (transmitter, receiver):
                    self.assertEqual(0.1, document["settings"]["interval_seconds"])
                    self.assertGreaterEqual(len(document["intervals"]), 2)
                    self.assertEqual(0, document["exit_status"])

    def test_port_that_is_no_port_number_is_refused_at_once(self):
        # wrex would read each of these as another port or as port 0, and
        # the demo would wait for a port nobody listens at.
        for port in ["abc", "0", "65536", "99999", "-1", "5001x", " 5001", "0x10", "1e3",
                     "+5001"]:
            with self.subTest(port=port):
                status, out, err = self.demo(port, timeout=10)
                self.assertEqual(status, 2)
                self.assertEqual(out, "")
                self.assertEqual(
                    err, "scripts/demo: PORT='%s' is no port number: give 1 to 65535\n" % port)

    def test_arguments_that_would_split_the_two_sides_are_refused(self):
        rows = [
            (["127.0.0.1"], "'127.0.0.1' is no option; the host is 127.0.0.1"),
            (["-s", "-p", "5002"], "the port is the demo's own: set PORT instead of -p"),
            (["-up5002"], "the port is the demo's own: set PORT instead of -p"),
            (["--"], "'--' is no option; the host is 127.0.0.1"),
            (["--time"], "--time needs a value"),
            (["-s", "--interval"], "--interval needs a value"),
            (["--help"], "'--help' is not passed on: give --interval, --json, --time, "
             "--rate, --gso, --connect-timeout or --gro"),
            (["--json=yes"], "'--json=yes' is not passed on: give --interval, --json, "
             "--time, --rate, --gso, --connect-timeout or --gro"),
        ]
        for args, line in rows:
            with self.subTest(args=args):
                status, out, err = self.demo(free_port(), *args, timeout=10)
                self.assertEqual(status, 2)
                self.assertEqual((out, err), ("", "scripts/demo: %s\n" % line))

    def test_busy_port_stops_at_once_with_the_receivers_failure(self):
        # Another program holds the port: the receiver cannot bind, and the
        # transmitter must never be sent at the other program, which would
        # take its connection (or datagrams) and keep it writing.
        for udp in (False, True):
            with self.subTest(udp=udp):
                kind = socket.SOCK_DGRAM if udp else socket.SOCK_STREAM
                with socket.socket(socket.AF_INET, kind) as stranger:
                    stranger.bind(("127.0.0.1", free_port(kind)))
                    if not udp:
                        stranger.listen(8)
                    port = stranger.getsockname()[1]
                    status, out, err = self.demo(port, *(["-u"] if udp else []), timeout=20)
                    self.assertEqual(status, 1)
                    self.assertEqual(out, "")
                    self.assertIn("bind: Address already in use\n", err)
                    self.assertTrue(
                        err.endswith("scripts/demo: the receiver is not listening on port %d\n"
                                     % port), err)
                    stranger.setblocking(False)
                    with self.assertRaises(BlockingIOError):
                        if udp:
                            stranger.recv(65536)
                        else:
                            stranger.accept()


class LibraryTest(WrexTestCase):
    def test_family_walks_proc_quietly_while_processes_end(self):
        # Processes started and ended all the time: some end between the
        # walk's listing of /proc and its read of their stat file.
        script = ('source "$1"; (end=$((SECONDS+3)); while [ $SECONDS -lt $end ]; do '
                  '/bin/true & /bin/true & /bin/true & wait; done) & churn=$!; '
                  'end=$((SECONDS+3)); while [ $SECONDS -lt $end ]; do family $$ >/dev/null; '
                  'done; wait $churn')
        run = self.start("-c", script, "bash", os.path.join(TOP, "scripts", "lib.sh"),
                         program="bash")
        self.assertEqual(0, run.wait(30))
        self.assertEqual("", run.stderr)


class SetupTest(WrexTestCase):
    """scripts/setup by a user who is not root and has no sudo."""

    def setUp(self):
        super().setUp()
        # A PATH of the few programs setup uses; dpkg-query finds nothing
        # installed, and apt-get only says that it was called.
        self.bin = tempfile.mkdtemp(prefix="wrex-setup-")
        self.addCleanup(shutil.rmtree, self.bin, ignore_errors=True)
        os.chmod(self.bin, 0o755)
        fakes = {"dpkg-query": "exit 1", "apt-get": "echo apt-get was called >&2"}
        for name, body in fakes.items():
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n%s\n" % body)
            os.chmod(path, 0o755)
        for name in ("bash", "env", "id", "grep"):
            os.symlink(shutil.which(name), os.path.join(self.bin, name))

    def setup(self, *args):
        """Runs setup as a user (nobody, when the tests run as root)."""
        wrap = []
        if os.geteuid() == 0:
            wrap = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        wrap += ["env", "-i", "PATH=" + self.bin, "HOME=/"]
        run = self.start(*args, program=SETUP, wrap=wrap)
        status = run.wait(30)
        return status, run.stdout, run.stderr

    def test_user_without_sudo_is_told_the_command_to_run_as_root(self):
        rows = [
            ("build", "cmake ninja-build g++ libssl-dev"),
            ("package", "cmake ninja-build g++ libssl-dev dpkg-dev file man-db"),
        ]
        for mode, missing in rows:
            with self.subTest(mode=mode):
                status, out, err = self.setup(mode)
                self.assertEqual(status, 1)
                self.assertEqual(out, "")
                self.assertEqual(err, (
                    "setup: missing %s\n"
                    "setup: installing them needs root, and there is no sudo; as root, run:\n"
                    "  apt-get update && apt-get install -y --no-install-recommends %s\n")
                    % (missing, missing))

    def test_every_test_tool_is_named_and_nothing_installed(self):
        status, out, err = self.setup()
        self.assertEqual(status, 1)
        self.assertNotIn("apt-get was called", err)
        self.assertNotIn("not found", err)
        for name in ("cmake", "libgtest-dev", "iperf3", "wine", "lintian"):
            self.assertRegex(err, r"--no-install-recommends .*\b%s\b" % name)

    def test_unknown_mode_is_refused(self):
        status, out, err = self.setup("demo")
        self.assertEqual(status, 2)
        self.assertEqual(err, "setup: unknown mode 'demo'; give build, package or test\n")


if __name__ == "__main__":
    unittest.main()
