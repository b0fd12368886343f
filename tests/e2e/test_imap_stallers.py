"""Clients that ask for a large FETCH and never read cannot stop IMAP for the
others: each staller's command waits set aside from the workers, past the
bound of such waits a staller is closed instead, and a normal client's LOGIN
is answered at once however many stallers there are; the memory they cost
is returned when they leave."""

import os
import socket
import time
import unittest

from vxharness import start_imap_service, wait_for

USER, PASSWORD = "alice@example.test", "secret"
MESSAGES = 10
LINES = 1000  # of 1000 bytes: about 1 MB a message
STALLERS = 80  # more than the 64 waits set aside plus the 12 workers
SET_ASIDE = 64


def status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def threads(pid):
    return status(pid, "Threads")


def rss_kb(pid):
    return status(pid, "VmRSS")


class Stallers(unittest.TestCase):
    def setUp(self):
        self.t, self.smtp, self.imap = start_imap_service([("Alice", USER, PASSWORD)])
        box = self.t.file("MailBox", USER)
        os.makedirs(box, exist_ok=True)
        body = b"Subject: big\r\n\r\n" + (b"x" * 998 + b"\r\n") * LINES
        for n in range(1, MESSAGES + 1):
            with open(os.path.join(box, "MAIL%08d.MSG" % n), "wb") as f:
                f.write(body)
        self.stallers = []

    def tearDown(self):
        for s in self.stallers:
            s.close()
        self.t.cleanup()

    def staller(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", self.imap))
        s.sendall(b"a LOGIN %s %s\r\nb EXAMINE INBOX\r\nc FETCH 1:* BODY.PEEK[]\r\n"
                  % (USER.encode(), PASSWORD.encode()))
        return s

    def login_seconds(self):
        c = socket.create_connection(("127.0.0.1", self.imap), timeout=20)
        f = c.makefile("rb")
        try:
            start = time.monotonic()
            self.assertTrue(f.readline().startswith(b"* OK"))
            c.sendall(b"n1 LOGIN %s %s\r\n" % (USER.encode(), PASSWORD.encode()))
            self.assertEqual(f.readline(), b"n1 OK LOGIN completed\r\n")
            return time.monotonic() - start
        finally:
            f.close()
            c.close()

    def test_normal_client_is_answered_however_many_stallers(self):
        pid = self.t.service_pid()
        base = threads(pid)
        for _ in range(STALLERS):
            self.stallers.append(self.staller())
        # Every wait the server sets aside is taken (a thread each).
        self.assertTrue(wait_for(lambda: threads(pid) >= base + SET_ASIDE, 60), threads(pid))
        self.assertLess(self.login_seconds(), 2.0)
        # When they leave, what their waits piled up goes back to the system.
        peak = rss_kb(pid)
        for s in self.stallers:
            s.close()
        self.stallers = []
        self.assertTrue(wait_for(lambda: rss_kb(pid) < peak // 2, 20), (peak, rss_kb(pid)))


if __name__ == "__main__":
    unittest.main()
