"""wrex.exe's own messages under wine: usage, set-up and transfer failures.

The Windows C library writes text streams with CRLF line ends, to a pipe as
to a console, so every line here ends in CRLF. A socket failure reads as the
system's message table has it, and the errno line gives the Windows Sockets
code. These are wine's texts (Windows words them differently); where wine's
table has none, the code is named instead.
"""
import socket
import unittest

import winelib
from winelib import WineTestCase, crlf
import wrexlib
from wrexlib import WREX, free_port
from test_command_line import HELP, ILLEGAL_X, USAGE, bad, read_from_pipe


def setUpModule():
    winelib.start_prefix()


def tearDownModule():
    winelib.stop_prefix()


def banner(role, port, udp=False):
    return crlf(wrexlib.banner(role, port, udp=udp))


class UsageTest(WineTestCase):
    def test_no_argument_prints_the_usage_with_crlf_line_ends(self):
        status, out, err = self.exe()
        self.assertEqual(status, 1)
        self.assertEqual(out, "")
        # The same text as the Linux build, byte for byte, but for the line
        # ends.
        linux_status, _, linux_err = self.wrex()
        self.assertEqual(linux_status, 1)
        self.assertTrue(linux_err.startswith("Usage: wrex -t [-options] host"))
        self.assertEqual(err, crlf(linux_err))
        self.assertNotIn("\n", err.replace("\r\n", ""))

    def test_every_kind_of_usage_exit_prints_the_twenty_lines(self):
        # (arguments, the line before the usage message or "")
        cases = [
            ([], ""),
            (["-x"], ILLEGAL_X),
            (["-l"], "getopt: option requires an argument: l\n"),
            (["-t"], ""),
            (["-b", "100X"], bad("-b", "100X")),
            (["-s", "-l", "0"],
             bad("-l", "0", ": a TCP receiver needs 1 or more")),
            (["-r", "hostB"], 'wrex: unexpected argument "hostB"\n'),
            (["--hlep"], "wrex: unknown option --hlep\n"),
            (["--json=yes"], "wrex: --json takes no value\n"),
            (["--time", "2"],
             "wrex: --time works only on a transmitter (-t)\n"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                self.assertEqual((1, "", crlf(line + USAGE)), self.exe(*args))

    def test_with_json_a_usage_exit_gives_the_linux_document(self):
        for args in (["-x"], ["-t"], ["-b", "100X"], ["--time", "2"]):
            with self.subTest(args=args):
                status, out, err = self.exe(*args, "--json")
                linux_status, linux_out, linux_err = self.wrex(*args, "--json")
                self.assertEqual((1, 1), (status, linux_status))
                self.assertIn('"label": "usage"', linux_out)
                self.assertEqual((crlf(linux_out), crlf(linux_err)), (out, err))

    def test_help_adds_the_long_options(self):
        self.assertEqual((0, crlf(HELP), ""), self.exe("--help"))


class CommandLineTest(WineTestCase):
    def test_a_bad_value_is_refused_as_on_linux(self):
        args = ("-t", "-p", "0", "127.0.0.1")
        status, out, err = self.exe(*args)
        linux_status, _, linux_err = self.wrex(*args)
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(linux_status, 1)
        self.assertTrue(linux_err.startswith('wrex: -p: bad value "0"\n'))
        self.assertEqual(err, crlf(linux_err))

    def test_receiver_banner_reaches_a_pipe_while_it_waits(self):
        # Windows' C library buffers a line-buffered stream fully; each line
        # must still go out as it is printed. (Wine's writes each line out
        # of its own accord, so there this holds either way.)
        receiver, port = self.exe_receiver("-s")
        want = banner("-r", port) + crlf("wrex-r: socket\n")
        self.assertEqual(want.encode(), read_from_pipe(receiver, len(want),
                                                       winelib.START_TIMEOUT))
        self.assertTrue(receiver.running())
        receiver.kill()
        receiver.wait(winelib.START_TIMEOUT)


class SetupFailureTest(WineTestCase):
    def test_transmitter_without_receiver_ends_through_connect(self):
        port = free_port()
        status, out, err = self.exe("-t", "-p", port, "127.0.0.1")
        self.assertEqual(status, 1)
        self.assertEqual(out, banner("-t", port) + crlf("wrex-t: socket\n"))
        # 10061 is WSAECONNREFUSED.
        self.assertEqual(err, crlf("wrex-t: connect: Connection refused.\n"
                                   "errno=10061\n"))

    def test_connect_timeout_bounds_the_connect(self):
        # A listener whose queue is full drops the next handshake: the
        # connect cannot complete. Wine's table has no text for 10060
        # (WSAETIMEDOUT), so the code is named.
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        queued = []
        while len(queued) < 4:
            client = socket.socket()
            self.addCleanup(client.close)
            client.settimeout(0.3)
            try:
                client.connect(("127.0.0.1", port))
            except socket.timeout:
                break
            queued.append(client)
        else:
            self.fail("the listener's queue never filled")
        refused_port = free_port()
        rows = [
            (port, "wrex-t: connect: Windows Sockets error 10060\n"
                   "errno=10060\n"),
            (refused_port, "wrex-t: connect: Connection refused.\n"
                           "errno=10061\n"),
        ]
        for to, want_err in rows:
            with self.subTest(port=to):
                status, out, err = self.exe("-t", "-p", to, "--connect-timeout",
                                            "1", "127.0.0.1")
                self.assertEqual((status, err), (1, crlf(want_err)))
                self.assertEqual(out, banner("-t", to) + crlf("wrex-t: socket\n"))

    def test_host_names_go_through_the_system_look_up(self):
        hosts = "127.0.0.1 localhost 1st.example\n::1 localhost\n"
        rows = [
            # (host, status, stderr): a name beginning with a digit is a
            # name; an unknown one gets the resolver's reason (its server
            # does not answer, so the look-up may succeed later: 11002).
            ("1st.example", 1, "wrex-t: connect: Connection refused.\n"
                               "errno=10061\n"),
            ("no-such-host.example", 1,
             "wrex-t: bad hostname: Nonauthoritative host not found.\n"
             "errno=11002\n"),
        ]
        for host, want_status, want_err in rows:
            with self.subTest(host=host):
                port = free_port()
                status, out, err = self.exe_with_hosts(
                    hosts, "-t", "-p", port, host)
                self.assertEqual(status, want_status)
                self.assertEqual(err, crlf(want_err))

    def test_port_in_use_takes_the_bind_failure_path(self):
        for udp in (False, True):
            with self.subTest(udp=udp):
                kind = socket.SOCK_DGRAM if udp else socket.SOCK_STREAM
                with socket.socket(socket.AF_INET, kind) as holder:
                    holder.bind(("0.0.0.0", 0))
                    if not udp:
                        holder.listen(1)
                    port = holder.getsockname()[1]
                    status, out, err = self.exe("-r", "-p", port,
                                                *(["-u"] if udp else []))
                self.assertEqual(status, 1)
                self.assertEqual(out, banner("-r", port, udp=udp)
                                 + crlf("wrex-r: socket\n"))
                # 10048 is WSAEADDRINUSE, for which wine has no text.
                self.assertEqual(err, crlf("bind: 10048 is the error\n"
                                           "bind: Windows Sockets error 10048\n"))


class TransferFailureTest(WineTestCase):
    def test_oversized_datagram_ends_the_receiver_through_io(self):
        # The flow's own datagram is too long: the failed receive must end
        # the run, or it would end as a success with the bytes it had.
        receiver, port = self.exe_receiver("-u", "-s", "-l", 1000, udp=True)
        transmitter = self.start("-t", "-u", "-s", "-l", 2000, "-n", 10,
                                 "-p", port, "127.0.0.1")
        self.assertEqual(transmitter.wait(), 0, transmitter.stderr)
        self.assertEqual(receiver.wait(winelib.START_TIMEOUT), 1)
        self.assertEqual(receiver.stdout, crlf(
            "wrex-r: buflen=1000, nbuf=2048, align=16384/0, port=%d  udp\n"
            "wrex-r: socket\n" % port))
        # 10040 is WSAEMSGSIZE, for which wine has no text either.
        self.assertEqual(receiver.stderr, crlf(
            "wrex-r: IO: Windows Sockets error 10040\nerrno=10040\n"))


class CopyFreeTest(WineTestCase):
    def test_options_the_system_lacks_fail_at_set_up_naming_themselves(self):
        # Before any socket: no banner, no connection tried. 10045 is
        # WSAEOPNOTSUPP, for which wine has no text, and the line says the
        # system lacks it.
        for role, args in (("-t", ("-t", "-s", "127.0.0.1", "--zerocopy")),
                           ("-r", ("-r", "-s", "--skip-rx-copy")),
                           ("-r", ("-r", "-u", "-s", "--skip-rx-copy"))):
            option = args[-1]
            with self.subTest(args=args):
                status, out, err = self.exe("-p", free_port(), *args)
                self.assertEqual((status, out), (1, ""))
                lines = err.split("\r\n")
                self.assertEqual(lines[0], "wrex%s: %s: Operation not supported on Windows"
                                 % (role, option))
                self.assertEqual(lines[1:], ["errno=10045", ""])


if __name__ == "__main__":
    unittest.main()
