"""wrex.exe's addressing and marking options under wine, against the Linux
wrex: --bind and --ipv6 work as on Linux; the TCP knobs Windows does not
let a program set, and the marks it ignores, are refused in one line."""
import json
import subprocess
import unittest

import winelib
from test_command_line import USAGE
from winelib import START_TIMEOUT, WineTestCase, crlf
from wrexlib import free_port, wait_for_port

# Wine hands IP_TOS to Linux, which honours it, so a run under wine cannot
# show that Windows ignores the mark: the refusal is the Windows build's own.
IGNORED = "Windows ignores the mark a program sets"
REFUSALS = [
    (["-t", "--tos", "8", "127.0.0.1"], "wrex: --tos is not available here: %s\n" % IGNORED),
    (["-r", "--dscp", "ef"], "wrex: --dscp is not available here: %s\n" % IGNORED),
    (["-t", "--congestion", "reno", "127.0.0.1"],
     "wrex: --congestion is not available here: Windows has no TCP_CONGESTION\n"),
    (["-r", "--mss", "1000"],
     "wrex: --mss is not available here: Windows does not let a program set TCP_MAXSEG\n"),
]


def setUpModule():
    winelib.start_prefix()


def tearDownModule():
    winelib.stop_prefix()


def listening(port):
    out = subprocess.run(["ss", "-tlnH", "sport = :%d" % port],
                         capture_output=True, text=True, timeout=10).stdout
    return sorted(line.split()[3].rsplit(":", 1)[0] for line in out.splitlines() if line)


class AddressingTest(WineTestCase):
    def test_windows_refuses_what_it_ignores_or_lacks(self):
        for args, line in REFUSALS:
            with self.subTest(args=args):
                self.assertEqual((1, "", crlf(line + USAGE)), self.exe(*args))

    def test_bound_receiver_is_reached_only_at_its_address(self):
        port = free_port()
        receiver = self.start_exe("-r", "-s", "-p", port, "--bind", "127.0.0.2")
        wait_for_port(port, timeout=START_TIMEOUT, proc=receiver)
        self.assertEqual(["127.0.0.2"], listening(port))
        status, _, err = self.wrex("-t", "-s", "-n", "4", "-p", port, "127.0.0.1")
        self.assertEqual((1, "wrex-t: connect: Connection refused\nerrno=111\n"),
                         (status, err))
        status, _, err = self.wrex("-t", "-s", "-n", "4", "-p", port, "127.0.0.2")
        self.assertEqual(0, status, err)
        self.assertEqual(0, receiver.wait(START_TIMEOUT), receiver.stderr)

    def test_bound_transmitter_sends_from_its_address(self):
        receiver, port = self.receiver("-s")
        status, _, err = self.exe("-t", "-s", "-n", "4", "-p", port, "--bind", "127.0.0.3",
                                  "127.0.0.1")
        self.assertEqual(0, status, err)
        self.assertEqual(0, receiver.wait(START_TIMEOUT))
        self.assertEqual("wrex-r: accept from 127.0.0.3\n", receiver.stderr)

    def test_ipv6_only_receiver_and_transmitter(self):
        port = free_port(ipv6=True)
        receiver = self.start_exe("-r", "-s", "-p", port, "--ipv6", "--json")
        wait_for_port(port, ipv6=True, timeout=START_TIMEOUT, proc=receiver)
        self.assertEqual(["[::]"], listening(port))
        status, out, err = self.exe("-t", "-s", "-n", "4", "-p", port, "--ipv6", "--json",
                                    "[::1]")
        self.assertEqual(0, status, err)
        self.assertEqual(0, receiver.wait(START_TIMEOUT), receiver.stderr)
        self.assertEqual("::1", json.loads(out)["settings"]["address"])
        self.assertEqual("ipv6", json.loads(receiver.stdout)["settings"]["family"])


if __name__ == "__main__":
    unittest.main()
