"""Running the cross-built wrex.exe under wine next to the Linux wrex.

WREX_EXE names wrex.exe and WREX the Linux build. Every wine process uses
one prefix (WREX_WINEPREFIX, by default wine-prefix beside wrex.exe), made
on the first start; setUpModule starts its wineserver and tearDownModule
ends it with every process of the prefix. Wine's sockets are the kernel's,
so a Windows receiver's readiness shows in /proc/net like any other.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

from wrexlib import WREX, WrexTestCase, free_port, wait_for_port

WREX_EXE = os.path.abspath(os.environ.get("WREX_EXE", "wrex.exe"))
PREFIX = os.path.abspath(os.environ.get(
    "WREX_WINEPREFIX", os.path.join(os.path.dirname(WREX_EXE), "wine-prefix")))

# The first start builds the prefix: tens of seconds on a slow machine.
PREFIX_TIMEOUT = 300.0
# A wine process takes a while to start even with a warm prefix.
START_TIMEOUT = 60.0


def _find(names, fallbacks):
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    for path in fallbacks:
        if os.access(path, os.X_OK):
            return path
    raise RuntimeError("none of %s found" % ", ".join(names))


WINE = os.environ.get("WREX_WINE") or _find(
    ["wine64"], ["/usr/lib/wine/wine64", "/usr/bin/wine"])
WINESERVER = os.environ.get("WREX_WINESERVER") or _find(
    ["wineserver"], ["/usr/lib/wine/wineserver"])

# Set for this process, so every wine process started from it shares the
# prefix; the Linux wrex ignores them. No display and no add-on installers:
# the prefix is made without windows or downloads.
os.environ.update({
    "WINEPREFIX": PREFIX,
    "WINEDEBUG": "-all",
    "WINEDLLOVERRIDES": "mscoree,mshtml=",
})
os.environ.pop("DISPLAY", None)


def start_prefix():
    """Makes the prefix if needed and keeps its wineserver up until stop."""
    os.makedirs(PREFIX, exist_ok=True)
    # Status 2 means a server of this prefix runs already; it serves as well.
    subprocess.run([WINESERVER, "-p"], timeout=60)
    # A first start of wrex.exe makes the prefix and prints wine's notes on
    # it, so the tests' starts see only wrex's own output. Without arguments
    # wrex ends with the usage exit, status 1. Its output goes to a file: the
    # prefix's services, started now, keep a pipe open until they end.
    with tempfile.TemporaryFile() as notes:
        try:
            first = subprocess.run([WINE, WREX_EXE], stdin=subprocess.DEVNULL,
                                   stdout=notes, stderr=notes,
                                   timeout=PREFIX_TIMEOUT)
        except BaseException:
            stop_prefix()
            raise
        if first.returncode != 1:
            stop_prefix()
            notes.seek(0)
            raise RuntimeError("wine did not run %s (status %d):\n%s" % (
                WREX_EXE, first.returncode, notes.read().decode(errors="replace")))


def stop_prefix():
    """Ends the wineserver and every process of the prefix."""
    subprocess.run([WINESERVER, "-k"], timeout=60)
    subprocess.run([WINESERVER, "-w"], timeout=60)


def lacking(options):
    """Why a test of options cannot run here: the first of them that the
    Linux wrex or wrex.exe does not list in --help, named; None when both
    list them all. Needs the prefix started."""
    for name, program in (("the Linux wrex", [WREX]), ("wrex.exe", [WINE, WREX_EXE])):
        try:
            out = subprocess.run(program + ["--help"], stdin=subprocess.DEVNULL,
                                 capture_output=True, timeout=START_TIMEOUT).stdout
        except (OSError, subprocess.TimeoutExpired) as e:
            return "%s --help did not run: %s" % (name, e)
        for option in options:
            if option.encode() not in out:
                return "%s has no %s" % (name, option)
    return None


def crlf(text):
    """A text as the Windows C library writes it to a pipe."""
    return text.replace("\n", "\r\n")


class WineTestCase(WrexTestCase):
    """Starts wrex.exe under wine as well as the Linux wrex."""

    def start_exe(self, *args):
        return self.start(WREX_EXE, *args, program=WINE)

    def exe(self, *args, timeout=START_TIMEOUT):
        """Runs wrex.exe to its end: (status, stdout, stderr)."""
        run = self.start_exe(*args)
        status = run.wait(timeout)
        return status, run.stdout, run.stderr

    def exe_with_hosts(self, hosts, *args, timeout=START_TIMEOUT):
        """Runs wrex.exe to its end with hosts as its /etc/hosts (see
        own_hosts): (status, stdout, stderr)."""
        if os.geteuid() != 0:
            raise unittest.SkipTest("a mount namespace needs root")
        run = self.start(WREX_EXE, *args, program=WINE,
                         wrap=self.own_hosts(hosts))
        status = run.wait(timeout)
        return status, run.stdout, run.stderr

    def exe_receiver(self, *args, udp=False):
        """A wrex.exe receiver on a free port, waited for until it is bound."""
        port = free_port()
        run = self.start_exe("-r", "-p", port, *args)
        wait_for_port(port, udp=udp, timeout=START_TIMEOUT, proc=run)
        return run, port
