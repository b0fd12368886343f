"""Multi-session IMAP exchanges shared by the end-to-end tests and by
bench/imap_sessions_golden.py, which records a reference server's answers to
them as golden files in tests/data/imap_sessions/.

An exchange is a list of steps (session, command); session "S" fills the
mailbox first. A command "APPEND n" appends message n to INBOX. What a step
answers is kept normalised (see normalise): the untagged lines in the order
sent, compared by kind, and the tagged status with its response code."""

import re
import socket

MESSAGES = 5


def message(n):
    return (b"From: Alice <alice@example.test>\r\nTo: bob@example.test\r\n"
            b"Subject: message %d\r\n\r\nbody %d\r\n" % (n, n))


class Session:
    """A raw IMAP client: one command at a time, every line kept in order,
    literals inlined."""

    def __init__(self, address, port, timeout=10):
        self.sock = socket.create_connection((address, port), timeout=timeout)
        self.buf = b""
        self.counter = 0
        self.greeting = self.line()

    def line(self):
        while b"\r\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("server closed")
            self.buf += data
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def exact(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("server closed")
            self.buf += data
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def response(self):
        out = self.line()
        while True:
            m = re.search(rb"\{(\d+)\}$", out)
            if not m:
                return out
            out += b"\r\n" + self.exact(int(m.group(1))) + self.line()

    def command(self, text, literal=None):
        """(untagged lines, tagged line) of one command; text is str."""
        self.counter += 1
        tag = b"t%d" % self.counter
        if literal is None:
            self.sock.sendall(tag + b" " + text.encode() + b"\r\n")
        else:
            self.sock.sendall(tag + b" " + text.encode() + b" {%d}\r\n" % len(literal))
            first = self.line()
            if not first.startswith(b"+"):
                return [], first[len(tag) + 1:].decode("latin-1")
            self.sock.sendall(literal + b"\r\n")
        untagged = []
        while True:
            r = self.response()
            if r.startswith(tag + b" "):
                return [u.decode("latin-1") for u in untagged], r[len(tag) + 1:].decode("latin-1")
            untagged.append(r)

    def run(self, command):
        m = re.match(r"APPEND (\d+)$", command)
        if m:
            return self.command("APPEND INBOX", message(int(m.group(1))))
        return self.command(command)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


# Untagged lines a SELECT sends that differ between servers by design
# (capabilities, flag lists, texts); EXISTS, RECENT, UNSEEN and UIDNEXT stay.
_DROPPED = re.compile(r"^\* (FLAGS |OK \[(PERMANENTFLAGS|UIDVALIDITY|CLOSED|HIGHESTMODSEQ|CAPABILITY)[ \]])")
_KIND_ORDER = {"EXPUNGE": 0, "FETCH": 1, "EXISTS": 2, "RECENT": 3}


def _kind(line):
    m = re.match(r"^\* \d+ (\w+)", line)
    return _KIND_ORDER.get(m.group(1), 4) if m else 4


def normalise(untagged, tagged):
    """The lines a step is compared by. The untagged ones keep their order
    within each kind; across kinds they are put as EXPUNGE, FETCH, EXISTS,
    RECENT, others (one server tells a flag change before EXISTS, the other
    after it: both are RFC 3501's). A line sent twice in a row counts once
    (a reference server repeats the FLAGS it answered as an update). Texts
    after status words and response codes are dropped; UIDVALIDITY values
    become "*"."""
    lines = []
    for u in untagged:
        u = u.rstrip()
        if _DROPPED.match(u):
            continue
        u = re.sub(r"^(\* OK \[[^\]]*\]).*$", r"\1", u)
        # A mailbox name quoted or as an atom is the same name.
        u = re.sub(r'^\* STATUS "([^"\\ ]*)" ', r"* STATUS \1 ", u)
        if lines and lines[-1] == u:
            continue
        lines.append(u)
    lines = [line for _, line in sorted(enumerate(lines), key=lambda p: (_kind(p[1]), p[0]))]
    m = re.match(r"^(OK|NO|BAD)( \[[^\]]*\])?", tagged)
    status = (m.group(1) + (m.group(2) or "")) if m else tagged
    status = re.sub(r"\[(APPENDUID|COPYUID) \d+", r"[\1 *", status)
    if status.startswith("OK [") and not re.match(r"OK \[(READ-WRITE|READ-ONLY|EXPUNGEISSUED|APPENDUID)", status):
        status = "OK"
    return lines + ["= " + status]


# The exchanges of the faults: each named for what it shows. A session is
# told of another's \Deleted before that one expunges: a message gone from
# the store keeps here the flags last told (the reference server, which keeps
# an index, also tells the flags it had when it went).
EXCHANGES = {
    # Another session's EXPUNGE never renumbers this one silently: B's 2 is
    # still UID 2, and B's EXPUNGE removes what B's user chose.
    "expunge_keeps_numbers": [
        ("A", "SELECT INBOX"), ("B", "SELECT INBOX"),
        ("A", "STORE 1 +FLAGS.SILENT (\\Deleted)"), ("B", "NOOP"), ("A", "EXPUNGE"),
        ("B", "FETCH 2 (UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])"),
        ("B", "STORE 2 +FLAGS.SILENT (\\Deleted)"), ("B", "EXPUNGE"),
        ("A", "NOOP"), ("A", "FETCH 1:* (UID)"), ("B", "FETCH 1:* (UID)"),
    ],
    # Mail others add is announced; EXISTS never goes down.
    "new_mail_announced": [
        ("A", "SELECT INBOX"), ("B", "SELECT INBOX"),
        ("C", "APPEND 6"), ("A", "NOOP"), ("B", "CHECK"),
        ("A", "STORE 1:2 +FLAGS.SILENT (\\Deleted)"), ("A", "EXPUNGE"),
        ("B", "APPEND 7"), ("B", "FETCH 1:* (UID)"), ("A", "NOOP"),
    ],
    # Flag changes of one session are told to the others, with the UID after
    # UID commands.
    "flags_told": [
        ("A", "SELECT INBOX"), ("B", "SELECT INBOX"),
        ("A", "STORE 2 +FLAGS (\\Flagged)"), ("B", "NOOP"),
        ("A", "STORE 3 +FLAGS.SILENT (\\Seen)"), ("B", "UID FETCH 1 (FLAGS)"),
        ("A", "STORE 2 -FLAGS (\\Flagged)"), ("B", "FETCH 1 (FLAGS)"),
    ],
    # \Recent: in exactly one session, the first told; EXAMINE and STATUS
    # leave it. (A STORE of \Recent is refused by the reference server and
    # ignored here: both leave it unchanged; the unit tests cover it.)
    "recent_once": [
        ("A", "SELECT INBOX"), ("B", "SELECT INBOX"), ("C", "STATUS INBOX (MESSAGES RECENT)"),
        ("C", "APPEND 6"), ("C", "STATUS INBOX (RECENT)"), ("C", "EXAMINE INBOX"),
        ("C", "SEARCH RECENT"), ("B", "NOOP"), ("A", "NOOP"), ("A", "SEARCH RECENT"),
        ("B", "SEARCH RECENT"), ("B", "SEARCH NEW"), ("B", "FETCH 6 (FLAGS)"),
    ],
    # A STORE or COPY naming a message another session expunged does nothing
    # to any other message.
    "expunged_then_named": [
        ("A", "SELECT INBOX"), ("B", "SELECT INBOX"), ("A", "CREATE Target"),
        ("A", "STORE 2 +FLAGS.SILENT (\\Deleted)"), ("B", "NOOP"), ("A", "EXPUNGE"),
        ("B", "FETCH 2 (UID FLAGS)"), ("B", "STORE 2 +FLAGS (\\Flagged)"),
        ("B", "COPY 2 Target"), ("B", "FETCH 1:* (UID FLAGS)"),
        ("A", "STATUS Target (MESSAGES)"),
    ],
    # The last messages expunged: the expunging session and the others are
    # told every EXPUNGE, a new selection and STATUS see an empty mailbox,
    # and mail that comes after is numbered from 1.
    "emptied_by_expunge": [
        ("A", "SELECT INBOX"), ("B", "SELECT INBOX"),
        ("A", "STORE 1:* +FLAGS.SILENT (\\Deleted)"), ("B", "NOOP"), ("A", "EXPUNGE"),
        ("B", "NOOP"), ("C", "SELECT INBOX"), ("D", "STATUS INBOX (MESSAGES UNSEEN)"),
        ("D", "APPEND 6"), ("A", "NOOP"), ("B", "NOOP"), ("B", "FETCH 1:* (UID)"),
    ],
    # Every message moved to another mailbox (copy, flag, expunge), then
    # that one emptied by CLOSE while another session has it selected.
    "emptied_by_move_and_close": [
        ("A", "SELECT INBOX"), ("A", "CREATE Trash"), ("B", "SELECT INBOX"),
        ("A", "UID COPY 1:* Trash"), ("A", "UID STORE 1:* +FLAGS.SILENT (\\Deleted)"), ("B", "NOOP"),
        ("A", "EXPUNGE"), ("B", "NOOP"), ("C", "STATUS INBOX (MESSAGES UNSEEN)"),
        ("A", "SELECT Trash"), ("C", "SELECT Trash"), ("A", "STORE 1:* +FLAGS.SILENT (\\Deleted)"),
        ("C", "NOOP"), ("A", "CLOSE"), ("C", "NOOP"), ("B", "STATUS Trash (MESSAGES UNSEEN)"),
    ],
    # A FETCH of a message another session expunged answers what the
    # session knows (UID, FLAGS) and NIL for what came from its bytes.
    "expunged_body_items": [
        ("A", "SELECT INBOX"), ("B", "SELECT INBOX"),
        ("A", "STORE 2 +FLAGS.SILENT (\\Deleted)"), ("B", "NOOP"), ("A", "EXPUNGE"),
        ("B", "FETCH 2 (UID FLAGS BODY[])"), ("B", "FETCH 2 (BODY.PEEK[HEADER])"),
        ("B", "FETCH 2 (RFC822 RFC822.HEADER RFC822.TEXT BODY.PEEK[1] BODY[HEADER.FIELDS (SUBJECT)])"),
        ("B", "UID FETCH 2 (FLAGS BODY.PEEK[TEXT])"),
        ("B", "FETCH 1:3 (UID BODY.PEEK[TEXT])"), ("B", "NOOP"), ("B", "FETCH 2 (UID)"),
    ],
    # Three sessions: interleaved expunges, appends and stores.
    "three_sessions": [
        ("A", "SELECT INBOX"), ("B", "SELECT INBOX"), ("C", "SELECT INBOX"),
        ("A", "STORE 5 +FLAGS.SILENT (\\Deleted)"), ("B", "STORE 1 +FLAGS (\\Answered)"),
        ("C", "APPEND 6"), ("A", "EXPUNGE"), ("B", "NOOP"), ("C", "UID FETCH 1:* (FLAGS)"),
        ("B", "STORE 3 +FLAGS.SILENT (\\Deleted)"), ("B", "EXPUNGE"), ("A", "NOOP"), ("C", "NOOP"),
    ],
}


def play(steps, connect, login):
    """Runs steps: connect() gives a new Session, login(session) logs it in.
    Returns the record, a list of (session, command, normalised lines)."""
    sessions = {}
    record = []
    try:
        setup = connect()
        login(setup)
        for n in range(1, MESSAGES + 1):
            setup.run("APPEND %d" % n)
        setup.close()
        for who, command in steps:
            if who not in sessions:
                sessions[who] = connect()
                login(sessions[who])
            untagged, tagged = sessions[who].run(command)
            record.append((who, command, normalise(untagged, tagged)))
    finally:
        for s in sessions.values():
            s.close()
    return record


def render(record):
    out = []
    for who, command, lines in record:
        out.append("%s> %s" % (who, command))
        out.extend("  " + line for line in lines)
    return "\n".join(out) + "\n"
