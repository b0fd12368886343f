"""What the real service writes to its log when clients log in, send
credentials where no exchange expects them, and control characters: no
password, no base64 of one in any case, no raw escape sequence. The one
end-to-end test of the masking; which flag masks which line is the command
tables' unit tests' business."""

import base64
import socket
import time
import unittest

from vxharness import ProgramFolder, free_port, local_settings, start_listening, wait_for

PASSWORD = "Sup3rSecret"
B64_USER = base64.b64encode(b"bob@example.test").decode()
B64_PASS = base64.b64encode(PASSWORD.encode()).decode()


class Client:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.f = self.s.makefile("rb")
        self.f.readline()

    def cmd(self, line):
        self.s.sendall(line.encode("latin-1") + b"\r\n")
        reply = self.f.readline()
        while reply[3:4] == b"-":
            reply = self.f.readline()
        return reply

    def close(self):
        self.f.close()
        self.s.close()


class LogContent(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.t = ProgramFolder()
        cls.smtp, cls.pop3, cls.imap = free_port(), free_port(), free_port()
        cls.t.write_settings(local_settings(cls.smtp, cls.pop3, cls.imap, users=[("bob@example.test", PASSWORD)]))
        start_listening(cls.t, (cls.smtp, cls.pop3, cls.imap))

    @classmethod
    def tearDownClass(cls):
        cls.t.cleanup()

    def test_credentials_and_control_characters_never_show(self):
        smtp = Client(self.smtp)
        self.assertTrue(smtp.cmd("AUTH LOGIN").startswith(b"503"))  # before EHLO
        self.assertTrue(smtp.cmd(B64_USER).startswith(b"500"))
        self.assertTrue(smtp.cmd(B64_PASS).startswith(b"500"))
        smtp.cmd("EHLO client.test")
        self.assertTrue(smtp.cmd("AUTH WHATEVER").startswith(b"504"))
        smtp.cmd(B64_PASS)
        smtp.cmd("AUTH\tLOGIN")
        self.assertTrue(smtp.cmd("MAIL FROM:<\x1b]0;owned\x07@example.test>").startswith(b"250"))
        smtp.cmd("XYZZY please")
        smtp.cmd("QUIT")
        smtp.close()
        # A login that succeeds: the exchange's answers never show either.
        smtp = Client(self.smtp)
        smtp.cmd("EHLO client.test")
        self.assertTrue(smtp.cmd("AUTH LOGIN").startswith(b"334"))
        self.assertTrue(smtp.cmd(B64_USER).startswith(b"334"))
        self.assertTrue(smtp.cmd(B64_PASS).startswith(b"235"))
        smtp.cmd("QUIT")
        smtp.close()
        pop3 = Client(self.pop3)
        pop3.cmd("USER bob@example.test " + PASSWORD)
        pop3.cmd("PASS\t" + PASSWORD)
        pop3.cmd("AUTH LOGIN")
        pop3.cmd(B64_PASS)
        pop3.cmd("QUIT")
        pop3.close()
        pop3 = Client(self.pop3)
        pop3.cmd("Lonepassword")
        pop3.cmd("QUIT")
        pop3.close()
        plain = base64.b64encode(b"\0bob@example.test\0" + PASSWORD.encode()).decode()
        imap = Client(self.imap)
        imap.cmd("a1 AUTHENTICATE PLAIN " + plain)
        imap.cmd("Lonepassword")
        imap.cmd("a2 LOGIN bob@example.test " + PASSWORD)
        imap.cmd("a3 LOGOUT")
        imap.close()

        self.assertTrue(wait_for(lambda: sum("QUIT" in l for l in self.t.log_lines()) >= 4, 5))
        self.assertTrue(wait_for(lambda: any("LOGOUT" in l for l in self.t.log_lines()), 5))
        log = self.t.read("VxMailServers.log")
        for secret in (PASSWORD, B64_PASS, B64_USER, plain, "Lonepassword"):
            self.assertNotIn(secret.upper().encode(), log.upper())
        self.assertNotIn(b"\x1b", log)
        self.assertNotIn(b"\x07", log)
        text = log.decode("gbk")
        self.assertIn("MAIL FROM:<\\x1B]0;owned\\x07@example.test>", text)
        self.assertIn("USER bob@example.test ***", text)
        self.assertIn("command unrecognized: ***", text)
        self.assertIn("XYZZY \r\n", text)
        self.assertIn("command unrecognized: XYZZY", text)
        self.assertIn("AUTHENTICATE PLAIN ***", text)
        self.assertIn("\u547d\u4ee4: LOGIN bob@example.test ***", text)  # 命令: (command)

    def test_failed_login_waits_and_names_the_address(self):
        pop3 = Client(self.pop3)
        pop3.cmd("USER bob@example.test")
        start = time.monotonic()
        self.assertTrue(pop3.cmd("PASS Wr0ngGuess").startswith(b"-ERR"))
        self.assertGreaterEqual(time.monotonic() - start, 1.9)
        pop3.close()
        # 登录失败. 主机: the address, the command and the name tried.
        line = "\u767b\u5f55\u5931\u8d25. \u4e3b\u673a: 127.0.0.1 PASS bob@example.test"
        self.assertTrue(wait_for(lambda: any(line in l for l in self.t.log_lines()), 5))


if __name__ == "__main__":
    unittest.main()
