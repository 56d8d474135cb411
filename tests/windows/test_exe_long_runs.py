"""wrex.exe under wine with --time and --json, against the Linux wrex both
ways, and the address forms Windows would read otherwise."""
import json
import unittest

import winelib
from winelib import START_TIMEOUT, WineTestCase
from wrexlib import free_port, read_report, wait_for_port

END_TIMEOUT = 30.0


def setUpModule():
    winelib.start_prefix()


def tearDownModule():
    winelib.stop_prefix()


class LongRunTest(WineTestCase):

    def test_windows_transmitter_runs_for_a_time_in_json(self):
        port = free_port()
        linux = self.start("-r", "-s", "-p", port)
        wait_for_port(port, proc=linux)
        windows = self.start_exe("-t", "-s", "--time", "2", "--json", "-p", port, "127.0.0.1")
        self.assertEqual(0, windows.wait(START_TIMEOUT), windows.stderr)
        self.assertEqual(0, linux.wait(END_TIMEOUT), linux.stderr)
        doc = json.loads(windows.stdout)
        self.assertEqual("transmitter", doc["role"])
        self.assertGreaterEqual(doc["report"]["real_seconds"], 2.0)
        self.assertEqual(read_report(linux.stdout, "-r").bytes, doc["report"]["bytes"])

    def test_windows_receiver_reports_intervals_in_json(self):
        port = free_port()
        windows = self.start_exe("-r", "-s", "--json", "--interval", "0.5", "-p", port)
        wait_for_port(port, timeout=START_TIMEOUT, proc=windows)
        linux = self.start("-t", "-s", "--time", "2", "-p", port, "127.0.0.1")
        self.assertEqual(0, linux.wait(START_TIMEOUT), linux.stderr)
        self.assertEqual(0, windows.wait(END_TIMEOUT), windows.stderr)
        doc = json.loads(windows.stdout)
        self.assertEqual(read_report(linux.stdout, "-t").bytes, doc["report"]["bytes"])
        self.assertEqual(doc["report"]["bytes"], sum(i["bytes"] for i in doc["intervals"]))
        self.assertGreaterEqual(len(doc["intervals"]), 4)

    def test_socket_buffer_reads_back_as_it_was_set(self):
        # Windows reads back the size set, far past Linux's cap too: granted
        # and reported are that size, and no note says otherwise.
        windows, port = self.exe_receiver("-s", "-u", "-b", "1g", "--json", udp=True)
        linux = self.start("-t", "-s", "-u", "-n", "10", "-p", port, "127.0.0.1")
        self.assertEqual(0, linux.wait(START_TIMEOUT), linux.stderr)
        self.assertEqual((0, ""), (windows.wait(END_TIMEOUT), windows.stderr))
        settings = json.loads(windows.stdout)["settings"]
        self.assertEqual((1073741824,) * 3,
                         (settings["sockbufsize"], settings["sockbufsize_granted"],
                          settings["sockbufsize_reported"]))

    def test_failed_run_in_json_carries_the_windows_code(self):
        port = free_port()
        status, out, err = self.exe("-t", "-s", "--json", "-p", port, "127.0.0.1")
        self.assertEqual(1, status)
        doc = json.loads(out)
        self.assertEqual(("connect", 10061, 10061, "WSAECONNREFUSED"),
                         (doc["error"]["label"], doc["error"]["code"],
                          doc["error"]["system_code"], doc["error"]["system_name"]))
        self.assertEqual(1, doc["exit_status"])

    def test_empty_host_is_a_bad_hostname(self):
        # Windows' look-up would take an empty name for the local host.
        status, out, err = self.exe("-t", "-s", "")
        self.assertEqual(1, status)
        self.assertRegex(err, r"\Awrex-t: bad hostname: [^\r\n]+\r\nerrno=0\r\n\Z")


if __name__ == "__main__":
    unittest.main()
