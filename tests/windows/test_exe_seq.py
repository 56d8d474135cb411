"""wrex.exe under wine with --seq both ways against the Linux wrex, and a
Windows transmitter's TCP figures: each present or null, as the system
gives them."""
import json
import unittest

import winelib
from winelib import START_TIMEOUT, WineTestCase
from wrexlib import free_port, wait_for_port

END_TIMEOUT = 30.0
NBUF, BUFLEN = 300, 1000
RCVBUF = 1048576  # room for every datagram: wine's receives are slower


def setUpModule():
    winelib.start_prefix()


def tearDownModule():
    winelib.stop_prefix()


class SeqTest(WineTestCase):

    def test_numbered_runs_both_ways(self):
        for windows_transmits in (True, False):
            with self.subTest(transmitter="windows" if windows_transmits else "linux"):
                port = free_port()
                r_args = ["-r", "-s", "-u", "-l", BUFLEN, "-b", RCVBUF, "-p", port,
                          "--seq", "--json"]
                t_args = ["-t", "-s", "-u", "-l", BUFLEN, "-n", NBUF, "-p", port,
                          "127.0.0.1", "--seq", "--json", "--rate", "20M"]
                if windows_transmits:
                    receiver = self.start(*r_args)
                    wait_for_port(port, udp=True, proc=receiver)
                    transmitter = self.start_exe(*t_args)
                else:
                    receiver = self.start_exe(*r_args)
                    wait_for_port(port, udp=True, timeout=START_TIMEOUT, proc=receiver)
                    transmitter = self.start(*t_args)
                self.assertEqual(0, transmitter.wait(START_TIMEOUT), transmitter.stderr)
                self.assertEqual(0, receiver.wait(END_TIMEOUT), receiver.stderr)
                sent = json.loads(transmitter.stdout)["report"]["datagrams"]
                got = json.loads(receiver.stdout)["report"]["datagrams"]
                self.assertEqual(NBUF, sent["sent"])
                self.assertEqual((NBUF, NBUF, 0, 0),
                                 (got["expected"], got["received"], got["lost"],
                                  got["without_header"]))

    def test_tcp_figures_are_numbers_or_null(self):
        port = free_port()
        linux = self.start("-r", "-s", "-p", port)
        wait_for_port(port, proc=linux)
        windows = self.start_exe("-t", "-s", "-n", 1000, "-p", port, "127.0.0.1", "--json")
        self.assertEqual(0, windows.wait(START_TIMEOUT), windows.stderr)
        self.assertEqual(0, linux.wait(END_TIMEOUT), linux.stderr)
        tcp = json.loads(windows.stdout)["report"]["tcp"]
        self.assertEqual({"retransmits", "rtt_seconds", "rtt_var_seconds", "cwnd_bytes"},
                         set(tcp))
        for key, value in tcp.items():
            self.assertTrue(value is None or value >= 0, (key, value))
        if tcp["retransmits"] is not None:
            self.assertEqual(0, tcp["retransmits"], "loopback loses nothing")
        print("figures: wine's TCP figures: %s" % tcp)


if __name__ == "__main__":
    unittest.main()
