"""Socket set-up over loopback: banners, notes, peer line, failures."""
import socket
import unittest

from wrexlib import WrexTestCase, banner, free_port, read_report, wait_for_port

REPORT_LINES = 3  # a report without -v


class ConnectRefusedTest(WrexTestCase):
    def test_connect_refused_exits_one_after_its_notes(self):
        # The notes of the steps before connect stay printed; connect's own
        # note is replaced by the fatal report with the system's reason.
        rows = [
            ([], 0, ["socket"]),
            (["-b", "65536", "-D"], 65536, ["socket", "sndbuf", "nodelay"]),
            # Bounded, a refused connect fails at once all the same.
            (["--connect-timeout", "30"], 0, ["socket"]),
        ]
        started = []
        for extra, sockbufsize, notes in rows:
            port = free_port()
            started.append((port, self.start("-t", "-p", port, *extra, "127.0.0.1")))
        for (extra, sockbufsize, notes), (port, run) in zip(rows, started):
            with self.subTest(extra=extra):
                self.assertEqual(run.wait(10), 1)
                want = banner("-t", port, sockbufsize=sockbufsize)
                want += "".join("wrex-t: %s\n" % n for n in notes)
                self.assertEqual(run.stdout, want)
                self.assertEqual(run.stderr,
                                 "wrex-t: connect: Connection refused\nerrno=111\n")


class ConnectTimeoutTest(WrexTestCase):
    def test_a_bounded_connect_leaves_the_transfer_as_it_was(self):
        # The socket is blocking again once connected: a write that finds
        # the send buffer full waits, as without the bound.
        receiver, port = self.receiver("-s")
        transmitter = self.start("-t", "-s", "-p", port, "-l", "65536",
                                 "-n", "1024", "--connect-timeout=5",
                                 "127.0.0.1")
        self.assertEqual((0, ""), (transmitter.wait(20), transmitter.stderr))
        self.assertEqual(0, receiver.wait(20), receiver.stderr)
        self.assertEqual(65536 * 1024, read_report(receiver.stdout, "-r").bytes)
        self.assertIn("\nwrex-t: connect\n", transmitter.stdout)


class PortInUseTest(WrexTestCase):
    def test_port_in_use_takes_the_bind_failure_path(self):
        for udp in (False, True):
            with self.subTest(udp=udp):
                kind = socket.SOCK_DGRAM if udp else socket.SOCK_STREAM
                with socket.socket(socket.AF_INET, kind) as holder:
                    holder.bind(("0.0.0.0", 0))
                    if not udp:
                        holder.listen(1)
                    port = holder.getsockname()[1]
                    args = ["-r", "-p", port] + (["-u"] if udp else [])
                    status, out, err = self.wrex(*args, timeout=10)
                self.assertEqual(status, 1)
                self.assertEqual(out, banner("-r", port, udp=udp) + "wrex-r: socket\n")
                self.assertEqual(err,
                                 "bind: 10048 is the error\nbind: Address already in use\n")


class EstablishedSetupTest(WrexTestCase):
    """A receiver and a transmitter without -s: set-up, then a 0-byte run."""

    # (protocol, receiver options, transmitter options, sockbufsize in the
    #  receiver's and the transmitter's banner, receiver notes, transmitter notes)
    rows = [
        ("tcp", [], [], 0, 0, ["socket"], ["socket", "connect"]),
        ("tcp", ["-b", "65536", "-D"], ["-b", "131072", "-D"], 65536, 131072,
         ["socket", "rcvbuf"], ["socket", "sndbuf", "nodelay", "connect"]),
        ("tcp", [], ["-D"], 0, 0, ["socket"], ["socket", "nodelay", "connect"]),
        ("udp", [], [], 0, 0, ["socket"], ["socket"]),
        ("udp", ["-b", "65536", "-D"], ["-b", "131072", "-D"], 65536, 131072,
         ["socket", "rcvbuf"], ["socket", "sndbuf"]),
    ]

    def test_notes_peer_line_and_statuses(self):
        pairs = []
        for proto, r_opts, t_opts, _, _, _, _ in self.rows:
            udp = proto == "udp"
            u = ["-u"] if udp else []
            receiver, port = self.receiver(*(u + r_opts), udp=udp)
            transmitter = self.start("-t", "-p", port, *(u + t_opts), "127.0.0.1")
            pairs.append((port, receiver, transmitter))
        for row, (port, receiver, transmitter) in zip(self.rows, pairs):
            proto, r_opts, t_opts, r_buf, t_buf, r_notes, t_notes = row
            udp = proto == "udp"
            with self.subTest(proto=proto, receiver=r_opts, transmitter=t_opts):
                self.assertEqual(transmitter.wait(15), 0, transmitter.stderr)
                self.assertEqual(receiver.wait(15), 0, receiver.stderr)
                for run, role, buf, notes in ((receiver, "-r", r_buf, r_notes),
                                               (transmitter, "-t", t_buf, t_notes)):
                    lines = run.stdout.splitlines(keepends=True)
                    self.assertEqual(lines[0], banner(role, port, udp=udp, sockbufsize=buf))
                    self.assertEqual(lines[1:1 + len(notes)],
                                     ["wrex%s: %s\n" % (role, n) for n in notes])
                    self.assertEqual(len(lines), 1 + len(notes) + REPORT_LINES, run.stdout)
                    self.assertTrue(lines[-REPORT_LINES].startswith("wrex%s: 0 bytes in " % role))
                # Only the TCP receiver names its peer; after the report each
                # side says why nothing moved, and nothing else speaks on
                # standard error in a complete run.
                self.assertEqual(receiver.stderr,
                                 ("" if udp else "wrex-r: accept from 127.0.0.1\n")
                                 + "wrex-r: no data moved: give -s on both sides\n")
                self.assertEqual(transmitter.stderr,
                                 "wrex-t: no data moved: give -s on both sides\n")


if __name__ == "__main__":
    unittest.main()
