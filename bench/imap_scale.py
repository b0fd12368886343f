#!/usr/bin/python3
"""IMAP4 on large folders: VxMailServers beside a private Dovecot (the start-up
of imap_fetch_golden.py) in one invocation, alternating turns, medians and
ratios. Per folder size (1,000, 10,000 and 50,000 messages of 1.5-4 KB in
INBOX): first SELECT after a start, warm SELECT, one-flag STORE latency (each a
real change) and STOREs per second with 1 and 8 sessions, EXPUNGE of one
message, UID SEARCH SUBJECT repeated, and the peak resident memory; then
imaptest's long-session mix (logout=0) with 1, 10 and 50 clients, and mbsync
pushing 1,000 \\Seen marks into a 10,000-message INBOX. Not a test.

Run as root: ./bench/imap_scale.py --binary build-rel/bin/VxMailServers
  [--sizes 1000,10000,50000] [--turns 3] [--stores 200] [--no-peer]
  [--imaptest PATH] [--imaptest-secs 20] [--no-imaptest] [--no-mbsync]
"""
import argparse
import multiprocessing as mp
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import imap_exchanges as ex  # noqa: E402  (raw IMAP session)
import imap_fetch_golden as golden  # noqa: E402  (private Dovecot)
import mail_throughput as mt  # noqa: E402  (process helpers)
from imap_mixed import tree  # noqa: E402  (a process and its children)

USER = "scale@example.test"
WORDS = ("alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet")


def message(n):
    """Message n: 1.5-4 KB, subject with a word every tenth message shares."""
    rng = random.Random(n)
    body = b"".join(b"%s line %d of the message body text\r\n" % (rng.choice(WORDS).encode(), i)
                    for i in range(rng.randrange(30, 90)))
    return (b"From: Sender %d <sender%d@example.test>\r\nTo: scale@example.test\r\n"
            b"Subject: report %d %s\r\nDate: Mon, 2 Mar 2026 10:00:00 +0100\r\n"
            b"Message-ID: <%d@bench.example.test>\r\n\r\n" % (n % 97, n % 97, n, WORDS[n % 10].encode(), n)) + body


def now():
    return time.perf_counter()


class Client(ex.Session):
    def __init__(self, port, user=USER):
        super().__init__("127.0.0.1", port, timeout=600)
        untagged, tagged = self.command("LOGIN %s secret" % user)
        if not tagged.startswith("OK"):
            raise RuntimeError(tagged)

    def timed(self, text):
        t = now()
        untagged, tagged = self.command(text)
        if not tagged.startswith("OK"):
            raise RuntimeError("%s: %s" % (text, tagged))
        return now() - t, untagged


def uids_of(c):
    _, untagged = c.timed("UID SEARCH ALL")
    return [int(u) for u in untagged[0].split()[2:]]


# ---- servers


class VxServer:
    name = "VxMail"

    def __init__(self, binary, count, extra_users=()):
        from vxharness import ProgramFolder, free_port, local_settings
        os.environ["VX_BIN_DIR"] = os.path.dirname(os.path.abspath(binary))
        self.t = ProgramFolder()
        self.port = free_port()
        users = [(USER, "secret")] + [(u, "secret") for u in extra_users]
        self.t.write_settings(local_settings(free_port(), imap=self.port, users=users))
        box = self.t.file("MailBox", USER)
        os.makedirs(box)
        for n in range(1, count + 1):
            with open(os.path.join(box, "MAIL%08d.MSG" % n), "wb") as f:
                f.write(message(n))
        self.proc = None
        self.start()

    def start(self):
        from vxharness import listening
        self.proc = self.t.start_foreground()
        if not listening(self.port, timeout=30):
            raise RuntimeError("VxMailServers did not open its ports")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=60)
        self.t.procs.remove(self.proc)

    def restart(self):
        self.stop()
        drop_caches()
        self.start()

    def pids(self):
        return [self.proc.pid]

    def peak_kb(self):
        return status_kb(self.proc.pid, "VmHWM")

    def cleanup(self):
        self.t.cleanup()


class DovecotServer:
    name = "Dovecot"

    def __init__(self, count):
        self.work, self.proc, self.port = golden.start_dovecot(
            "service imap-login {\n  process_limit = 500\n  client_limit = 500\n}\n"
            "service imap {\n  process_limit = 500\n}\ndefault_client_limit = 1000\n"
            "protocol imap {\n  mail_max_userip_connections = 1000\n}\n")
        pw = mt.pwd.getpwnam("dovecot")
        home = os.path.join(self.work, "home", USER.split("@")[0])
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(home, sub), exist_ok=True)
        stamp = int(time.time())
        for n in range(1, count + 1):
            with open(os.path.join(home, "cur", "%d.M%dP1.bench:2," % (stamp, n)), "wb") as f:
                f.write(message(n))
        for dirpath, dirnames, filenames in os.walk(home):
            os.chown(dirpath, pw.pw_uid, pw.pw_gid)
            for f in filenames:
                os.chown(os.path.join(dirpath, f), pw.pw_uid, pw.pw_gid)

    def restart(self):
        conf = os.path.join(self.work, "dovecot.conf")
        mt.stop_process(self.proc)
        mt._procs.remove(self.proc)
        drop_caches()
        self.proc = mt.start([mt.DOVECOT, "-F", "-c", conf], os.path.join(self.work, "dovecot.out"))
        mt._procs.append(self.proc)
        golden.listening_on("127.0.0.1", self.port, timeout=30)

    def pids(self):
        return tree(self.proc.pid)

    def peak_kb(self):
        return sum(status_kb(p, "VmHWM") for p in self.pids())

    def cleanup(self):
        golden.stop_dovecot(self.work, self.proc)


def drop_caches():
    # The first SELECT after a start reads what the page cache still holds,
    # as after a service restart; caches are not dropped (shared machine).
    pass


def status_kb(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


# ---- measures (each returns seconds, or a rate)


def first_select(server):
    server.restart()
    c = Client(server.port)
    t, _ = c.timed("SELECT INBOX")
    c.close()
    return t


def warm_select(server, repeat=5):
    c = Client(server.port)
    c.timed("SELECT INBOX")
    times = [c.timed("SELECT INBOX")[0] for _ in range(repeat)]
    c.close()
    return statistics.median(times)


def store_worker(port, uids, flag, out):
    c = Client(port)
    c.timed("SELECT INBOX")
    times = []
    for u in uids:
        times.append(c.timed("UID STORE %d +FLAGS.SILENT (%s)" % (u, flag))[0])
    c.close()
    out.put(times)


def stores(server, sessions, count, turn):
    """count one-flag STOREs spread over sessions, each a real change (the
    flag alternates between turns). Returns (median latency, STOREs/s)."""
    c = Client(server.port)
    c.timed("SELECT INBOX")
    uids = uids_of(c)
    # Take the flag off first, untimed, so each timed STORE changes it.
    flag = ("\\Seen", "\\Flagged", "\\Answered", "\\Draft")[turn % 4]
    c.timed("STORE 1:* -FLAGS.SILENT (%s)" % flag)
    # Settled: one change untimed (the mailbox's records made after the
    # change of every message), and the last message left for it.
    c.timed("UID STORE %d +FLAGS.SILENT (%s)" % (uids[-1], flag))
    uids = uids[:-1]
    c.close()
    step = max(1, len(uids) // (count + 1))
    chosen = uids[::step][:count]
    parts = [chosen[i::sessions] for i in range(sessions)]
    q = mp.Queue()
    ps = [mp.Process(target=store_worker, args=(server.port, part, flag, q)) for part in parts]
    t0 = now()
    for p in ps:
        p.start()
    times = []
    for _ in ps:
        times += q.get()
    elapsed = now() - t0
    for p in ps:
        p.join()
    # STOREs per second: all sessions' STOREs over the time they took
    # (from the first start to the last end, process start-up left out).
    if os.environ.get("VX_BENCH_VERBOSE"):
        times.sort()
        print("    %d sessions: median %.2f ms, p90 %.2f ms, max %.2f ms" %
              (sessions, times[len(times) // 2] * 1000, times[len(times) * 9 // 10] * 1000, times[-1] * 1000))
    busy = sum(times)
    return statistics.median(times), len(times) / (busy / sessions)


def expunge_one(server, repeat=5):
    c = Client(server.port)
    c.timed("SELECT INBOX")
    times = []
    for _ in range(repeat):
        uid = uids_of(c)[-1]
        c.timed("UID STORE %d +FLAGS.SILENT (\\Deleted)" % uid)
        times.append(c.timed("EXPUNGE")[0])
    c.close()
    return statistics.median(times)


def search_subject(server, repeat=5):
    c = Client(server.port)
    c.timed("SELECT INBOX")
    c.timed("UID SEARCH SUBJECT golf")
    times = [c.timed("UID SEARCH SUBJECT golf")[0] for _ in range(repeat)]
    c.close()
    return statistics.median(times)


# ---- imaptest and mbsync


def imaptest(path, server, clients, secs, mbox, extra=("logout=0",)):
    extra = list(extra)
    env = dict(os.environ, LD_LIBRARY_PATH="/usr/lib/dovecot")
    user = "it%d@example.test" % clients if server.name == "VxMail" else "it%d" % clients
    cmd = [path, "host=127.0.0.1", "port=%d" % server.port, "user=%s" % user, "pass=secret",
           "mbox=%s" % mbox, "clients=%d" % clients, "secs=%d" % secs] + extra
    r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=secs + 120)
    errors = len(re.findall(r"^Error: ", r.stdout + r.stderr, re.M))
    return parse_imaptest(r.stdout) / secs, errors


def parse_imaptest(out):
    """Commands over the run: after "Totals:" imaptest prints the command
    names, their shares, then the count of each command."""
    lines = out.splitlines()
    for i, line in enumerate(lines):
        if line.startswith("Totals:"):
            for after in lines[i + 1:]:
                if re.fullmatch(r"[\d ]+", after.strip()) and after.strip():
                    return sum(int(x) for x in after.split())
    return 0


def make_mbox(path, count=200):
    with open(path, "wb") as f:
        for n in range(1, count + 1):
            f.write(b"From sender@example.test Mon Mar  2 10:00:00 2026\n")
            f.write(message(n).replace(b"\r\n", b"\n"))
            f.write(b"\n")


MBSYNC_CONF = """IMAPAccount far
Host 127.0.0.1
Port {port}
User {user}
Pass secret
SSLType None
AuthMechs LOGIN

IMAPStore far-store
Account far

MaildirStore near-store
Path {near}/
Inbox {near}/INBOX
SubFolders Verbatim

Channel ch
Far :far-store:
Near :near-store:
Patterns INBOX
Sync All
Create Near
SyncState *
"""


class Mbsync:
    """A local Maildir copy of one server's INBOX kept by mbsync."""

    def __init__(self, server, user):
        self.dir = tempfile.mkdtemp(prefix="vx-mbsync-")
        self.conf = os.path.join(self.dir, "mbsyncrc")
        with open(self.conf, "w") as f:
            f.write(MBSYNC_CONF.format(port=server.port, user=user, near=os.path.join(self.dir, "near")))
        os.makedirs(os.path.join(self.dir, "near"))
        self.run()

    def run(self):
        r = subprocess.run(["mbsync", "-q", "-c", self.conf, "ch"], capture_output=True, text=True, timeout=1800)
        if r.returncode != 0:
            raise RuntimeError("mbsync: " + r.stderr[-500:])

    def mark(self, count, seen):
        """Marks count messages seen (or not) in the local copy."""
        box = os.path.join(self.dir, "near", "INBOX")
        done = 0
        # Messages mbsync took as \Recent wait in new/; a read one goes to cur/.
        names = [("new", n) for n in sorted(os.listdir(os.path.join(box, "new")))]
        names += [("cur", n) for n in sorted(os.listdir(os.path.join(box, "cur")))]
        for sub, name in names:
            base, _, flags = name.partition(":2,")
            if ("S" in flags) == seen:
                continue
            flags = "".join(sorted(set(flags) | {"S"})) if seen else flags.replace("S", "")
            os.rename(os.path.join(box, sub, name), os.path.join(box, "cur", base + ":2," + flags))
            done += 1
            if done == count:
                break

    def push(self, count, turn):
        self.mark(count, turn % 2 == 0)
        t = now()
        self.run()
        return now() - t

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


# ---- run


def fmt_ms(x):
    return "%.2f ms" % (x * 1000)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(ROOT, "build-rel", "bin", "VxMailServers"))
    ap.add_argument("--sizes", default="1000,10000,50000")
    ap.add_argument("--turns", type=int, default=3)
    ap.add_argument("--stores", type=int, default=200)
    ap.add_argument("--no-peer", action="store_true")
    ap.add_argument("--only", default="", help="comma-separated measures")
    ap.add_argument("--no-install", action="store_true")
    ap.add_argument("--imaptest", default="/tmp/imaptest/src/imaptest", help="a build of imaptest (never committed)")
    ap.add_argument("--imaptest-secs", type=int, default=20)
    ap.add_argument("--imaptest-clients", default="1,10,50")
    ap.add_argument("--no-imaptest", action="store_true")
    ap.add_argument("--mbsync-messages", type=int, default=10000, help="0: no mbsync run")
    args = ap.parse_args()
    if not args.no_peer and not args.no_install:
        mt.install_peers(golden.PACKAGES)
    measures = {
        "first SELECT": lambda s, t: first_select(s),
        "warm SELECT": lambda s, t: warm_select(s),
        "STORE 1 session": lambda s, t: stores(s, 1, args.stores, t),
        "STORE 8 sessions": lambda s, t: stores(s, 8, args.stores, t + 1),
        "EXPUNGE one": lambda s, t: expunge_one(s),
        "UID SEARCH SUBJECT": lambda s, t: search_subject(s),
    }
    only = [m for m in args.only.split(",") if m]
    rows = []
    for size in [int(x) for x in args.sizes.split(",")]:
        servers = []
        try:
            servers.append(VxServer(args.binary, size))
            if not args.no_peer:
                servers.append(DovecotServer(size))
            for s in servers:
                # The first look at the folder (UIDs given, index made) is not timed.
                c = Client(s.port)
                c.timed("SELECT INBOX")
                c.close()
            results = {s.name: {} for s in servers}
            for name, measure in measures.items():
                if only and name not in only:
                    continue
                for turn in range(args.turns):
                    for s in servers:
                        results[s.name].setdefault(name, []).append(measure(s, turn))
            for s in servers:
                results[s.name]["peak RSS"] = [s.peak_kb()]
            rows.append((size, results))
            print_size(size, results)
        finally:
            for s in servers:
                s.cleanup()
    if not args.no_imaptest and os.path.exists(args.imaptest) and not args.no_peer:
        run_imaptest(args)
    if args.mbsync_messages and shutil.which("mbsync") and not args.no_peer:
        run_mbsync(args)


def run_imaptest(args):
    """imaptest's default mix in long sessions (logout=0), then the same
    with a login per cycle, each client count alternating between servers."""
    mbox = os.path.join(tempfile.mkdtemp(prefix="vx-imaptest-"), "mbox")
    make_mbox(mbox)
    servers = [VxServer(args.binary, 0, extra_users=["it%d@example.test" % n for n in range(1, 101)]),
               DovecotServer(0)]
    try:
        for mix, extra in (("long sessions", ["logout=0"]), ("login per cycle", [])):
            results = {s.name: {} for s in servers}
            for clients in [int(c) for c in args.imaptest_clients.split(",")]:
                for turn in range(args.turns):
                    for s in servers:
                        rate, errors = imaptest(args.imaptest, s, clients, args.imaptest_secs, mbox, extra)
                        results[s.name].setdefault("%d clients" % clients, []).append(rate)
                        if errors:
                            print("  %s %d clients: %d errors" % (s.name, clients, errors))
            print("== imaptest, %s, commands/s" % mix)
            for key in results["VxMail"]:
                a, b = statistics.median(results["VxMail"][key]), statistics.median(results["Dovecot"][key])
                print("  %-12s VxMail %.0f/s; Dovecot %.0f/s  ratio %.2f" % (key, a, b, a / b if b else 0))
            sys.stdout.flush()
    finally:
        for s in servers:
            s.cleanup()
        shutil.rmtree(os.path.dirname(mbox), ignore_errors=True)


def run_mbsync(args):
    """mbsync pushing 1,000 \\Seen marks (one UID STORE each) into an INBOX of
    --mbsync-messages, alternating between servers."""
    servers = [VxServer(args.binary, args.mbsync_messages), DovecotServer(args.mbsync_messages)]
    copies = []
    try:
        copies = [Mbsync(servers[0], USER), Mbsync(servers[1], USER.split("@")[0])]
        times = {s.name: [] for s in servers}
        for turn in range(args.turns):
            for s, copy in zip(servers, copies):
                times[s.name].append(copy.push(1000, turn))
        a, b = statistics.median(times["VxMail"]), statistics.median(times["Dovecot"])
        print("== mbsync, 1,000 \\Seen marks into %d messages: VxMail %.2f s; Dovecot %.2f s  ratio %.2f" %
              (args.mbsync_messages, a, b, a / b))
    finally:
        for c in copies:
            c.cleanup()
        for s in servers:
            s.cleanup()


def print_size(size, results):
    names = list(results)
    print("== %d messages" % size)
    for measure in results[names[0]]:
        cells = []
        meds = []
        for n in names:
            values = results[n].get(measure, [])
            if not values:
                continue
            if isinstance(values[0], tuple):
                lat = statistics.median(v[0] for v in values)
                rate = statistics.median(v[1] for v in values)
                meds.append((lat, rate))
                cells.append("%s %s, %.0f/s" % (n, fmt_ms(lat), rate))
            elif measure == "peak RSS":
                meds.append(values[0])
                cells.append("%s %.1f MB" % (n, values[0] / 1024))
            else:
                med = statistics.median(values)
                meds.append(med)
                cells.append("%s %s" % (n, fmt_ms(med)))
        ratio = ""
        if len(meds) == 2:
            a, b = meds
            if isinstance(a, tuple):
                ratio = "time ratio %.2f, rate ratio %.2f" % (a[0] / b[0], a[1] / b[1])
            else:
                ratio = "ratio %.2f" % (a / b if b else 0)
        print("  %-20s %s  %s" % (measure, "; ".join(cells), ratio))
    sys.stdout.flush()


if __name__ == "__main__":
    try:
        main()
    finally:
        mt.cleanup()
