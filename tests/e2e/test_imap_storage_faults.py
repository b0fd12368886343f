"""The store's failures as IMAP and POP3 clients meet them, on a real file
system: the service runs in a mount namespace of its own, where its MailBox
folder is a small tmpfs (filled up, later remounted read-only), and its
descriptor limit is lowered while it runs. A full disk answers NO [OVERQUOTA]
and a COPY that ran out of room leaves its target as it was; a read-only file
system selects READ-ONLY and refuses writes with NO; with no descriptor left a
FETCH and a SELECT answer NO [UNAVAILABLE] and a POP3 login -ERR naming why,
never an empty answer. The log names the files where it can be written (with
no descriptor left, it cannot)."""

import errno
import os
import poplib
import re
import resource
import shutil
import subprocess
import time
import unittest

import imap_exchanges as ex
from vxharness import ProgramFolder, free_port, listening, local_settings

USER, PASSWORD = "bob@example.test", "secret"
TMPFS_KB = 1024
BIG = 150 * 1024


def big_message(n):
    return (b"From: alice@example.test\r\nSubject: big %d\r\n\r\n" % n) + b"x" * BIG + b"\r\n"


class StorageFaults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("unshare") or not shutil.which("nsenter"):
            raise unittest.SkipTest("unshare and nsenter are needed")
        cls.t = ProgramFolder()
        cls.smtp, cls.pop3, cls.imap = free_port(), free_port(), free_port()
        cls.t.write_settings(local_settings(cls.smtp, cls.pop3, cls.imap, users=[(USER, PASSWORD)]))
        cls.mailbox = cls.t.file("MailBox")
        os.makedirs(cls.mailbox)
        script = 'mount -t tmpfs -o size=%dk,mode=0700 vxmailtest "$1" && exec "$2"' % TMPFS_KB
        cls.proc = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
                                     cls.mailbox, cls.t.binary], env=cls.t.env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        cls.t.procs.append(cls.proc)
        if not listening(cls.smtp, cls.pop3, cls.imap):
            cls.t.cleanup()
            raise unittest.SkipTest("no private mount namespace here (needs CAP_SYS_ADMIN)")
        # The service's MailBox as the service sees it.
        cls.inside = "/proc/%d/root%s" % (cls.proc.pid, cls.mailbox)

    @classmethod
    def tearDownClass(cls):
        cls.t.cleanup()

    def setUp(self):
        self.s = ex.Session("127.0.0.1", self.imap)
        self.assertEqual(self.s.command("LOGIN %s %s" % (USER, PASSWORD))[1], "OK LOGIN completed")

    def tearDown(self):
        self.s.close()

    def folder(self, *parts):
        return os.path.join(self.inside, USER, *parts)

    def messages(self, *parts):
        return sorted(n for n in os.listdir(self.folder(*parts)) if not n.endswith(".dat"))

    def mount(self, options):
        subprocess.run(["nsenter", "-t", str(self.proc.pid), "-m", "mount", "-o", options, self.mailbox], check=True)

    def remount_read_only(self):
        # A file the service still holds open for writing (a folder's change
        # log until it is flushed, within a second) keeps the file system busy.
        deadline = time.monotonic() + 10
        while True:
            done = subprocess.run(["nsenter", "-t", str(self.proc.pid), "-m", "mount", "-o", "remount,ro",
                                   self.mailbox], capture_output=True)
            if done.returncode == 0 or time.monotonic() > deadline:
                self.assertEqual(done.returncode, 0, done.stderr)
                return
            time.sleep(0.1)

    def test_1_a_full_disk_answers_overquota_and_a_failed_copy_copies_nothing(self):
        s = self.s
        self.assertEqual(s.command("CREATE Dst")[1], "OK CREATE completed")
        self.assertTrue(s.command("APPEND Dst", ex.message(1))[1].startswith("OK"))
        for n in range(1, 6):
            self.assertTrue(s.command("APPEND INBOX", big_message(n))[1].startswith("OK"), n)
        self.assertTrue(s.command("SELECT INBOX")[1].startswith("OK [READ-WRITE]"))
        before = self.messages("Dst")
        # Two of the five fit; the target is left as it was.
        untagged, tagged = s.command("COPY 1:5 Dst")
        self.assertRegex(tagged, r"^NO \[OVERQUOTA\] ")
        self.assertNotIn("/", tagged)
        self.assertEqual(self.messages("Dst"), before)
        self.assertEqual(s.command("STATUS Dst (MESSAGES)")[0], ['* STATUS "Dst" (MESSAGES 1)'])
        larger = b"Subject: larger than the room left\r\n\r\n" + b"y" * (600 * 1024) + b"\r\n"
        self.assertRegex(s.command("APPEND INBOX", larger)[1], r"^NO \[OVERQUOTA\] ")
        # One over the spool threshold goes to the disk as it comes: the same.
        largest = b"Subject: spooled\r\n\r\n" + b"z" * (TMPFS_KB * 1024) + b"\r\n"
        self.assertRegex(s.command("APPEND INBOX", largest)[1], r"^NO \[OVERQUOTA\] Cannot save new message")
        # The disk full to the last byte: a flag cannot be stored either.
        filler = self.folder("filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while True:
                os.write(fd, b"\0" * 4096)
        except OSError as e:
            self.assertEqual(e.errno, errno.ENOSPC)
        finally:
            os.close(fd)
        # A flag change is a short record after the folder's state: it may
        # still fit in the room its file has, and is then stored truly. The
        # first one that does not fit is answered NO [OVERQUOTA].
        flagged, refused = False, None
        try:
            for _ in range(5000):
                tagged = s.command("STORE 1 %sFLAGS (\\Flagged)" % ("-" if flagged else "+"))[1]
                if not tagged.startswith("OK"):
                    refused = tagged
                    break
                flagged = not flagged
        finally:
            os.remove(filler)
        self.assertRegex(refused or "", r"^NO \[OVERQUOTA\] ")
        self.assertEqual(s.command("FETCH 1 FLAGS")[0],
                         ["* 1 FETCH (FLAGS (%s))" % ("\\Flagged \\Recent" if flagged else "\\Recent")])
        # The log names the file and the system's words.
        self.assertTrue(any(re.search(r"MailBox/bob@example\.test/.*not enough space on the disk", line)
                            for line in self.t.log_lines()))

    def test_2_a_read_only_file_system_selects_read_only(self):
        s = self.s
        self.assertTrue(s.command("SELECT INBOX")[1].startswith("OK"))
        self.remount_read_only()
        try:
            self.assertEqual(s.command("SELECT INBOX")[1], "OK [READ-ONLY] SELECT completed")
            self.assertEqual(s.command("STORE 1 +FLAGS (\\Seen)")[1], "NO Mailbox is read-only")
            self.assertRegex(s.command("APPEND INBOX", ex.message(2))[1], r"^NO \[UNAVAILABLE\] ")
            for command in ("CREATE Never", "RENAME Dst Elsewhere", "DELETE Dst"):
                self.assertRegex(s.command(command)[1], r"^NO \[UNAVAILABLE\] .*Read-only file system", command)
        finally:
            self.mount("remount,rw")
        self.assertEqual(s.command("SELECT INBOX")[1], "OK [READ-WRITE] SELECT completed")

    def test_3_with_no_descriptor_left_nothing_is_hidden(self):
        s = self.s
        self.assertEqual(s.command("CREATE Fresh")[1], "OK CREATE completed")
        self.assertTrue(s.command("SELECT INBOX")[1].startswith("OK"))
        p = poplib.POP3("127.0.0.1", self.pop3, timeout=10)
        p.user(USER)
        # Every descriptor from the lowest free one on is out of reach.
        used = {int(fd) for fd in os.listdir("/proc/%d/fd" % self.proc.pid)}
        lowest = next(n for n in range(len(used) + 1) if n not in used)
        old = resource.prlimit(self.proc.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(self.proc.pid, resource.RLIMIT_NOFILE, (lowest, old[1]))
        try:
            untagged, fetched = s.command("FETCH 2 (UID BODY.PEEK[TEXT])")
            selected = s.command("SELECT Fresh")[1]
            with self.assertRaises(poplib.error_proto) as login:
                p.pass_(PASSWORD)
            p.close()
        finally:
            resource.prlimit(self.proc.pid, resource.RLIMIT_NOFILE, old)
        self.assertEqual(untagged, [])
        self.assertRegex(fetched, r"^NO \[UNAVAILABLE\] .*Too many open files")
        self.assertRegex(selected, r"^NO \[UNAVAILABLE\] .*Too many open files")
        self.assertRegex(str(login.exception), r"-ERR Cannot open folder: Too many open files")
        # Once there are descriptors again, all is served.
        self.assertTrue(s.command("SELECT INBOX")[1].startswith("OK"))
        self.assertEqual(len(s.command("FETCH 2 (UID BODY.PEEK[TEXT])")[0]), 1)
        p = poplib.POP3("127.0.0.1", self.pop3, timeout=10)
        p.user(USER)
        self.assertRegex(p.pass_(PASSWORD), rb"^\+OK \d+ messages")
        p.quit()


if __name__ == "__main__":
    unittest.main()
