"""scripts/setup as a new user meets it.

setup runs as a user without sudo, with fakes for dpkg-query and apt-get,
so nothing is ever installed.
"""
import os
import shutil
import tempfile
import unittest

from wrexlib import WrexTestCase

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SETUP = os.path.join(TOP, "scripts", "setup")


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
            ("build", "cmake ninja-build g++"),
            ("package", "cmake ninja-build g++ dpkg-dev file man-db"),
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
