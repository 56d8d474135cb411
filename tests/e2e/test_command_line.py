"""The command line as a user meets it: the usage exit byte for byte, --help
and --version, the long options, options around the host, numeric values
at their edges ending in a run or a clear message, and output that reaches
a pipe as it is printed."""
import json
import os
import re
import select
import time
import unittest

from wrexlib import WrexTestCase, banner, free_port, read_report, wait_for_port

# The usage message: the letters' lines, as they have always been, on every
# usage exit.
USAGE = (
    "Usage: wrex -t [-options] host [ < in ]\n"
    "       wrex -r [-options > out]\n"
    "Common options:\n"
    "\t-l ##\tlength of bufs read from or written to network (default 8192)\n"
    "\t-u\tuse UDP instead of TCP\n"
    "\t-p ##\tport number to send to or listen at (default 5001)\n"
    "\t-s\t-t: source a pattern to network\n"
    "\t\t-r: sink (discard) all data from network\n"
    "\t-A\talign the start of buffers to this modulus (default 16384)\n"
    "\t-O\tstart buffers at this offset from the modulus (default 0)\n"
    "\t-v\tverbose: print more statistics\n"
    "\t-d\tset SO_DEBUG socket option\n"
    "\t-b ##\tset socket buffer size (if supported)\n"
    "\t-f X\tformat for rate: k,K = kilo{bit,byte}; m,M = mega; g,G = giga\n"
    "Options specific to -t:\n"
    "\t-n##\tnumber of source bufs written to network (default 2048)\n"
    "\t-D\tdon't buffer TCP writes (sets TCP_NODELAY socket option)\n"
    "Options specific to -r:\n"
    "\t-B\tfor -s, only output full blocks as specified by -l (for TAR)\n"
    "\t-T\t\"touch\": access each byte as it's read\n"
)
# --help: the usage message, then every long option with the side it works
# on.
HELP = USAGE + (
    "Long options:\n"
    "\t--time S             -t     "
    "stop after S seconds instead of nbuf buffers\n"
    "\t--interval S         both   a line of figures every S seconds\n"
    "\t--omit S             both   leave the first S seconds out of every figure\n"
    "\t--json               both   "
    "one JSON document on stdout, no text report\n"
    "\t--rate R             -t -u  "
    "pace to R bits/sec (k, M, G = 10^3, 10^6, 10^9)\n"
    "\t--gso                -t -u  hand the system many datagrams per call\n"
    "\t--gro                -r -u  take the system's coalesced datagrams\n"
    "\t--seq                -u     number the datagrams, for loss and jitter\n"
    "\t--detail             both   loss and jitter, or TCP retransmits and rtt\n"
    "\t--connect-timeout S  -t     "
    "give up a connect not made within S seconds\n"
    "\t--zerocopy           -t     "
    "TCP: send the pattern from a memory file, no copy\n"
    "\t--skip-rx-copy       -r     "
    "the system counts and drops the bytes, no copy\n"
    "\t--exchange           both   "
    "the receiver's figures go back to the transmitter\n"
    "\t--serve[=N]          -r     run test after test; with =N, end after N\n"
    "\t--idle S             both   end a test that moves nothing for S seconds\n"
    "\t--clients N          -r     with --serve and TCP: up to N tests at once\n"
    "\t--max-time S         -r     "
    "with --serve: end a test running past S seconds\n"
    "\t--allow PREFIXES     -r     "
    "take peers from these only (10.0.0.0/8,::1,...)\n"
    "\t--parallel N         both   "
    "N streams at once, 1 to 128, and their sum\n"
    "\t--reverse            both   "
    "-r sends, -t receives; -t/-r options go with the data\n"
    "\t--logfile FILE       both   "
    "stdout's and stderr's lines go to the end of FILE\n"
    "\t--timestamps[=F]     both   "
    "the time (strftime F, \"%c \") before figures lines\n"
    "\t--title TEXT         both   "
    "\"TEXT: \" before every line; \"title\" in --json\n"
    "\t--si                 both   "
    "-f k, m, g in 10^3, 10^6, 10^9 bits, not binary\n"
    "\t--svg FILE           both   "
    "with --interval: a picture of the rates in FILE\n"
    "\t--bind ADDR          both   listen at ADDR only; -t: send from ADDR\n"
    "\t--cport PORT         -t     "
    "send from PORT (--parallel: PORT, PORT+1, ...)\n"
    "\t--ipv4               both   IPv4 only, for names and listening\n"
    "\t--ipv6               both   IPv6 only, for names and listening\n"
    "\t--congestion NAME    both   "
    "TCP congestion control NAME (cubic, reno, ...)\n"
    "\t--mss N              both   TCP maximum segment size N bytes\n"
    "\t--tos N              both   "
    "mark packets with TOS byte N (0-255, 0x..)\n"
    "\t--dscp NAME|N        both   "
    "mark packets with DSCP NAME (ef, af11, cs1) or N\n"
    "\t--control            both   "
    "-t: send the whole test; -r --serve: take such tests\n"
    "\t--bidir              -t     with --control: data both ways at once\n"
    "\t--max-streams N      -r     "
    "with --control: refuse tests of more streams (16)\n"
    "\t--max-rate R         -r     "
    "with --control: refuse UDP it sends faster (1G)\n"
    "\t--key FILE           both   "
    "a control test's shared key, in FILE (mode 600)\n"
    "\t--rr                 both   request/response test of -l byte requests\n"
    "\t--response N         both   with --rr: answers of N bytes (default -l)\n"
    "\t--burst K            -t     with --rr: K requests in flight, 1 to 64\n"
    "\t--rr-timeout S       both   with --rr: a later answer is lost (default 1)\n"
    "\t--load N             -t     with --rr --control: N bulk streams as load\n"
    "\t--load-reverse       -t     with --load: the bulk streams go back\n"
    "\t--help               both   print this message on stdout\n"
    "\t--version            both   print the version on stdout\n"
)

ILLEGAL_X = "getopt: illegal option: x\n"
LENGTH_BELOW_0 = ": TCP needs 0 or more"
NO_DATA = "wrex%s: no data moved: give -s on both sides\n"


def bad(option, value, why=""):
    return 'wrex: %s: bad value "%s"%s\n' % (option, value, why)


# (arguments, the line before the usage message or "")
USAGE_CASES = [
    ([], ""),
    (["-x"], ILLEGAL_X),
    (["-t", "-x", "127.0.0.1"], ILLEGAL_X),
    (["-tux"], ILLEGAL_X),
    (["-:"], "getopt: illegal option: :\n"),
    (["-l"], "getopt: option requires an argument: l\n"),
    (["-t", "-s", "-p"], "getopt: option requires an argument: p\n"),
    (["-t"], ""),
    (["-t", "-s", "-u"], ""),
    (["-t", "--"], ""),
    # A negative alignment has no sound buffer start.
    (["-A", "-1"], bad("-A", "-1")),
    (["-t", "-O", "-1", "127.0.0.1"], bad("-O", "-1")),
    # A TCP receiver's read of 0 bytes would pass for the end of the stream,
    # and a length below 0 cannot be written or read on either side.
    (["-s", "-l", "0"], bad("-l", "0", ": a TCP receiver needs 1 or more")),
    (["-s", "-l", "-5"], bad("-l", "-5", LENGTH_BELOW_0)),
    (["-t", "-s", "-n", "4", "-l", "-1", "127.0.0.1"],
     bad("-l", "-1", LENGTH_BELOW_0)),
    (["-t", "-s", "-l", "-5", "127.0.0.1"], bad("-l", "-5", LENGTH_BELOW_0)),
    # A value is all of its text: digits, then for sizes one suffix.
    (["-r", "-s", "-l", "abc"], bad("-l", "abc")),
    (["-s", "-ls"], bad("-l", "s")),
    (["-b", "100X"], bad("-b", "100X")),
    (["-t", "-n", "1.5", "127.0.0.1"], bad("-n", "1.5")),
    (["-l", ""], bad("-l", "")),
    (["-l", " 8192"], bad("-l", " 8192")),
    (["-b", "2g"], bad("-b", "2g")),
    (["-t", "-l", "4294967297", "127.0.0.1"], bad("-l", "4294967297")),
    # A port is 1 to 65535 on both sides: no wrapping, no port 0.
    (["-p", "abc"], bad("-p", "abc")),
    (["-t", "-p", "99999", "127.0.0.1"], bad("-p", "99999")),
    (["-p", "65536"], bad("-p", "65536")),
    (["-p", "0"], bad("-p", "0")),
    (["-t", "-p", "0", "127.0.0.1"], bad("-p", "0")),
    (["-u", "-p", "-1"], bad("-p", "-1")),
    (["-p", "5k"], bad("-p", "5k")),
    # A receiver has no host, a transmitter one.
    (["-r", "hostB"], 'wrex: unexpected argument "hostB"\n'),
    (["-s", "hostB", "-p", "5001"], 'wrex: unexpected argument "hostB"\n'),
    (["-t", "hostA", "hostB"], 'wrex: unexpected argument "hostB"\n'),
    (["-t", "hostA", "--", "-s"], 'wrex: unexpected argument "-s"\n'),
    (["--", "-t", "hostA"], 'wrex: unexpected argument "-t"\n'),
    # Long options the tool does not know, or given wrongly.
    (["--hlep"], "wrex: unknown option --hlep\n"),
    (["-t", "127.0.0.1", "--verbose"], "wrex: unknown option --verbose\n"),
    (["--jsno"], "wrex: unknown option --jsno\n"),
    (["--json=yes"], "wrex: --json takes no value\n"),
    (["-t", "127.0.0.1", "--time"], "wrex: --time needs a value\n"),
    (["-t", "127.0.0.1", "--time", "abc"], bad("--time", "abc")),
    (["-t", "127.0.0.1", "--time=0"], bad("--time", "0")),
    (["-t", "127.0.0.1", "--time", "-2"], bad("--time", "-2")),
    (["-t", "127.0.0.1", "--time", "nan"], bad("--time", "nan")),
    (["--interval", "inf"], bad("--interval", "inf")),
    (["--interval", "1s"], bad("--interval", "1s")),
    (["--interval", "0.005"],
     bad("--interval", "0.005", ": the shortest interval is 0.01")),
    (["-u", "--gro=1"], "wrex: --gro takes no value\n"),
    (["-tu", "127.0.0.1", "--rate", "1Mbit"], bad("--rate", "1Mbit")),
    (["--time", "2"], "wrex: --time works only on a transmitter (-t)\n"),
    (["-t", "127.0.0.1", "--rate", "1M"],
     "wrex: --rate works only on a UDP transmitter (-t -u)\n"),
    (["-u", "--rate", "1M"],
     "wrex: --rate works only on a UDP transmitter (-t -u)\n"),
    (["-u", "--gso"], "wrex: --gso works only on a UDP transmitter (-t -u)\n"),
    (["-t", "127.0.0.1", "--gso"],
     "wrex: --gso works only on a UDP transmitter (-t -u)\n"),
    (["--gro"], "wrex: --gro works only on a UDP receiver (-r -u)\n"),
    (["--connect-timeout", "1"],
     "wrex: --connect-timeout works only on a transmitter (-t)\n"),
    (["-t", "127.0.0.1", "--connect-timeout", "-1"],
     bad("--connect-timeout", "-1")),
    (["-tu", "127.0.0.1", "--gro"],
     "wrex: --gro works only on a UDP receiver (-r -u)\n"),
    (["-t", "127.0.0.1", "--seq"], "wrex: --seq works only on UDP (-u)\n"),
    (["-u", "--seq", "-l", "19"],
     'wrex: -l: bad value "19": --seq needs 20 or more\n'),
    (["-t", "127.0.0.1", "--serve"],
     "wrex: --serve works only on a receiver (-r)\n"),
    (["--serve=0"], bad("--serve", "0")),
    (["--serve=x"], bad("--serve", "x")),
    (["--idle", "0"], bad("--idle", "0")),
    (["--clients", "2"],
     "wrex: --clients works only on a receiver with --serve\n"),
    (["--serve", "--clients", "13"], bad("--clients", "13")),
    (["-u", "--serve", "--clients", "2"],
     "wrex: --clients works only on a TCP receiver (-r)\n"),
    (["--max-time", "5"],
     "wrex: --max-time works only on a receiver with --serve\n"),
    (["--serve", "--max-time", "-1"], bad("--max-time", "-1")),
    (["--serve", "--max-time", "00"], bad("--max-time", "00")),
    (["-t", "127.0.0.1", "--serve", "--max-time", "5"],
     "wrex: --serve works only on a receiver (-r)\n"),
    (["-tu", "127.0.0.1", "--idle", "1"],
     "wrex: --idle works only on a receiver or a TCP transmitter\n"),
]


class UsageExit(WrexTestCase):

    def test_usage_message_is_its_twenty_lines(self):
        self.assertEqual(904, len(USAGE.encode()))
        self.assertEqual(20, USAGE.count("\n"))
        status, out, err = self.wrex()
        self.assertEqual((1, "", USAGE), (status, out, err))

    def test_every_usage_exit_prints_exactly_its_lines(self):
        # A refusal that a build missed would start a run: on a port of its
        # own, it reaches no one and outlives the wait.
        port = str(free_port())
        runs = []
        for args, line in USAGE_CASES:
            if args and "-p" not in args:
                args = ["-p", port] + args
            runs.append((args, line, self.start(*args)))
        for args, line, run in runs:
            with self.subTest(args=args):
                status = run.wait(10)
                self.assertEqual((1, "", line + USAGE),
                                 (status, run.stdout, run.stderr))

    def test_with_json_a_usage_exit_is_one_document_too(self):
        # --json at the end, where a mistake before it is met first;
        # at the front where the end would be a value or a host.
        port = str(free_port())
        version = project_version()
        runs = []
        for args, line in USAGE_CASES:
            if not args:
                continue  # "--json" alone is a whole command line
            args = ["-p", port] + args if "-p" not in args else args
            takes_end = "--" in args or line.endswith(("argument: p\n", "argument: l\n",
                                                       "needs a value\n"))
            args = ["--json"] + args if takes_end else args + ["--json"]
            runs.append((args, line, self.start(*args)))
        for args, line, run in runs:
            with self.subTest(args=args):
                self.assertEqual((1, line + USAGE), (run.wait(10), run.stderr))
                self.assertEqual(
                    {"format": 2, "version": version, "title": None, "role": None,
                     "settings": None,
                     "peer": None, "report": None, "intervals": None, "interrupted": False,
                     "error": {"label": "usage", "code": None, "system_code": None, "system_name": None,
                               "text": line.rstrip("\n") or None},
                     "exit_status": 1},
                    json.loads(run.stdout))
                self.assertEqual(1, run.stdout.count("\n"))


def project_version():
    """The version the build gives wrex: project() in CMakeLists.txt."""
    root = os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__))))
    with open(os.path.join(root, "CMakeLists.txt")) as f:
        return re.search(r"project\(wrex VERSION (\S+)", f.read()).group(1)


class HelpAndVersion(WrexTestCase):

    def test_each_word_answers_on_stdout_and_exits_zero(self):
        version = "wrex %s\n" % project_version()
        # A free port, so that a build that missed a word binds or reaches
        # nothing of anyone else's.
        port = free_port()
        cases = [
            (["--help"], HELP),
            (["--version"], version),
            (["-s", "-u", "-p", port, "--help"], HELP),
            (["-t", "-p", port, "--version", "127.0.0.1"], version),
            # Read after the host as well.
            (["-t", "-p", port, "127.0.0.1", "--help"], HELP),
            (["-r", "-p", port, "hostB", "--version"], version),
            (["--version", "--help"], version),
            (["--help", "-x"], HELP),
            (["--help", "--hlep"], HELP),
        ]
        # A word taken for anything else would start a run and outlive the
        # wait.
        runs = [(args, text, self.start(*args)) for args, text in cases]
        for args, text, run in runs:
            with self.subTest(args=args):
                self.assertEqual((0, text, ""), (run.wait(10), run.stdout,
                                                 run.stderr))

    def test_words_that_are_no_help(self):
        # (arguments, the line before the usage message)
        cases = [
            (["-t", "--helpx"], "wrex: unknown option --helpx\n"),
            (["-t", "--Version"], "wrex: unknown option --Version\n"),
            (["-t", "---help"], "wrex: unknown option ---help\n"),
            (["-t", "--help=yes"], "wrex: --help takes no value\n"),
            # The value of -f, not a word of its own: the transmitter has
            # no host.
            (["-t", "-f", "--help"], ""),
            # Scanned in order: the first mistake is the one told.
            (["-x", "--help"], ILLEGAL_X),
            (["--hlep", "--help"], "wrex: unknown option --hlep\n"),
        ]
        runs = [(args, line, self.start(*args)) for args, line in cases]
        for args, line, run in runs:
            with self.subTest(args=args):
                self.assertEqual((1, "", line + USAGE),
                                 (run.wait(10), run.stdout, run.stderr))


class Order(WrexTestCase):

    def test_options_around_the_host_are_all_read(self):
        # The receiver's options in an order of their own as well.
        port = free_port()
        receiver = self.start("-s", "-p", port, "-l", "4k", "-r")
        wait_for_port(port, proc=receiver)
        transmitter = self.start("-t", "127.0.0.1", "-s", "-l", "4k",
                                 "-n", "8", "-p", port)
        self.assertEqual(0, transmitter.wait(20), transmitter.stderr)
        self.assertEqual(0, receiver.wait(20), receiver.stderr)
        self.assertEqual(banner("-t", port, buflen=4096, nbuf=8),
                         banner_of(transmitter.stdout) + "\n")
        self.assertEqual(banner("-r", port, buflen=4096),
                         banner_of(receiver.stdout) + "\n")
        self.assertEqual(8 * 4096, read_report(receiver.stdout, "-r").bytes)
        self.assertEqual("", transmitter.stderr)

    def test_a_host_after_a_double_dash(self):
        port = free_port()
        receiver, port = self.receiver("-s", port=port)
        transmitter = self.start("-t", "-s", "-n", "1", "-p", port, "--",
                                 "127.0.0.1")
        self.assertEqual(0, transmitter.wait(20), transmitter.stderr)
        self.assertEqual(0, receiver.wait(20), receiver.stderr)
        self.assertEqual(8192, read_report(receiver.stdout, "-r").bytes)


def banner_of(out):
    return out.splitlines()[0] if out else ""


class NumericEdges(WrexTestCase):
    """Each value ends in a complete run (status 0) or a clear message
    (status 1, text on stderr); never a signal, never a hang."""

    def check_ended_soundly(self, run, status):
        self.assertGreaterEqual(status, 0, "killed by signal %d" % -status)
        self.assertIn(status, (0, 1))
        self.assertNotIn("Sanitizer", run.stderr)
        if status == 1:
            # the fatal report or the bind failure, as the last lines
            self.assertRegex(run.stderr,
                             r"(wrex-[tr]: [^\n]+: [^\n]+\nerrno=\d+|"
                             r"bind: \d+ is the error\nbind: [^\n]+)\n$")
        else:
            self.assertRegex(run.stdout, r"\n\S+: \d+ I/O calls, ")

    def test_values_at_their_edges(self):
        # why, then for the receiver and the transmitter: their options and
        # a piece of the banner that shows the value taken
        cases = [
            # Zero-byte writes time the bare calls; the receiver sees the
            # end of the stream and nothing else.
            ("zero length from the transmitter",
             ["-s"], "buflen=8192,",
             ["-s", "-n", "4", "-l", "0"], "buflen=0,"),
            ("largest length, no data",
             ["-l", "2147483647"], "buflen=2147483647,",
             ["-l", "2147483647"], "buflen=2147483647,"),
            ("no alignment",
             ["-s", "-A", "0"], "align=0/0,",
             ["-s", "-n", "4", "-A", "0"], "align=0/0,"),
            ("negative socket buffer size",
             ["-b", "-1"], ", sockbufsize=-1  tcp",
             ["-b", "-1"], ", sockbufsize=-1  tcp"),
            # Binary suffixes, as the tool's units are: the system may cap
            # the buffer it grants, but the size asked for is the one given.
            ("sizes with suffixes",
             ["-s", "-l", "128K", "-b", "100M"], ", sockbufsize=104857600  tcp",
             ["-s", "-n", "16", "-l", "128k", "-b", "1m"],
             "buflen=131072, nbuf=16,"),
            # Counts down past zero until a write fails: the receiver reads
            # nothing, and its exit ends the connection.
            ("negative count",
             [], "nbuf=2048,",
             ["-s", "-l", "1024", "-n", "-1"], "nbuf=-1,"),
        ]
        receivers = [self.receiver(*case[1]) for case in cases]
        runs = []
        for case, (receiver, port) in zip(cases, receivers):
            why, _, receiver_piece, transmitter_options, transmitter_piece = case
            transmitter = self.start("-t", "-p", port, *transmitter_options,
                                     "127.0.0.1")
            runs.append((why, transmitter, transmitter_piece))
            runs.append((why, receiver, receiver_piece))
        for why, run, piece in runs:
            with self.subTest(why, side=run.args[1]):
                status = run.wait(20)
                self.check_ended_soundly(run, status)
                self.assertIn(piece, banner_of(run.stdout))



class NoData(WrexTestCase):
    """Without -s on a side, nothing moves; the run reports its 0 bytes as
    ever, and a line on stderr says why."""

    def test_each_side_without_s_says_why(self):
        # (receiver's options, transmitter's options, the sides that say it)
        cases = [
            ([], [], ("-r", "-t")),
            (["-u"], ["-u"], ("-r", "-t")),
            (["-s"], [], ("-t",)),
            (["-u", "-s"], ["-u", "-s", "-n", "4"], ()),
        ]
        runs = []
        for r_opts, t_opts, sides in cases:
            udp = "-u" in r_opts
            receiver, port = self.receiver(*r_opts, udp=udp)
            transmitter = self.start("-t", "-p", port, *t_opts, "127.0.0.1")
            runs.append((r_opts, t_opts, sides, receiver, transmitter))
        for r_opts, t_opts, sides, receiver, transmitter in runs:
            with self.subTest(receiver=r_opts, transmitter=t_opts):
                self.assertEqual(0, transmitter.wait(20), transmitter.stderr)
                self.assertEqual(0, receiver.wait(20), receiver.stderr)
                for run, side in ((receiver, "-r"), (transmitter, "-t")):
                    report = read_report(run.stdout, side)
                    if side in sides:
                        self.assertEqual(0, report.bytes)
                        self.assertTrue(run.stderr.endswith(NO_DATA % side),
                                        run.stderr)
                    self.assertEqual(side in sides, "no data moved" in run.stderr)


def read_from_pipe(run, size, timeout=10.0):
    """Up to size bytes of run's stdout as they arrive, within timeout."""
    got = b""
    fd = run.proc.stdout.fileno()
    deadline = time.monotonic() + timeout
    while len(got) < size and time.monotonic() < deadline:
        readable, _, _ = select.select([fd], [], [], 0.1)
        if readable:
            chunk = os.read(fd, size - len(got))
            if not chunk:
                break
            got += chunk
    return got


class LineBuffered(WrexTestCase):

    def test_receiver_banner_reaches_a_pipe_while_it_waits(self):
        # No transmitter ever comes: the banner and the note of the socket
        # must be in the pipe while the receiver still waits for one.
        port = free_port()
        receiver = self.start("-r", "-s", "-p", port)
        wait_for_port(port, proc=receiver)
        want = banner("-r", port) + "wrex-r: socket\n"
        self.assertEqual(want.encode(), read_from_pipe(receiver, len(want)))
        self.assertTrue(receiver.running())
        receiver.kill()
        receiver.wait(10)


if __name__ == "__main__":
    unittest.main()
