"""The command line as a user meets it: the usage exit byte for byte, --help
and --version, and numeric values at their edges ending in a run or a clear
message."""
import os
import re
import unittest

from wrexlib import WrexTestCase, banner, free_port, wait_for_port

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

ILLEGAL_X = "getopt: illegal option: x\n"

# (arguments, the scanner's error line before the usage message or "")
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
    # A negative alignment has no sound buffer start: refused outright.
    (["-A", "-1"], ""),
    (["-t", "-O", "-1", "127.0.0.1"], ""),
    # A TCP receiver's read of 0 bytes would pass for the end of the stream,
    # and a length below 0 cannot be written or read on either side.
    (["-s", "-l", "0"], ""),
    (["-r", "-s", "-l", "abc"], ""),
    (["-s", "-ls"], ""),
    (["-s", "-l", "-5"], ""),
    (["-t", "-s", "-n", "4", "-l", "-1", "127.0.0.1"], ""),
    (["-t", "-s", "-l", "-5", "127.0.0.1"], ""),
]


class UsageExit(WrexTestCase):

    def test_usage_message_is_904_bytes_in_20_lines(self):
        self.assertEqual(904, len(USAGE.encode()))
        self.assertEqual(20, USAGE.count("\n"))
        self.assertTrue(USAGE.endswith("\n"))
        status, out, err = self.wrex()
        self.assertEqual((1, "", USAGE), (status, out, err))

    def test_every_usage_exit_prints_exactly_its_lines(self):
        runs = [(args, line, self.start(*args)) for args, line in USAGE_CASES]
        for args, line, run in runs:
            with self.subTest(args=args):
                status = run.wait(10)
                self.assertEqual(1, status)
                self.assertEqual("", run.stdout)
                self.assertEqual(line + USAGE, run.stderr)


def project_version():
    """The version the build gives wrex: project() in CMakeLists.txt."""
    root = os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__))))
    with open(os.path.join(root, "CMakeLists.txt")) as f:
        return re.search(r"project\(wrex VERSION (\S+)", f.read()).group(1)


# Arguments beginning with "--" that are neither word: they end the options
# as ever, so a transmitter is left without its host.
# (arguments, the scanner's error line before the usage message or "")
OTHER_LONG_WORD_CASES = [
    (["-t", "--helpx"], ""),
    (["-t", "--Version"], ""),
    (["-t", "--help=yes"], ""),
    (["-t", "---help"], ""),
    # The value of -f, not a word of its own.
    (["-t", "-f", "--help"], ""),
    # Scanned in order: the bad letter comes first.
    (["-x", "--help"], ILLEGAL_X),
]


class HelpAndVersion(WrexTestCase):

    def test_each_word_answers_on_stdout_and_exits_zero(self):
        version = "wrex %s\n" % project_version()
        # A free port, so that a build that missed a word binds or reaches
        # nothing of anyone else's.
        port = free_port()
        cases = [
            (["--help"], USAGE),
            (["--version"], version),
            (["-s", "-u", "-p", port, "--help"], USAGE),
            (["-t", "-p", port, "--version", "127.0.0.1"], version),
            (["--version", "--help"], version),
            (["--help", "-x"], USAGE),
        ]
        # A word taken for the end of the options would start a receiver
        # and outlive the wait.
        runs = [(args, text, self.start(*args)) for args, text in cases]
        for args, text, run in runs:
            with self.subTest(args=args):
                self.assertEqual((0, text, ""), (run.wait(10), run.stdout,
                                                 run.stderr))

    def test_other_long_words_still_end_the_options(self):
        runs = [(args, line, self.start(*args))
                for args, line in OTHER_LONG_WORD_CASES]
        for args, line, run in runs:
            with self.subTest(args=args):
                self.assertEqual((1, "", line + USAGE),
                                 (run.wait(10), run.stdout, run.stderr))

    def test_runs_where_a_long_word_is_no_option(self):
        # Ended by a long word, a receiver's options leave it listening. A
        # word after the host is never read; one before it ends the options
        # and the host still follows.
        runs = []
        for words in ((["127.0.0.1", "--help"]), (["--helpx", "127.0.0.1"])):
            receiver, port = self.receiver("--verbose")
            transmitter = self.start("-t", "-p", port, *words)
            runs.append((words, port, transmitter, receiver))
        for words, port, transmitter, receiver in runs:
            with self.subTest(words=words):
                self.assertEqual(0, transmitter.wait(20))
                self.assertEqual(0, receiver.wait(20))
                self.assertEqual(banner("-t", port), banner_of(
                    transmitter.stdout) + "\n")
                self.assertEqual(banner("-r", port), banner_of(
                    receiver.stdout) + "\n")
                self.assertEqual("", transmitter.stderr)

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

    def test_port_keeps_its_low_16_bits(self):
        port = free_port()
        receiver = self.start("-r", "-p", port + 65536)
        wait_for_port(port, proc=receiver.proc)
        # Past 32 bits too: no saturation may change the port.
        transmitter = self.start("-t", "-p", port + 2 ** 32, "127.0.0.1")
        for run in (transmitter, receiver):
            with self.subTest(side=run.args[1]):
                self.assertEqual(0, run.wait(20))
                self.assertIn("port=%d " % port, banner_of(run.stdout))

    def test_port_zero(self):
        # No one listens at port 0: the transmitter's connect is refused.
        transmitter = self.start("-t", "-p", "0", "127.0.0.1")
        # A UDP receiver binds whatever port it is given and reports at once.
        receiver = self.start("-r", "-u", "-p", "0")
        self.assertEqual(1, transmitter.wait(10))
        self.assertEqual(
            "wrex-t: buflen=8192, nbuf=2048, align=16384/0, port=0  tcp"
            "  -> 127.0.0.1\nwrex-t: socket\n", transmitter.stdout)
        self.assertEqual("wrex-t: connect: Connection refused\nerrno=111\n",
                         transmitter.stderr)
        self.assertEqual(0, receiver.wait(10))
        self.assertTrue(receiver.stdout.startswith(
            "wrex-r: buflen=8192, nbuf=2048, align=16384/0, port=0  udp\n"
            "wrex-r: socket\n"))


if __name__ == "__main__":
    unittest.main()
