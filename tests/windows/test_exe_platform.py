"""The Windows layer's own check (platform_check.cpp) under wine.

It holds what the runs of wrex.exe cannot show from outside: CPU times
against spinning, the pause against the clock, bounded waits and receive
timeouts, the offload options the system lacks,
and datagrams over both families at two free ports.
"""
import os
import unittest

import winelib
from winelib import START_TIMEOUT, WineTestCase
from wrexlib import free_port

CHECK = os.path.abspath(os.environ.get("WREX_PLATFORM_CHECK", os.path.join(
    os.path.dirname(winelib.WREX_EXE), "wrex_platform_check.exe")))


def setUpModule():
    winelib.start_prefix()


def tearDownModule():
    winelib.stop_prefix()


class PlatformCheckTest(WineTestCase):
    def test_layer_agrees_with_the_system(self):
        port = free_port()
        sender_port = free_port()
        while sender_port == port:
            sender_port = free_port()
        run = self.start(CHECK, port, sender_port, program=winelib.WINE)
        status = run.wait(START_TIMEOUT)
        self.assertEqual(status, 0, run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()
