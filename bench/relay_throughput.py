#!/usr/bin/python3
"""Relay speed: VxMail's relay against a private Postfix, both relaying the
same messages (4 KB, or --size bytes) to one Postfix smtp-sink in the same
invocation, in alternating runs, in two cells:

  drain    the queue is full before the clock starts (VxMail: pairs moved
           into RelayQueue at once; Postfix: mail held by defer_transports,
           then "postqueue -f"); the clock stops at the last arrival;
  submit   one SMTP client submits every message over one connection
           (VxMail with AUTH, Postfix from mynetworks); the clock runs from
           the first submission to the last arrival.

VxMail finds the sink through dnsmasq (127.0.6.2:53: MX sink.test ->
mx.sink.test -> 127.0.6.1; with --domains N the messages go in turn to
d0.sink.test ... d(N-1).sink.test, each with that MX); Postfix through
relayhost = [127.0.6.1]:25. The
sink listens on 127.0.6.1:25 and writes each message to a file, which is how
arrivals are counted; the files go to /dev/shm unless --sink-dir says
otherwise (on the disk both queues use, the sink's own file creation cost up
to 0.8 ms of CPU a message, varying from run to run, and became the limit of
both relays). Prints messages per second for both and the ratio
VxMail : Postfix per cell (medians over the runs). As root; never part of
ctest. Usage:

    /usr/bin/python3 bench/relay_throughput.py [--binary build-rel/bin/VxMailServers]
        [--messages 1000] [--repeat 3] [--cells drain,submit] [--mx-by-address]
        [--sink-dir DIR] [--domains N] [--size BYTES]
"""

import argparse
import glob
import os
import shutil
import signal
import smtplib
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import mail_peers  # noqa: E402  (process and folder bookkeeping, Postfix's stop)
from mail_peers import POSTFIX, free_port, listening, make_temp, start, wait_for  # noqa: E402
import vxservice  # noqa: E402
from vxharness import Dnsmasq, write_settings_file  # noqa: E402

SINK_ADDRESS = "127.0.6.1"
DNS_ADDRESS = "127.0.6.2"
SENDER = "sender@bench.test"
RCPT = "rcpt@sink.test"
DOMAINS = 1  # --domains
RECEIVERS = False  # --receivers
# --receivers: a private Postfix and a private Exim, each the exchanger of one domain.
PF_RECEIVER, EXIM_RECEIVER = "127.0.6.3", "127.0.6.4"
RECEIVER_DOMAINS = (("pf.test", PF_RECEIVER), ("exim.test", EXIM_RECEIVER))


def rcpt(i):
    """The recipient of the i-th message: one domain, or the domains in turn."""
    if RECEIVERS:
        return "rcpt@" + RECEIVER_DOMAINS[i % 2][0]
    return RCPT if DOMAINS <= 1 else "rcpt@d%d.sink.test" % (i % DOMAINS)
SMTP_SINK = "/usr/sbin/smtp-sink"
STALL_LIMIT = 90  # seconds without an arrival: longer than any client time-out of 60 s


class Sink:
    """smtp-sink on SINK_ADDRESS:25, one file per message under its folder."""

    def __init__(self, parent=None):
        # A sink left by another run would take the mail and count nothing here.
        if listening_at(SINK_ADDRESS, 25, timeout=0.3):
            raise RuntimeError("%s:25 is already taken" % SINK_ADDRESS)
        self.dir = make_temp("relaysink", parent)
        self.files = os.path.join(self.dir, "in")
        os.makedirs(self.files)
        os.chown(self.files, *mail_peers.pwd.getpwnam("nobody")[2:4])
        self.proc = start([SMTP_SINK, "-u", "nobody", "-d", os.path.join(self.files, "m"), SINK_ADDRESS + ":25",
                           "256"], os.path.join(self.dir, "sink.out"))
        if not listening_at(SINK_ADDRESS, 25) or self.proc.poll() is not None:
            raise RuntimeError("smtp-sink did not open %s:25" % SINK_ADDRESS)

    def count(self):
        return sum(len(files) for _, _, files in os.walk(self.files))

    def clear(self):
        for entry in os.listdir(self.files):
            path = os.path.join(self.files, entry)
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)

    def first_message(self):
        for root, _, files in os.walk(self.files):
            for f in sorted(files):
                with open(os.path.join(root, f), "rb") as h:
                    return h.read()
        return b""


EXIM_PACKAGES = ("exim4-daemon-light", "exim4-base", "exim4-config")
EXIM_CACHE = "/var/tmp/vxmail-bench-exim"  # the unpacked packages, kept between runs
EXIM_CONF = """exim_user = nobody
exim_group = nogroup
primary_hostname = exim.bench.test
spool_directory = {dir}/spool
log_file_path = {dir}/log/%slog
keep_environment =
local_interfaces = {address}.25
daemon_smtp_ports = 25
tls_advertise_hosts =
# every message delivered at once, however many a connection brings; room
# for Postfix's 20 connections to a destination (Exim's default is 20 in all,
# and a session ending lingers: Postfix's surplus got 421 and waited 5 minutes)
smtp_accept_queue_per_connection = 0
smtp_accept_max_per_connection = 0
smtp_accept_max = 200
acl_smtp_rcpt = accept_all
begin acl
accept_all:
  accept
begin routers
all:
  driver = accept
  transport = maildir
begin transports
maildir:
  driver = appendfile
  directory = {dir}/mail
  maildir_format
  user = nobody
  group = nogroup
"""


class Receivers:
    """Two real receivers in the sink's place: a private Postfix (smtpd ->
    virtual(8) -> Maildir) on PF_RECEIVER:25 and a private Exim (daemon ->
    appendfile -> Maildir) on EXIM_RECEIVER:25. Exim is not installed (its
    package conflicts with Postfix's): its .debs are unpacked under
    EXIM_CACHE and it runs in a mount namespace of its own, where /etc/passwd
    names the user it was built for and /usr/sbin shows its binary, which it
    executes again for each delivery."""

    def __init__(self, parent=None):
        for address in (PF_RECEIVER, EXIM_RECEIVER):
            if listening_at(address, 25, timeout=0.3):
                raise RuntimeError("%s:25 is already taken" % address)
        self.dir = make_temp("relayrcv", parent)
        self._postfix()
        self._exim()
        self.maildirs = [os.path.join(self.pf_base, "pf.test", "rcpt"), os.path.join(self.exim_dir, "mail")]

    def _postfix(self):
        uid, gid = mail_peers.pwd.getpwnam(mail_peers.VMAIL_USER).pw_uid, \
            mail_peers.grp.getgrnam(mail_peers.VMAIL_GROUP).gr_gid
        top = os.path.join(self.dir, "postfix")
        self.pf_base = os.path.join(top, "vmail")
        conf, queue, data = (os.path.join(top, x) for x in ("conf", "spool", "data"))
        for d in (self.pf_base, os.path.join(self.pf_base, "pf.test"), conf, queue, data):
            os.makedirs(d)
        for d in (self.pf_base, os.path.join(self.pf_base, "pf.test")):
            os.chown(d, uid, gid)
        os.chown(data, mail_peers.pwd.getpwnam("postfix").pw_uid, mail_peers.grp.getgrnam("postfix").gr_gid)
        with open(os.path.join(conf, "vmailbox"), "w") as f:
            f.write("rcpt@pf.test pf.test/rcpt/\n")
        subst = dict(conf=conf, queue=queue, data=data, base=self.pf_base, uid=uid, gid=gid, dir=top,
                     domain="pf.test", port=25)
        with open(os.path.join(HERE, "peer_configs", "postfix-main.cf")) as src:
            # A name of its own: the relaying Postfix refuses a receiver that greets with its name.
            main = src.read().format(**subst).replace("inet_interfaces = 127.0.0.1", "inet_interfaces = all") \
                .replace("myhostname = peer.bench.test", "myhostname = receiver.bench.test")
        with open(os.path.join(HERE, "peer_configs", "postfix-master.cf")) as src:
            master = src.read().format(**subst).replace("127.0.0.1:25 inet", PF_RECEIVER + ":25 inet")
        for name, text in (("main.cf", main), ("master.cf", master)):
            with open(os.path.join(conf, name), "w") as f:
                f.write(text)
        peer = mail_peers.Peer.__new__(mail_peers.Peer)  # its stop steps, on this configuration
        peer.postfix_conf, peer.master_pid_file = conf, os.path.join(queue, "pid", "master.pid")
        mail_peers._finalizers.append(peer.stop_postfix)
        start([POSTFIX, "-c", conf, "start-fg"], os.path.join(top, "postfix.out"))
        if not listening_at(PF_RECEIVER, 25, timeout=20):
            raise RuntimeError("the receiving Postfix did not open %s:25 (see %s)" % (PF_RECEIVER, top))

    def _exim(self):
        sbin = os.path.join(EXIM_CACHE, "root", "usr", "sbin")
        if not os.path.exists(os.path.join(sbin, "exim4")):
            os.makedirs(os.path.join(EXIM_CACHE, "debs"), exist_ok=True)
            subprocess.run(["apt-get", "download"] + list(EXIM_PACKAGES), cwd=os.path.join(EXIM_CACHE, "debs"),
                           check=True, capture_output=True)
            for deb in glob.glob(os.path.join(EXIM_CACHE, "debs", "*.deb")):
                subprocess.run(["dpkg", "-x", deb, os.path.join(EXIM_CACHE, "root")], check=True)
        self.exim_dir = top = os.path.join(self.dir, "exim")
        nobody = mail_peers.pwd.getpwnam("nobody")
        for d in ("", "spool", "log", "mail"):
            os.makedirs(os.path.join(top, d), exist_ok=True)
            os.chown(os.path.join(top, d), nobody.pw_uid, nobody.pw_gid)
        conf = os.path.join(top, "exim.conf")
        with open(conf, "w") as f:
            f.write(EXIM_CONF.format(dir=top, address=EXIM_RECEIVER))
        for name, line in (("passwd", "Debian-exim:x:%d:%d::/nonexistent:/usr/sbin/nologin\n"),
                           ("group", "Debian-exim:x:%d:\n")):
            with open("/etc/" + name) as src, open(os.path.join(top, name), "w") as f:
                f.write(src.read() + (line % (nobody.pw_uid, nobody.pw_gid) if name == "passwd"
                                      else line % nobody.pw_gid))
        script = ("mount --bind {t}/passwd /etc/passwd && mount --bind {t}/group /etc/group && "
                  "mount -t overlay overlay -o lowerdir={sbin}:/usr/sbin /usr/sbin && "
                  "exec /usr/sbin/exim4 -C {conf} -bdf").format(t=top, sbin=sbin, conf=conf)
        self.exim = start(["unshare", "-m", "sh", "-c", script], os.path.join(top, "exim.out"))
        if not listening_at(EXIM_RECEIVER, 25, timeout=20) or self.exim.poll() is not None:
            raise RuntimeError("Exim did not open %s:25 (see %s)" % (EXIM_RECEIVER, top))

    def _files(self):
        return [os.path.join(root, f) for m in self.maildirs for sub in ("new", "cur")
                for root, _, files in os.walk(os.path.join(m, sub)) for f in files]

    def count(self):
        return len(self._files())

    def clear(self):
        for path in self._files():
            os.remove(path)

    def first_message(self):
        files = sorted(f for f in self._files() if f.startswith(self.maildirs[0]))
        if not files:
            return b""
        with open(files[0], "rb") as h:
            return h.read()


def listening_at(address, port, timeout=10):
    import socket

    def up():
        try:
            socket.create_connection((address, port), timeout=0.2).close()
            return True
        except OSError:
            return False
    return wait_for(up, timeout, 0.05)


class VxRelay:
    name = "VxMail"

    def __init__(self, binary):
        self.dir = make_temp("vxrelay")
        self.smtp, _, program, env = vxservice.install(self.dir, binary, [SENDER])
        write_settings_file(os.path.join(self.dir, "settings.ini"), [
            ("SMTP", [("Port", str(self.smtp)), ("DnsServer", DNS_ADDRESS), ("RelayInterval", "100")]),
            ("POP3", [("Port", str(free_port()))]),
            ("IMAP", [("Port", str(free_port()))]),
            ("USERS", [("Count", "1")]),
            ("USER0", [("UserName", SENDER), ("Password", vxservice.PASSWORD)]),
        ])
        self.queue = os.path.join(self.dir, "RelayQueue")
        self.staging = os.path.join(self.dir, "staging")
        os.makedirs(self.staging)
        self.proc = start([program], os.path.join(self.dir, "stdout.log"), cwd=self.dir, env=env)
        if not listening(self.smtp, timeout=15):
            raise RuntimeError("VxMailServers did not open its port (see %s)" % self.dir)
        wait_for(lambda: os.path.isdir(self.queue), 5)

    def fill(self, body, count):
        """Pairs made aside; the clock starts when they are moved in."""
        names = []
        for i in range(count):
            name = "MAIL%08d" % (900000 + i)
            with open(os.path.join(self.staging, name + ".MSG"), "wb") as f:
                f.write(body)
            with open(os.path.join(self.staging, name + ".ENV"), "wb") as f:
                f.write((SENDER + "\r\n" + rcpt(i) + "\r\n").encode())
            names.append(name)
        return names

    def release(self, names):
        for n in names:
            os.rename(os.path.join(self.staging, n + ".MSG"), os.path.join(self.queue, n + ".MSG"))
            os.rename(os.path.join(self.staging, n + ".ENV"), os.path.join(self.queue, n + ".ENV"))

    def submit(self, body, count):
        with smtplib.SMTP("127.0.0.1", self.smtp, timeout=60) as s:
            s.login(SENDER, vxservice.PASSWORD)
            for i in range(count):
                s.sendmail(SENDER, [rcpt(i)], body)

    def queue_left(self):
        return len(glob.glob(os.path.join(self.queue, "*.ENV")))


class PostfixRelay:
    name = "Postfix"

    def __init__(self):
        self.dir = make_temp("pfrelay")
        self.conf = os.path.join(self.dir, "postfix")
        self.queue = os.path.join(self.dir, "spool")
        data = os.path.join(self.dir, "data")
        for d in (self.conf, self.queue, data):
            os.makedirs(d)
        os.chown(data, mail_peers.pwd.getpwnam("postfix").pw_uid, mail_peers.grp.getgrnam("postfix").gr_gid)
        self.smtp = free_port()
        subst = dict(conf=self.conf, queue=self.queue, data=data, dir=self.dir, port=self.smtp,
                     sink=SINK_ADDRESS)
        for name, template in (("main.cf", "postfix-relay-main.cf"), ("master.cf", "postfix-master.cf")):
            with open(os.path.join(HERE, "peer_configs", template)) as src:
                text = src.read().format(**subst) if name == "main.cf" else src.read().format(port=self.smtp)
            if name == "main.cf" and RECEIVERS:
                # each domain to its own receiver, as its MX would send it
                with open(os.path.join(self.conf, "transport"), "w") as f:
                    f.writelines("%s smtp:[%s]:25\n" % d for d in RECEIVER_DOMAINS)
                text += "transport_maps = texthash:%s/transport\n" % self.conf
            with open(os.path.join(self.conf, name), "w") as f:
                f.write(text)
        self.master_pid_file = os.path.join(self.queue, "pid", "master.pid")
        self.postfix_conf = self.conf
        mail_peers._finalizers.append(self.stop)
        self.proc = start([POSTFIX, "-c", self.conf, "start-fg"], os.path.join(self.dir, "postfix.out"))
        if not listening(self.smtp, timeout=20):
            raise RuntimeError("Postfix did not open port %d (see %s)" % (self.smtp, self.dir))

    def stop(self):
        mail_peers.Peer.stop_postfix(self)

    master_pid = mail_peers.Peer.master_pid

    def postconf(self, setting):
        subprocess.run(["postconf", "-c", self.conf, "-e", setting], check=True, capture_output=True)
        subprocess.run([POSTFIX, "-c", self.conf, "reload"], check=True, capture_output=True)
        time.sleep(1.0)  # the reload restarts qmgr

    def submit_plain(self, body, count):
        with smtplib.SMTP("127.0.0.1", self.smtp, timeout=60) as s:
            for i in range(count):
                s.sendmail(SENDER, [rcpt(i)], body)

    def queued(self):
        return sum(len(files) for d in ("incoming", "active", "deferred")
                   for _, _, files in os.walk(os.path.join(self.queue, d)))


def run_drain(server, sink, body, count):
    sink.clear()
    if isinstance(server, VxRelay):
        names = server.fill(body, count)
        start_t = time.monotonic()
        server.release(names)
    else:
        server.postconf("defer_transports = smtp")
        server.submit_plain(body, count)
        if not wait_for(lambda: server.queued() >= count, 120, 0.1):
            raise RuntimeError("Postfix did not queue %d messages" % count)
        server.postconf("defer_transports =")
        start_t = time.monotonic()
        subprocess.run(["postqueue", "-c", server.conf, "-f"], check=True, capture_output=True)
    return finish(sink, count, start_t)


def run_submit(server, sink, body, count):
    sink.clear()
    start_t = time.monotonic()
    if isinstance(server, VxRelay):
        server.submit(body, count)
    else:
        server.submit_plain(body, count)
    return finish(sink, count, start_t)


def finish(sink, count, start_t):
    # Gives up once nothing has arrived for STALL_LIMIT seconds.
    seen, last = -1, time.monotonic()
    while True:
        n = sink.count()
        if n >= count:
            return count / (time.monotonic() - start_t)
        if n != seen:
            seen, last = n, time.monotonic()
        elif time.monotonic() - last > STALL_LIMIT:
            raise RuntimeError("only %d of %d messages arrived" % (n, count))
        time.sleep(0.01)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=vxservice.DEFAULT_BINARY)
    ap.add_argument("--messages", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--cells", default="drain,submit")
    ap.add_argument("--mx-by-address", action="store_true",
                    help="the MX record names the sink's address itself (for builds that resolve exchanger "
                         "names with the system resolver)")
    ap.add_argument("--sink-dir", default="/dev/shm" if os.path.isdir("/dev/shm") else "",
                    help="where the sink writes what arrives (default /dev/shm: a receiver's disk is not what "
                         "is measured; \"\" puts it in the system's temp folder, beside both queues)")
    ap.add_argument("--domains", type=int, default=1, help="recipient domains, in turn")
    ap.add_argument("--size", type=int, default=4096, help="message size in bytes")
    ap.add_argument("--receivers", action="store_true",
                    help="a private Postfix and a private Exim receive instead of the sink, each for one of two "
                         "domains that alternate in the queue")
    args = ap.parse_args()
    global DOMAINS, RECEIVERS
    DOMAINS, RECEIVERS = args.domains, args.receivers
    if os.geteuid() != 0:
        sys.exit("run as root: smtp-sink and Postfix need it")
    mail_peers.install_peers(["postfix"])
    body = vxservice.make_body(args.size).replace(b"To: bench@bench.test", ("To: " + RCPT).encode())
    mx = SINK_ADDRESS if args.mx_by_address else "mx.sink.test"
    names = ["sink.test"] + ["d%d.sink.test" % k for k in range(args.domains if args.domains > 1 else 0)]
    records = ["--mx-host=%s,%s,10" % (n, mx) for n in names] + ["--host-record=mx.sink.test," + SINK_ADDRESS]
    for domain, address in RECEIVER_DOMAINS:
        records += ["--mx-host=%s,mx.%s,10" % (domain, domain), "--host-record=mx.%s,%s" % (domain, address)]
    dns = Dnsmasq(records, address=DNS_ADDRESS)
    mail_peers._finalizers.append(dns.stop)
    sink = Receivers(args.sink_dir or None) if args.receivers else Sink(args.sink_dir or None)
    vx, pf = VxRelay(args.binary), PostfixRelay()
    cells = [c for c in args.cells.split(",") if c]
    rates = {(c, s.name): [] for c in cells for s in (vx, pf)}
    vx_sample = b""
    for r in range(args.repeat):
        for cell in cells:
            for server in ((vx, pf) if r % 2 == 0 else (pf, vx)):
                rate = (run_drain if cell == "drain" else run_submit)(server, sink, body, args.messages)
                rates[(cell, server.name)].append(rate)
                if server is vx:
                    vx_sample = sink.first_message()
                print("run %d %-6s %-8s %8.1f msg/s" % (r + 1, cell, server.name, rate), flush=True)
    print()
    print("%d messages of %d bytes to %s, %d runs each, medians:"
          % (args.messages, len(body), "a Postfix and an Exim in turn" if args.receivers
             else "%d domain(s)" % max(args.domains, 1), args.repeat))
    print("%-8s %12s %12s %8s" % ("cell", "VxMail", "Postfix", "ratio"))
    for cell in cells:
        v, p = statistics.median(rates[(cell, "VxMail")]), statistics.median(rates[(cell, "Postfix")])
        print("%-8s %10.1f/s %10.1f/s %8.2f" % (cell, v, p, v / p))
    print()
    # The sink stores lines ending in LF and one more LF at the end; Postfix's Maildir only the LF.
    below = body.split(b"\r\n\r\n", 1)[1].replace(b"\r\n", b"\n") + (b"" if args.receivers else b"\n")
    print("a message relayed by VxMail holds the body byte for byte:", vx_sample.endswith(below))


if __name__ == "__main__":
    # A stop (timeout, kill) still ends every server started here.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        main()
    finally:
        mail_peers.cleanup()
