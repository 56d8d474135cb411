"""Running the built wrex for real: free ports, bounded waits, no strays.

Every process started here is killed at teardown, every wait has a deadline,
and readiness is taken from the kernel's socket tables, never from output
(a line is printed before the socket it names is ready, or after).
"""
import fcntl
import os
import random
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import types
import unittest

WREX = os.environ.get("WREX", "wrex")


# Test ports come from outside the range the system hands out for
# outgoing connections and port 0, so no connection of another test takes
# one; a lock file per port, held until this process ends, keeps tests
# that run at once from picking the same.
PORT_LOCKS = os.path.join(tempfile.gettempdir(), "wrex-test-ports")
_held_ports = {}  # port: its lock file, open while this process runs


def _test_port_ranges():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
    except (OSError, ValueError):
        low, high = 32768, 60999
    return [r for r in ((10000, low - 1), (high + 1, 65535)) if r[1] - r[0] >= 100]


def _lock_port(port):
    if port in _held_ports:
        return False  # this process has it already, for another test
    os.makedirs(PORT_LOCKS, exist_ok=True)
    f = open(os.path.join(PORT_LOCKS, str(port)), "a")
    try:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        f.close()
        return False
    _held_ports[port] = f
    return True


def _bindable(port, ipv6):
    """True when port is free for TCP and UDP on IPv4 loopback (and with
    ipv6, on the IPv6 wildcard) right now."""
    try:
        for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
            with socket.socket(socket.AF_INET, kind) as s:
                s.bind(("127.0.0.1", port))
            if ipv6:
                with ipv6_only_socket(kind) as s:
                    s.bind(("::", port))
        return True
    except OSError:
        return False


def free_port(kind=socket.SOCK_STREAM, ipv6=False, count=1):
    """A port that is free for both TCP and UDP on loopback, with ipv6 on
    the IPv6 wildcard too, where a receiver also listens; with count, the
    first of count consecutive such ports (UDP --parallel takes one a
    stream). They are this process's until it ends: no other test that
    uses this picks them. (kind is kept for callers; both are checked.)"""
    del kind
    ranges = _test_port_ranges()
    for _ in range(200):
        low, high = random.choice(ranges)
        first = random.randint(low, high - count + 1)
        ports = range(first, first + count)
        taken = []
        for p in ports:
            if not _lock_port(p):
                break
            taken.append(p)
        if len(taken) == count and all(_bindable(p, ipv6) for p in ports):
            return first
        # Another test has one, or something else is bound there: leave
        # the locks, which cost nothing, and try elsewhere.
    raise RuntimeError("no free port")


def ipv6_only_socket(kind=socket.SOCK_STREAM):
    """An IPv6 socket that leaves the same port on IPv4 to others."""
    s = socket.socket(socket.AF_INET6, kind)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    return s


def _bound_ports(table, netns=None, twin=True):
    """Local ports in /proc/net/<table> and, with twin, its IPv6 twin; TCP
    only in LISTEN state (0A). A socket listening on IPv6 alone (iperf3's
    does, for both families) shows only in the twin."""
    lines = []
    paths = ["/proc/net/" + table]
    if twin:
        paths.append("/proc/net/" + table + "6")
    for path in paths:
        if netns is None:
            try:
                with open(path) as f:
                    lines += f.read().splitlines()[1:]
            except FileNotFoundError:  # a system without IPv6
                pass
        else:
            out = subprocess.run(["ip", "netns", "exec", netns, "cat", path],
                                 capture_output=True, text=True, timeout=10)
            lines += out.stdout.splitlines()[1:]
    ports = set()
    for line in lines:
        fields = line.split()
        if len(fields) < 4:
            continue
        if table.startswith("tcp") and fields[3] != "0A":
            continue
        ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def wait_for_port(port, udp=False, netns=None, timeout=10.0, proc=None, ipv6=False,
                  exact=False):
    """Waits until something listens on (TCP) or is bound to (UDP) port,
    over IPv6 instead of IPv4 with ipv6. The IPv4 wait takes an IPv6
    socket too, unless exact: then only a socket of that family will do
    (another program may hold the port on the other)."""
    table = ("udp" if udp else "tcp") + ("6" if ipv6 else "")
    proc = getattr(proc, "proc", proc)  # a Run or a Popen
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if port in _bound_ports(table, netns, twin=not (exact or ipv6)):
            return
        if proc is not None and proc.poll() is not None:
            raise AssertionError("process ended before binding port %d" % port)
        time.sleep(0.02)
    raise AssertionError("nothing bound to %s port %d within %.1fs" % (table, port, timeout))


def wait_port_released(port, udp=False, netns=None, timeout=10.0, ipv6=False):
    """Waits until nothing listens on (TCP) or is bound to (UDP) port."""
    table = ("udp" if udp else "tcp") + ("6" if ipv6 else "")
    deadline = time.monotonic() + timeout
    while port in _bound_ports(table, netns):
        if time.monotonic() > deadline:
            raise AssertionError("%s port %d still bound after %.1fs" % (table, port, timeout))
        time.sleep(0.02)


ESTABLISHED, CLOSE_WAIT = "01", "08"


def served_states(port):
    """The states of the IPv4 TCP sockets a server at port holds for its
    connections (its listener left out), e.g. ESTABLISHED or CLOSE_WAIT."""
    states = []
    with open("/proc/net/tcp") as f:
        for line in f.read().splitlines()[1:]:
            fields = line.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] != "0A":
                states.append(fields[3])
    return states


def wait_until(check, timeout=10.0, what="the state"):
    """Polls check() until it gives a true value, which is returned; fails
    after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("%s not reached within %.1fs" % (what, timeout))
        time.sleep(0.005)


def socket_inodes(pid):
    """The inodes of the sockets process pid holds (none once it ended)."""
    inodes = set()
    try:
        names = os.listdir("/proc/%d/fd" % pid)
    except FileNotFoundError:
        return inodes
    for name in names:
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, name))
        except OSError:
            continue  # closed since the listing
        if target.startswith("socket:["):
            inodes.add(int(target[8:-1]))
    return inodes


TCP_ESTABLISHED, TCP_SYN_SENT, TCP_FIN_WAIT2, TCP_CLOSE_WAIT = 0x01, 0x02, 0x05, 0x08


def tcp_rows(udp=False):
    """The rows of /proc/net/tcp and tcp6 (udp and udp6 with udp) as
    namespaces: local and remote port, state, tx and rx queue, inode."""
    rows = []
    table = "udp" if udp else "tcp"
    for path in ("/proc/net/" + table, "/proc/net/" + table + "6"):
        try:
            with open(path) as f:
                lines = f.read().splitlines()[1:]
        except FileNotFoundError:
            continue
        for line in lines:
            fields = line.split()
            if len(fields) < 10:
                continue
            tx, rx = fields[4].split(":")
            rows.append(types.SimpleNamespace(
                local=int(fields[1].rsplit(":", 1)[1], 16),
                remote=int(fields[2].rsplit(":", 1)[1], 16),
                state=int(fields[3], 16), tx_queue=int(tx, 16), rx_queue=int(rx, 16),
                inode=int(fields[9])))
    return rows


def connections_held(pid, port=None, states=(TCP_ESTABLISHED, TCP_CLOSE_WAIT), rows=None):
    """The TCP connections process pid holds, with local port port if given:
    a receiver's accepted ones, not those still in its backlog. rows: a
    reading of tcp_rows() to use (each reading takes milliseconds)."""
    inodes = socket_inodes(pid)
    return [row for row in (tcp_rows() if rows is None else rows)
            if row.inode in inodes and row.state in states
            and (port is None or row.local == port)]


# Where a wrex sleeps in the kernel (from /proc/PID/wchan): its waits for
# a socket (poll), and pause_microseconds (pselect).
POLL_WAIT, PAUSE_WAIT = "do_sys_poll", "do_select"


def waiting_in(pid, function):
    """Whether process pid's main thread sleeps in the kernel function
    function: blocked in a wait, not on its way to one."""
    try:
        with open("/proc/%d/wchan" % pid) as f:
            return f.read().strip() == function
    except FileNotFoundError:
        return False


def bytes_read(pid, port, netns=None):
    """For each TCP connection process pid holds on local port, the bytes
    it has read from it so far: what the kernel took in less what still
    waits in the queue (from ss, which /proc/net/tcp lacks)."""
    inodes = socket_inodes(pid)
    prefix = [] if netns is None else ["ip", "netns", "exec", netns]
    out = subprocess.run(prefix + ["ss", "-tineH", "sport = :%d" % port],
                         capture_output=True, text=True, timeout=10).stdout
    counts = []
    # A socket's line, then its details on lines that start with a blank.
    for entry in re.split(r"\n(?=\S)", out.strip()):
        fields = entry.split()
        inode = re.search(r"\bino:(\d+)", entry)
        taken = re.search(r"\bbytes_received:(\d+)", entry)
        if len(fields) < 2 or inode is None or int(inode.group(1)) not in inodes:
            continue
        counts.append((int(taken.group(1)) if taken else 0) - int(fields[1]))
    return counts


def udp_queued(pid, port):
    """The bytes waiting in the UDP sockets process pid has on port (what
    a stopped receiver has not read)."""
    inodes = socket_inodes(pid)
    return sum(row.rx_queue for row in tcp_rows(udp=True)
               if row.inode in inodes and row.local == port)


def thread_count(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def descriptors(pid):
    """How many descriptors process pid holds."""
    return len(os.listdir("/proc/%d/fd" % pid))


def resident_kb(pid):
    """Process pid's resident size, in kB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


_UNIT = r"(GB|MB|Gbit|Kbit|Mbit|KB)"
_REPORT_LINES = {
    "real": r"(\d+) bytes in (\d+\.\d\d) real seconds = (\d+\.\d\d) %s/sec \+\+\+" % _UNIT,
    "cpu": r"(\d+) bytes in (\d+\.\d\d) CPU seconds = (\d+\.\d\d) %s/cpu sec" % _UNIT,
    "calls": r"(\d+) I/O calls, msec/call = (\d+\.\d\d|inf), calls/sec = (\d+\.\d\d)",
    "usage": r"(\d+\.\duser \d+\.\dsys \d+(?::\d\d){1,2}real \d+%)",
    "address": r"buffer address 0x([0-9a-f]+)",
}


def read_report(stdout, role, verbose=False):
    """The figures of the report that ends stdout.

    Fails unless the last three lines (five with verbose) have exactly the
    report's formats, each tagged with role ("-r" or "-t").
    """
    order = ["real", "cpu", "calls", "usage", "address"] if verbose else ["real", "calls", "usage"]
    lines = stdout.splitlines()[-len(order):]
    if len(lines) < len(order) or not stdout.endswith("\n"):
        raise AssertionError("no whole report in stdout:\n" + stdout)
    found = {}
    for name, line in zip(order, lines):
        m = re.fullmatch("wrex%s: %s" % (role, _REPORT_LINES[name]), line)
        if m is None:
            raise AssertionError("report line %r is not %s\nstdout:\n%s" % (line, name, stdout))
        found[name] = m.groups()
    real, calls = found["real"], found["calls"]
    report = types.SimpleNamespace(
        bytes=int(real[0]), real_seconds=float(real[1]), rate=float(real[2]), unit=real[3],
        io_calls=int(calls[0]), msec_per_call=float(calls[1]), calls_per_sec=float(calls[2]),
        usage=found["usage"][0], cpu_seconds=None, cpu_rate=None, buffer_address=None,
        lines=lines)
    if verbose:
        cpu = found["cpu"]
        if int(cpu[0]) != report.bytes:
            raise AssertionError("byte counts differ:\n" + stdout)
        report.cpu_seconds, report.cpu_rate = float(cpu[1]), float(cpu[2])
        report.buffer_address = int(found["address"][0], 16)
    return report


def banner(role, port, udp=False, sockbufsize=0, host="127.0.0.1", buflen=8192, nbuf=2048):
    """The banner line of a run (default sizes unless given), as wrex prints it."""
    line = "wrex%s: buflen=%d, nbuf=%d, align=16384/0, port=%d" % (role, buflen, nbuf, port)
    if sockbufsize:
        line += ", sockbufsize=%d" % sockbufsize
    line += "  udp" if udp else "  tcp"
    if role == "-t":
        line += "  -> " + host
    return line + "\n"


class Run:
    """One started wrex (or other) process with its output captured."""

    def __init__(self, args, netns=None, stdin=subprocess.DEVNULL):
        cmd = list(args)
        if netns is not None:
            cmd = ["ip", "netns", "exec", netns] + cmd
        self.args = cmd
        self.proc = subprocess.Popen(cmd, stdin=stdin, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE,
                                     start_new_session=True)
        self.stdout = None
        self.stderr = None
        # What wait_for_output read before the end, which wait puts first.
        self._early = {"stdout": b"", "stderr": b""}

    def wait_for_output(self, text, stream="stdout", timeout=10.0):
        """Waits until the process has written text (bytes or str) to
        stream, while it runs on; fails at timeout or when the stream ends
        first. What it reads is part of stdout or stderr after wait."""
        if isinstance(text, str):
            text = text.encode()
        pipe = getattr(self.proc, stream)
        deadline = time.monotonic() + timeout
        while text not in self._early[stream]:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("%r not on %s of %s within %.1fs; so far:\n%s"
                                     % (text, stream, self.args, timeout,
                                        self._early[stream].decode(errors="replace")))
            ready, _, _ = select.select([pipe], [], [], left)
            if not ready:
                continue
            chunk = os.read(pipe.fileno(), 65536)
            if not chunk:
                raise AssertionError("%s ended %s before %r; it wrote:\n%s"
                                     % (self.args, stream, text,
                                        self._early[stream].decode(errors="replace")))
            self._early[stream] += chunk

    def wait(self, timeout=30.0):
        """Exit status; kills the process and fails if it outlives timeout."""
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            try:
                out, err = self.proc.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                # Ended, but a process it started (wine's services) holds
                # its output open: give up the output rather than hang.
                for pipe in (self.proc.stdout, self.proc.stderr):
                    pipe.close()
                self.proc.wait(10)
                out, err = b"", b"(output held open past the end)"
            self._keep(out, err)
            raise AssertionError("%s still running after %.1fs\nstdout:\n%s\nstderr:\n%s"
                                 % (self.args, timeout, self.stdout, self.stderr))
        self._keep(out, err)
        return self.proc.returncode

    def _keep(self, out, err):
        self.stdout = (self._early["stdout"] + out).decode(errors="replace")
        self.stderr = (self._early["stderr"] + err).decode(errors="replace")

    def running(self):
        return self.proc.poll() is None

    def signal(self, sig):
        # Once reaped, its number may be taken by a process group of any
        # other test running meanwhile (the numbers wrap at pid_max, which a
        # load test's thousand processes soon reach): it is left alone. A
        # process not yet reaped keeps its number, even when it has ended.
        if self.proc.returncode is not None:
            return
        try:
            os.killpg(self.proc.pid, sig)
        except ProcessLookupError:
            pass

    def kill(self):
        self.signal(signal.SIGKILL)


class WrexTestCase(unittest.TestCase):
    """Starts processes through self.start and kills them all at teardown."""

    def setUp(self):
        self._runs = []

    def tearDown(self):
        for run in self._runs:
            if run.running():
                run.kill()
            try:
                run.proc.communicate(timeout=5)
            except Exception:
                pass

    def start(self, *args, netns=None, program=None, wrap=()):
        """wrap is a command that runs the rest (own_hosts gives one)."""
        run = Run(list(wrap) + [program or WREX] + [str(a) for a in args], netns=netns)
        self._runs.append(run)
        return run

    def wrex(self, *args, timeout=30.0):
        """Runs wrex to its end: (status, stdout, stderr)."""
        run = self.start(*args)
        status = run.wait(timeout)
        return status, run.stdout, run.stderr

    def receiver(self, *args, udp=False, netns=None, port=None, ipv6=False):
        """A wrex receiver on a free port, waited for until it is bound;
        with ipv6, until its IPv6 socket is bound as well."""
        # UDP --parallel takes a port a stream, consecutive from port.
        words = [str(a) for a in args]
        streams = int(words[words.index("--parallel") + 1]) if "--parallel" in words else 1
        port = port or free_port(ipv6=ipv6, count=streams)
        run = self.start("-r", "-p", port, *args, netns=netns)
        wait_for_port(port, udp=udp, netns=netns, proc=run)
        if ipv6:
            wait_for_port(port, udp=udp, netns=netns, proc=run, ipv6=True)
        return run, port

    def transmit_to_sink(self, host, count, *args):
        """A UDP transmitter aimed at a socket of host's family: (the
        transmitter, the count datagrams it sent). Nothing more may come."""
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        sink = ipv6_only_socket(socket.SOCK_DGRAM) if family == socket.AF_INET6 \
            else socket.socket(family, socket.SOCK_DGRAM)
        with sink:
            sink.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            sink.bind((host, 0))
            sink.settimeout(5)
            port = sink.getsockname()[1]
            transmitter = self.start("-t", "-u", "-s", "-p", port, *args, host)
            got = [sink.recv(65536) for _ in range(count)]
            sink.settimeout(0.2)
            self.assertRaises(socket.timeout, sink.recv, 65536)
        return transmitter, got

    def own_hosts(self, hosts):
        """A command prefix that runs the rest with hosts as /etc/hosts, in a
        mount namespace of its own, where look-ups use the hosts file and
        then a name server at 127.0.0.1 that is not there: a name the file
        lacks fails at once and no query leaves the machine."""
        folder = tempfile.mkdtemp(prefix="wrex-hosts-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        files = []
        for name, text in (("hosts", hosts), ("resolv.conf", "nameserver 127.0.0.1\n"),
                           ("nsswitch.conf", "hosts: files dns\n")):
            path = os.path.join(folder, name)
            with open(path, "w") as f:
                f.write(text)
            files.append(path)
        script = ('mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/resolv.conf'
                  ' && mount --bind "$3" /etc/nsswitch.conf && shift 3 && exec "$@"')
        return ["unshare", "--mount", "--propagation", "private",
                "sh", "-c", script, "sh"] + files


# The --control wire, for tests that play one of its peers: every message
# is a magic, the version, its kind and its whole length (big-endian), then
# its body; a request's body is fields of a tag, a length and a value.
CONTROL_HEADER = 8
CONTROL_REQUEST, CONTROL_KEY_ANSWER, CONTROL_SENT = 1, 2, 4
CONTROL_ACCEPT, CONTROL_REFUSE, CONTROL_CHALLENGE = 16, 17, 18
CONTROL_FIGURES, CONTROL_DONE, CONTROL_READY = 19, 20, 21


def control_message(kind, body=b"", magic=b"wrxq"):
    return magic + bytes([1, kind]) + (CONTROL_HEADER + len(body)).to_bytes(2, "big") + body


def control_field(tag, fmt, value):
    """A request's field: fmt is the value's struct format ("B", "i", "Q")."""
    value = struct.pack(">" + fmt, value)
    return struct.pack(">HH", tag, len(value)) + value


def read_control_message(sock, timeout=10.0):
    """The next message from the receiver, whole: (kind, body). Fails when
    the connection ends first or timeout passes."""
    deadline = time.monotonic() + timeout
    got = b""
    want = CONTROL_HEADER
    while len(got) < want:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("no whole control message within %.1fs: %r" % (timeout, got))
        sock.settimeout(left)
        try:
            chunk = sock.recv(want - len(got))
        except socket.timeout:
            continue
        if not chunk:
            raise AssertionError("the receiver closed after %r" % got)
        got += chunk
        if len(got) == CONTROL_HEADER:
            if got[:5] != b"wrxa\x01":
                raise AssertionError("no reply's header: %r" % got)
            want = int.from_bytes(got[6:8], "big")
    return got[5], got[CONTROL_HEADER:]


def figures_bytes(body):
    """The bytes moved in a figures message's body: after the direction and
    the stream, the record's count at its offset 8."""
    return int.from_bytes(body[11:19], "big")


def wrex_has(option):
    """Whether the wrex under test knows option (its --help names it)."""
    try:
        out = subprocess.run([WREX, "--help"], capture_output=True, timeout=10).stdout
    except (OSError, subprocess.TimeoutExpired):
        return False
    return option.encode() in out
