"""--key over loopback: only a transmitter that holds the server's key gets
a test, a refusal names its peer, an answer recorded on the wire opens no
second test, and a key file others can read stops either side at start.
127.0.0.2 is a second source address on the loopback (--bind), so the
server's line is seen to name the peer it refused."""
import json
import os
import re
import socket
import tempfile
import threading
import unittest

from wrexlib import (CONTROL_CHALLENGE, CONTROL_HEADER, CONTROL_KEY_ANSWER,
                     CONTROL_REFUSE, CONTROL_REQUEST, WrexTestCase, free_port,
                     read_control_message, wait_for_port, wrex_has)

NBUF, BUFLEN = 16, 8192
WRONG_KEY = 7
REFUSED = "wrex-t: receiver refuses the key\n"
OUTSIDER = "127.0.0.2"


def sides(document):
    """(direction, this side's bytes, the receiver's bytes) of a one-stream
    test's document."""
    other = document.get("receiver") or {}
    return (document["report"]["bytes"], (other.get("report") or {}).get("bytes"))


class Relay:
    """A TCP relay from a port of its own to the server's, every connection
    passed on both ways; what the first connection's client sent, and what
    the server sent it, is kept."""

    def __init__(self, to_port):
        self.to_port = to_port
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.port = free_port()
        self.listener.bind(("127.0.0.1", self.port))
        self.listener.listen(8)
        self.listener.settimeout(0.2)
        self.sent, self.answered = bytearray(), bytearray()
        self.stopping = False
        self.sockets = []
        self.threads = [threading.Thread(target=self.serve, daemon=True)]
        self.threads[0].start()

    def serve(self):
        first = True
        while not self.stopping:
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.to_port), timeout=10)
            self.sockets += [client, server]
            for source, sink, kept in ((client, server, self.sent if first else None),
                                       (server, client, self.answered if first else None)):
                t = threading.Thread(target=self.pump, args=(source, sink, kept), daemon=True)
                t.start()
                self.threads.append(t)
            first = False

    def pump(self, source, sink, kept):
        source.settimeout(10)
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if kept is not None:
                    kept += data
                sink.sendall(data)
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self.stopping = True
        self.listener.close()
        for t in self.threads:
            t.join(15)
        for s in self.sockets:
            s.close()


def messages(stream):
    """The control messages at the start of stream: [(kind, whole message)]."""
    found = []
    at = 0
    while at + CONTROL_HEADER <= len(stream):
        length = int.from_bytes(stream[at + 6:at + 8], "big")
        found.append((stream[at + 5], bytes(stream[at:at + length])))
        at += length
    return found


@unittest.skipUnless(wrex_has("--control"), "the wrex under test has no --control")
class ControlKeyTest(WrexTestCase):

    def setUp(self):
        super().setUp()
        folder = tempfile.TemporaryDirectory(prefix="wrex-key-")
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.key = self.key_file("key", b"the shared key\n")
        self.other = self.key_file("other", b"the shared kez\n")

    def key_file(self, name, data, mode=0o600):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        return path

    def server(self, *args):
        run, port = self.receiver("-s", "--serve", "--control", "--key", self.key, *args)
        wait_for_port(port, udp=True, proc=run)
        return run, port

    def control(self, port, *args, host="127.0.0.1"):
        run = self.start("-t", "-s", "--control", "-p", port, "-n", NBUF, "--json",
                         *args, host)
        return run.wait(30), run

    def test_the_right_key_runs_the_test_and_others_are_refused_by_peer(self):
        server, port = self.server()
        table = [
            ("the same key", ("--key", self.key), 0),
            ("a key one byte off", ("--key", self.other, "--bind", OUTSIDER), 1),
            ("no key", ("--bind", OUTSIDER), 1),
        ]
        for why, args, status in table:
            with self.subTest(why):
                got, run = self.control(port, *args)
                self.assertEqual(status, got, run.stderr)
                if status == 0:
                    self.assertEqual("", run.stderr)
                    self.assertEqual((NBUF * BUFLEN, NBUF * BUFLEN),
                                     sides(json.loads(run.stdout)))
                else:
                    self.assertEqual(REFUSED, run.stderr)
                    document = json.loads(run.stdout)
                    self.assertIsNone(document["report"])
                    self.assertEqual("receiver refuses the key", document["error"]["text"])
        # One after the other, the refused ones keep the server, and the
        # next keyed test is exact.
        got, run = self.control(port, "--key", self.key)
        self.assertEqual(0, got, run.stderr)
        self.assertEqual((NBUF * BUFLEN, NBUF * BUFLEN), sides(json.loads(run.stdout)))
        server.signal(2)
        self.assertEqual(0, server.wait(10), server.stderr)
        refusals = [line for line in server.stderr.splitlines() if "refused" in line]
        self.assertEqual(2, len(refusals), server.stderr)
        for line in refusals:
            self.assertRegex(line, r"^wrex-r: refused %s \(.*\bkey\)$" % re.escape(OUTSIDER))

    def test_a_recorded_answer_replayed_is_refused(self):
        # A real transmitter's exchange, through a relay that keeps it; the
        # test it opened is exact, and its request and answer sent again
        # on a new connection meet a new challenge and are refused.
        server, port = self.server()
        relay = Relay(port)
        self.addCleanup(relay.close)
        got, run = self.control(relay.port, "--key", self.key)
        self.assertEqual(0, got, run.stderr)
        self.assertEqual((NBUF * BUFLEN, NBUF * BUFLEN), sides(json.loads(run.stdout)))
        sent = messages(relay.sent)
        self.assertEqual([CONTROL_REQUEST, CONTROL_KEY_ANSWER], [k for k, _ in sent[:2]])
        request, answer = sent[0][1], sent[1][1]
        self.assertEqual(CONTROL_HEADER + 32, len(answer))
        recorded_challenge = messages(relay.answered)[0]
        self.assertEqual(CONTROL_CHALLENGE, recorded_challenge[0])
        with socket.create_connection(("127.0.0.1", port), timeout=5) as again:
            again.sendall(request)
            kind, challenge = read_control_message(again)
            self.assertEqual(CONTROL_CHALLENGE, kind)
            self.assertNotEqual(recorded_challenge[1][CONTROL_HEADER:], challenge)
            again.sendall(answer)
            self.assertEqual((CONTROL_REFUSE, bytes([WRONG_KEY])), read_control_message(again))
            self.assertEqual(b"", again.recv(1))
        # And the key itself still opens a test.
        got, run = self.control(port, "--key", self.key)
        self.assertEqual(0, got, run.stderr)
        server.signal(2)
        self.assertEqual(0, server.wait(10), server.stderr)
        self.assertEqual(1, server.stderr.count("wrex-r: refused 127.0.0.1 (wrong key)"), server.stderr)

    def test_a_key_file_others_can_read_stops_either_side_at_start(self):
        loose = self.key_file("loose", b"the shared key\n", 0o644)
        line = "wrex-%s: key file %s: can be read by others; chmod 600 it\n"
        # The transmitter, before it connects: a listener here sees nothing.
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            status, out, err = self.wrex("-t", "-s", "--control", "--key", loose, "-p",
                                         listener.getsockname()[1], "127.0.0.1")
            self.assertEqual((1, line % ("t", loose)), (status, err))
            listener.setblocking(False)
            self.assertRaises(BlockingIOError, listener.accept)
        # The server, before it listens.
        port = free_port()
        status, out, err = self.wrex("-r", "-s", "--serve", "--control", "--key", loose,
                                     "-p", port)
        self.assertEqual(1, status)
        self.assertIn(line % ("r", loose), err)


if __name__ == "__main__":
    unittest.main()
