"""Two hosts on one machine: a pair of network namespaces for real faults.

Host a and host b are network namespaces joined by a veth pair, with the
addresses HOST_A and HOST_B from the range set aside for benchmarking
(198.18.0.0/15), so no packet can mean anything outside them. Loss comes
from nftables rules inside a namespace; delay and a bottleneck come from a
vde_switch hub and a wirefilter spliced into host b's end of the link:

    a: va ==veth== vb -+- br -- tb <-> wirefilter <-> vde_switch <-> ta: b

A test that needs a stranger adds host c, on a veth link of its own to b.

Every name carries the test process's pid and a sequence number, so
parallel runs never meet, and every namespace is deleted at close (and at
exit, should a test die before its tearDown).
"""
import atexit
import contextlib
import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import wrexlib

HOST_A = "198.18.0.1"
HOST_B = "198.18.0.2"
# With ipv6, beside the IPv4 ones: a unique local prefix, private to the bed.
HOST6_A = "fd00::1"
HOST6_B = "fd00::2"
# A third host, c, joined to b by a link of its own.
HOST_C = "198.18.1.3"
HOST_B_TO_C = "198.18.1.2"
SKIP_STATUS = 77

_sequence = 0
_open_pairs = []


def _run(cmd, check=True, timeout=20):
    out = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True,
                         text=True, timeout=timeout)
    if check and out.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(cmd), out.returncode,
                                                   out.stderr.strip()))
    return out


def require_namespaces():
    """Exits with the skip status unless network namespaces can be made.

    Without root (or CAP_NET_ADMIN) there is no test bed to run on; saying
    so and exiting 77 lets CTest show the module as skipped, never passed.
    The tools themselves are installed by scripts/setup: their absence on a
    privileged machine is a failure, not a skip.
    """
    name = "wrexprobe%d" % os.getpid()
    if not (hasattr(os, "geteuid") and os.geteuid() == 0) or shutil.which("ip") is None:
        print("skipped: needs root for network namespaces")
        sys.exit(SKIP_STATUS)
    if _run(["ip", "netns", "add", name], check=False).returncode != 0:
        print("skipped: needs root for network namespaces")
        sys.exit(SKIP_STATUS)
    _run(["ip", "netns", "del", name], check=False)
    missing = [t for t in ("nft", "vde_switch", "wirefilter") if shutil.which(t) is None]
    if missing:
        print("netns: %s missing; run scripts/setup" % " ".join(missing))
        sys.exit(1)


def _close_all():
    for pair in list(_open_pairs):
        pair.close()


atexit.register(_close_all)


def _terminated(signum, frame):
    # A test runner that gives up on a module terminates it; what runs in
    # the namespaces, and they themselves, go first.
    _close_all()
    os._exit(128 + signum)


signal.signal(signal.SIGTERM, _terminated)


class HostPair:
    """Hosts a and b; the rest shapes host b's end of the link.

    delay_ms is added in each direction (the round trip grows by twice it),
    jitter_ms varies it either way at random; bandwidth is in wirefilter's
    terms (bytes per second, "2M" = 2 MiB/s), a bottleneck that queues
    rather than drops. reorder lets a packet with a shorter delay overtake
    one sent before it; dup_percent of the packets arrive twice.

    ipv6 gives the hosts HOST6_A and HOST6_B as well, usable at once (no
    duplicate address detection to wait for, link-local addresses
    included); ipv6_off names the hosts ("a", "b") whose IPv6 is switched
    off altogether.
    """

    def __init__(self, delay_ms=0, bandwidth=None, jitter_ms=0, reorder=False,
                 dup_percent=0, ipv6=False, ipv6_off=()):
        global _sequence
        _sequence += 1
        tag = "%d-%d" % (os.getpid(), _sequence)
        self.a = "wrex%sa" % tag
        self.b = "wrex%sb" % tag
        short = "%x%x" % (os.getpid(), _sequence)  # interface names: 15 chars
        self.va, self.vb = "va" + short, "vb" + short
        self.ta, self.tb, self.br = "ta" + short, "tb" + short, "br" + short
        self.c = None  # a third host, once add_third_host made it
        self.workdir = tempfile.mkdtemp(prefix="wrex-netns-")
        self.helpers = []  # vde_switch and wirefilter, ours to end
        self.closed = False
        _open_pairs.append(self)
        shape = []
        if delay_ms or jitter_ms:
            shape += ["-d", "%d+%d" % (delay_ms, jitter_ms) if jitter_ms else str(delay_ms)]
        if bandwidth is not None:
            shape += ["-b", str(bandwidth)]
        if reorder:
            shape += ["-N"]
        if dup_percent:
            shape += ["-D", str(dup_percent)]
        try:
            self._build(shape, ipv6, ipv6_off)
        except BaseException:
            self.close()
            raise

    def _build(self, shape, ipv6=False, ipv6_off=()):
        _run(["ip", "netns", "add", self.a])
        _run(["ip", "netns", "add", self.b])
        for host, ns in (("a", self.a), ("b", self.b)):
            # Before the links are made: a new link takes the defaults.
            if host in ipv6_off:
                for conf in ("all", "default"):
                    self.sysctl(ns, "net.ipv6.conf.%s.disable_ipv6" % conf, 1)
            elif ipv6:
                for conf in ("all", "default"):
                    self.sysctl(ns, "net.ipv6.conf.%s.accept_dad" % conf, 0)
        _run(["ip", "link", "add", self.va, "netns", self.a, "type", "veth",
              "peer", "name", self.vb, "netns", self.b])
        for ns in (self.a, self.b):
            _run(["ip", "-n", ns, "link", "set", "lo", "up"])
        _run(["ip", "-n", self.a, "addr", "add", HOST_A + "/24", "dev", self.va])
        _run(["ip", "-n", self.a, "link", "set", self.va, "up"])
        _run(["ip", "-n", self.b, "link", "set", self.vb, "up"])
        if not shape:
            _run(["ip", "-n", self.b, "addr", "add", HOST_B + "/24", "dev", self.vb])
        else:
            self._splice_wirefilter(shape)
        if ipv6:
            self._add_ipv6(self.ta if shape else self.vb)

    def _add_ipv6(self, b_link):
        # nodad: the addresses serve at once, not after a second or two.
        for ns, link, address in ((self.a, self.va, HOST6_A), (self.b, b_link, HOST6_B)):
            _run(["ip", "-n", ns, "addr", "add", address + "/64", "dev", link, "nodad"])
        self.wait_reachable(host=HOST6_B)

    def add_third_host(self):
        """Host c, at HOST_C on a link of its own to b (HOST_B_TO_C there),
        its way to HOST_B. b takes packets on that link whatever their
        source, as a host without reverse-path filtering does, so c can
        send as a, and b's answers to such a packet go to a. The namespace's name is returned; b's end of
        the link is vbc."""
        tag = self.a[:-1]
        short = self.va[2:]
        self.c = tag + "c"
        self.vc = vc = "vc" + short
        self.vbc = vbc = "vx" + short
        _run(["ip", "netns", "add", self.c])
        _run(["ip", "link", "add", vc, "netns", self.c, "type", "veth",
              "peer", "name", vbc, "netns", self.b])
        _run(["ip", "-n", self.c, "link", "set", "lo", "up"])
        _run(["ip", "-n", self.c, "addr", "add", HOST_C + "/24", "dev", vc])
        _run(["ip", "-n", self.c, "link", "set", vc, "up"])
        _run(["ip", "-n", self.b, "addr", "add", HOST_B_TO_C + "/24", "dev", vbc])
        _run(["ip", "-n", self.b, "link", "set", vbc, "up"])
        _run(["ip", "-n", self.c, "route", "add", "default", "via", HOST_B_TO_C])
        for conf in ("all", "default", vbc):
            self.sysctl(self.b, "net.ipv4.conf.%s.rp_filter" % conf, 0)
        self.wait_reachable(host=HOST_B, source=self.c)
        return self.c

    def link_local(self, host, timeout=5.0):
        """The link-local address of host ("a" or "b") on its end of the
        link, without its scope; the system gives it a moment after the
        link comes up."""
        ns, link = (self.a, self.va) if host == "a" else (self.b, self.vb)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            out = _run(["ip", "-n", ns, "-j", "-6", "addr", "show", "dev", link,
                        "scope", "link"])
            for entry in json.loads(out.stdout):
                for info in entry.get("addr_info", []):
                    if info.get("local") and not info.get("tentative"):
                        return info["local"]
            time.sleep(0.02)
        raise RuntimeError("no link-local address on %s" % link)

    def _helper(self, name, args):
        with open(os.path.join(self.workdir, name + ".log"), "w") as log:
            # stdin stays an open pipe: both read commands from it and end
            # at its end.
            proc = subprocess.Popen(["ip", "netns", "exec", self.b] + args,
                                    stdin=subprocess.PIPE, stdout=log,
                                    stderr=subprocess.STDOUT, start_new_session=True)
        self.helpers.append(proc)
        return proc

    def _wait_link(self, name, proc, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if _run(["ip", "-n", self.b, "link", "show", name], check=False).returncode == 0:
                return
            if proc.poll() is not None:
                break
            time.sleep(0.02)
        raise RuntimeError("%s never appeared; log in %s" % (name, self.workdir))

    def _splice_wirefilter(self, shape):
        b = ["ip", "-n", self.b]
        _run(b + ["link", "add", self.br, "type", "bridge"])
        _run(b + ["link", "set", self.vb, "master", self.br])
        _run(b + ["link", "set", self.br, "up"])
        switch_dir = os.path.join(self.workdir, "switch")
        switch = self._helper("vde_switch", ["vde_switch", "--hub", "--tap", self.ta,
                                             "--sock", switch_dir])
        self._wait_link(self.ta, switch)
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(switch_dir, "ctl")):
            if time.monotonic() > deadline or switch.poll() is not None:
                raise RuntimeError("vde_switch did not start; log in %s" % self.workdir)
            time.sleep(0.02)
        wire = self._helper("wirefilter", ["wirefilter", "-v",
                                           "%s:tap://%s" % (switch_dir, self.tb)] + shape)
        self._wait_link(self.tb, wire)
        # A long queue on the tap: a burst waits in the wirefilter's queue
        # instead of being dropped before it.
        _run(b + ["link", "set", self.tb, "txqueuelen", "20000"])
        _run(b + ["link", "set", self.tb, "master", self.br])
        _run(b + ["link", "set", self.tb, "up"])
        _run(b + ["addr", "add", HOST_B + "/24", "dev", self.ta])
        _run(b + ["link", "set", self.ta, "up"])
        self.wait_reachable()

    def wait_reachable(self, timeout=10.0, host=HOST_B, source=None):
        """Waits until a's (or source's) connection attempts to b get an
        answer."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.round_trip_ms(timeout=1.0, host=host, source=source) is not None:
                return
        raise RuntimeError("host b unreachable from %s" % (source or "host a"))

    def round_trip_ms(self, timeout=5.0, host=HOST_B, source=None):
        """One TCP connect from a to a closed port on b (at host, one of
        its addresses): the refusal comes back after one round trip. None
        when no answer came."""
        family = "socket.AF_INET6" if ":" in host else "socket.AF_INET"
        code = ("import socket,sys,time\n"
                "s=socket.socket(%s); s.settimeout(%f); t=time.monotonic()\n"
                "try:\n"
                "    s.connect((%r, 9))\n"
                "except ConnectionRefusedError:\n"
                "    print((time.monotonic()-t)*1000); sys.exit(0)\n"
                "except OSError:\n"
                "    pass\n"
                "sys.exit(1)\n" % (family, timeout, host))
        out = _run(["ip", "netns", "exec", source or self.a, sys.executable, "-c", code],
                   check=False, timeout=timeout + 10)
        return float(out.stdout) if out.returncode == 0 else None

    def nft(self, ns, ruleset):
        """Loads an nftables ruleset text into namespace ns."""
        out = subprocess.run(["ip", "netns", "exec", ns, "nft", "-f", "-"],
                             input=ruleset, capture_output=True, text=True, timeout=20)
        if out.returncode != 0:
            raise RuntimeError("nft failed: %s\n%s" % (out.stderr, ruleset))

    def counters(self, ns):
        """Named nftables counters of ns: {name: packets}."""
        out = _run(["ip", "netns", "exec", ns, "nft", "-j", "list", "counters"])
        found = {}
        for item in json.loads(out.stdout)["nftables"]:
            if "counter" in item:
                found[item["counter"]["name"]] = item["counter"]["packets"]
        return found

    def sysctl(self, ns, key, value):
        _run(["ip", "netns", "exec", ns, "sysctl", "-q", "-w", "%s=%s" % (key, value)])

    def udp_stats(self, ns):
        """The Udp line of ns's /proc/net/snmp: {field: value}."""
        out = _run(["ip", "netns", "exec", ns, "cat", "/proc/net/snmp"])
        rows = [l.split()[1:] for l in out.stdout.splitlines() if l.startswith("Udp:")]
        return dict(zip(rows[0], (int(v) for v in rows[1])))

    def udp6_stats(self, ns):
        """The Udp6 lines of ns's /proc/net/snmp6: {field: value}, the
        fields without their Udp6 prefix, as udp_stats gives them."""
        out = _run(["ip", "netns", "exec", ns, "cat", "/proc/net/snmp6"])
        return {l.split()[0][len("Udp6"):]: int(l.split()[1])
                for l in out.stdout.splitlines() if l.startswith("Udp6")}

    def tcp_established(self, ns, port):
        """Whether ns holds an established TCP connection on local port."""
        out = _run(["ip", "netns", "exec", ns, "cat", "/proc/net/tcp"])
        for line in out.stdout.splitlines()[1:]:
            fields = line.split()
            if fields[3] == "01" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                return True
        return False

    def wait_established(self, ns, port, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.tcp_established(ns, port):
                return
            time.sleep(0.02)
        raise AssertionError("no connection on port %d in %s within %.1fs"
                             % (port, ns, timeout))

    def close(self):
        """Ends what runs in the namespaces, then deletes them; idempotent."""
        if self.closed:
            return
        self.closed = True
        namespaces = [ns for ns in (self.a, self.b, self.c) if ns is not None]
        for ns in namespaces:
            out = _run(["ip", "netns", "pids", ns], check=False)
            for pid in out.stdout.split():
                try:
                    os.kill(int(pid), 9)  # only what our own tests started in there
                except (ProcessLookupError, ValueError):
                    pass
        for proc in self.helpers:
            try:
                proc.stdin.close()
                proc.wait(timeout=5)
            except Exception:
                pass
        for ns in namespaces:
            _run(["ip", "netns", "del", ns], check=False)
        shutil.rmtree(self.workdir, ignore_errors=True)
        if self in _open_pairs:
            _open_pairs.remove(self)


_CLONE_NEWNET = 0x40000000


@contextlib.contextmanager
def inside(ns):
    """Runs the block with this thread in namespace ns: a socket made in it
    is ns's for its life, after the thread went back, so one test process
    can play a peer on each host."""
    libc = ctypes.CDLL(None, use_errno=True)

    def enter(fd):
        if libc.setns(fd, _CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")

    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        there = os.open("/run/netns/" + ns, os.O_RDONLY)
        try:
            enter(there)
        finally:
            os.close(there)
        try:
            yield
        finally:
            enter(home)
    finally:
        os.close(home)


REPORT = re.compile(r"wrex-([rt]): (\d+) bytes in ([\d.]+) real seconds = ([\d.]+) (\S+)/sec")


def report(stdout):
    """(bytes, real_seconds, rate text) from a wrex report, or None."""
    m = REPORT.search(stdout)
    if m is None:
        return None
    return int(m.group(2)), float(m.group(3)), m.group(4) + " " + m.group(5) + "/sec"


def figure(text):
    """A measured figure, kept in the test's output."""
    print("figure: " + text, flush=True)


class NetnsTestCase(wrexlib.WrexTestCase):
    """A WrexTestCase whose host pair is closed at teardown, pass or fail."""

    def hosts(self, **shape):
        pair = HostPair(**shape)
        self.addCleanup(pair.close)
        return pair

    def tearDown(self):
        # Processes first (wrexlib kills and reaps them), then the namespaces
        # through the cleanups, which run after tearDown.
        super().tearDown()
