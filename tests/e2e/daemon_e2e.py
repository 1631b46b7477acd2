#!/usr/bin/env python3
"""End-to-end cases of the real qelm-daemon on simulated keys.

Each case runs in a folder of its own (token root, lock file, audit sink) with
a free port, and stops every process it starts. Exit 0 pass, 1 fail, 77 skip.
Usage: daemon_e2e.py CASE
"""
import fcntl
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

DAEMON = os.environ.get("QELM_DAEMON", "")
TOKEN_TOOL = os.environ.get("SKF_TOKEN_TOOL", "")
AUDIT_RECORDS = os.environ.get("QELM_AUDIT_RECORDS", "")
SKIP = 77

HELP_TEXT = (
    "Help information:\n"
    "  -A, --admin           Specify the serial number of the device used by the key manager.\n"
    "  -s, --serial-number   Specify the serial number of the device.\n"
    "  -d, --daemon          Start as daemon.\n"
    "  -t, --interval        Self-test interval.\n"
    "  -p, --port            Specify the port for RPC binding.\n"
    "  -v, --version         Show version number.\n"
    "  -h, --help            Show help information.\n")
VERSION_TEXT = ("产品名称: 科瓦恩服务器操作系统密码模块\n型号: CorvaneOS-Server-V6\n"
                "版本号: V6\n修订号: 1.0\n")
NOT_INITIALIZED = "Device is not initialized, The password used to initialize the module is: "
ADMIN = "ADMINKEY00000001"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Daemon:
    """One qelm-daemon process with its standard output in a file."""

    def __init__(self, world, args, name="daemon", **popen):
        self.out_path = os.path.join(world.dir, name + ".out")
        self.out = open(self.out_path, "wb")
        self.proc = subprocess.Popen([DAEMON] + args, stdout=self.out,
                                     stderr=subprocess.STDOUT, env=world.env, **popen)
        world.processes.append(self)

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, pattern, timeout=20.0, count=1):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if len(re.findall(pattern, self.output())) >= count:
                return
            if self.proc.poll() is not None and len(re.findall(pattern, self.output())) < count:
                time.sleep(0.2)
                if len(re.findall(pattern, self.output())) >= count:
                    return
                raise Failure("daemon ended (%s) before %r:\n%s"
                              % (self.proc.returncode, pattern, self.output()))
            time.sleep(0.05)
        raise Failure("no %r within %ss:\n%s" % (pattern, timeout, self.output()))

    def wait(self, timeout=20.0):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("daemon did not end:\n" + self.output())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.out.close()


class World:
    """A temp folder with its own token root, lock file and audit sink."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qelm-e2e-")
        self.root = os.path.join(self.dir, "tokens")
        os.mkdir(self.root)
        self.lock = os.path.join(self.dir, "qelm-daemon.lock")
        self.audit = os.path.join(self.dir, "audit.log")
        self.port = free_port()
        self.processes = []
        self.pids = []
        self.env = dict(os.environ)
        self.env.update({
            "SKF_TOKEN_ROOT": self.root,
            "QELM_LOCK_FILE": self.lock,
            "QELM_AUDIT_LOG": self.audit,
            "QELM_AUDIT_SINK": "file",
            "QELM_DAEMON_PATH": os.path.realpath(DAEMON),
            "QELM_CERT_DIR": os.path.join(self.dir, "certs"),
        })

    def token(self, *args):
        result = subprocess.run([TOKEN_TOOL, "--root", self.root] + list(args),
                                capture_output=True, text=True, env=self.env)
        check(result.returncode == 0, "skf-token %s: %s%s" % (args, result.stdout, result.stderr))
        return result.stdout

    def run(self, args, timeout=20):
        return subprocess.run([DAEMON] + args, capture_output=True, env=self.env, timeout=timeout)

    def start(self, serial, extra=(), name="daemon", **popen):
        args = ["-A", ADMIN, "-s", serial, "-p", str(self.port), "-t", "5"] + list(extra)
        return Daemon(self, args, name, **popen)

    def audit_messages(self):
        if not os.path.exists(self.audit):
            return []
        with open(self.audit, encoding="utf-8", errors="replace") as f:
            return [m.group(1) for m in re.finditer(r" msg='(.*) exe=", f.read())]

    def wait_audit(self, text, timeout=20.0):
        """The audit messages once one of them holds text (records follow the console line)."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            messages = self.audit_messages()
            if any(text in m for m in messages):
                return messages
            time.sleep(0.05)
        raise Failure("no audit record with %r:\n%s" % (text, "\n".join(self.audit_messages())))

    def close(self):
        for d in self.processes:
            d.stop()
        # A daemon that went to the background and was not seen yet still holds the lock.
        if os.path.exists(self.lock):
            try:
                holder = lock_holder(self.lock)
            except OSError:
                holder = 0
            if holder > 0:
                self.pids.append(holder)
        for pid in self.pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.dir, ignore_errors=True)


def lock_holder(path):
    """The pid of the process holding a write lock on path, or 0."""
    fd = os.open(path, os.O_RDWR)
    try:
        request = struct.pack("hhqqi", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0)
        answer = fcntl.fcntl(fd, fcntl.F_GETLK, request)
        l_type, _, _, _, pid = struct.unpack("hhqqi", answer)
        return 0 if l_type == fcntl.F_UNLCK else pid
    finally:
        os.close(fd)


def start_and_stop_cleanly(w, daemon):
    daemon.wait_for(r"I create a thread wait for device event\.")
    check(os.path.exists(w.lock), "lock file missing while running")
    daemon.proc.send_signal(signal.SIGTERM)
    check(daemon.wait() == 0, "SIGTERM did not give status 0:\n" + daemon.output())
    check(not os.path.exists(w.lock), "lock file left after SIGTERM")


# ---------------------------------------------------------------- cases

def case_help_and_bad_options(w):
    for args in (["-h"], ["--help", "-A", ADMIN], ["-x"], ["--port"], ["-A", ADMIN, "--bogus"]):
        r = w.run(args)
        check(r.returncode == 99, "%s: status %d" % (args, r.returncode))
        check(r.stdout.decode() == HELP_TEXT, "%s: help text %r" % (args, r.stdout))
    check(not os.path.exists(w.lock), "help took the lock")


def case_version(w):
    # -v ends the process at once, whatever is missing or follows.
    for args in (["-v"], ["--version", "-s", "X"], ["-v", "-h"]):
        r = w.run(args)
        check(r.returncode == 0, "%s: status %d" % (args, r.returncode))
        check(r.stdout.decode() == VERSION_TEXT, "%s: %r" % (args, r.stdout.decode()))


def case_missing_admin(w):
    for args in (["-s", "SERIAL0000000001"], ["-A", "", "-s", "SERIAL0000000001"]):
        r = w.run(args)
        check(r.returncode == 255, "%s: status %d" % (args, r.returncode))
        check(r.stdout.decode() == "Parameter parsing failure\n", repr(r.stdout))
    r = w.run(["-A", ADMIN, "-t", "60", "-p", "6000", "-v"])
    check(r.stdout.decode().startswith("AutoTest Interval: 60s\nrpc port: 6000\n"), repr(r.stdout))


def case_missing_serial(w):
    r = w.run(["-A", ADMIN, "-p", str(w.port)])
    out = r.stdout.decode()
    check(r.returncode == 1, "status %d:\n%s" % (r.returncode, out))
    check("No device serial number assigned." in out, out)
    check("[INFO]: " in out and "已启动, 型号: CorvaneOS-Server-V6, 版本号: V6, 修订号: 1.0" in out, out)
    # The lock was taken and stays on disk, without a lock.
    check(os.path.exists(w.lock), "lock file not left")
    check(lock_holder(w.lock) == 0, "lock still held")
    w.wait_audit("No device serial number assigned.")


def case_lock_file_unopenable(w):
    w.env["QELM_LOCK_FILE"] = os.path.join(w.dir, "missing", "qelm-daemon.lock")
    r = w.run(["-A", ADMIN, "-s", "SERIAL0000000001"])
    check(r.returncode == 2, "status %d" % r.returncode)
    check(r.stdout.decode() == "Failed to open lock file", repr(r.stdout))


def case_audit_unavailable(w):
    w.env["QELM_AUDIT_LOG"] = os.path.join(w.dir, "missing", "audit.log")
    r = w.run(["-A", ADMIN, "-s", "SERIAL0000000001"])
    check(r.returncode == 255, "status %d" % r.returncode)
    check(r.stdout.decode().endswith("Audit initialize failed\n"), repr(r.stdout))
    check(os.path.exists(w.lock), "the lock file stays on disk")


def case_second_instance_refused(w):
    serial = "SECOND0000000001"
    w.token("create", serial)
    first = w.start(serial)
    first.wait_for(r"I create a thread wait for device event\.")
    r = w.run(["-A", ADMIN, "-s", serial, "-p", str(free_port())])
    check(r.returncode == 0, "second: status %d" % r.returncode)
    check(r.stdout.decode().endswith("\nqelm-daemon is already running. Exiting.\n"), repr(r.stdout))
    check(first.proc.poll() is None, "first daemon ended")
    check(lock_holder(w.lock) == first.proc.pid, "first daemon lost its lock")
    start_and_stop_cleanly(w, first)


def case_stale_lock_reused(w):
    serial = "STALELOCK0000001"
    w.token("create", serial)
    first = w.start(serial)
    first.wait_for(r"I create a thread wait for device event\.")
    first.proc.kill()  # dies without cleaning up
    first.proc.wait()
    check(os.path.exists(w.lock), "killed daemon removed its lock file")
    second = w.start(serial, name="second")
    start_and_stop_cleanly(w, second)


def case_sigterm_cleanup(w):
    serial = "SIGTERM000000001"
    w.token("create", serial)
    d = w.start(serial)
    d.wait_for(r"I create a thread wait for device event\.")
    for sig in (signal.SIGTERM,):
        d.proc.send_signal(sig)
    check(d.wait() == 0, "status %s:\n%s" % (d.proc.returncode, d.output()))
    out = d.output()
    check("[DEVICE]: " in out and "SKF_DisConnectDev OK." in out, out)
    check(not os.path.exists(w.lock), "lock file left")
    # SIGINT works the same way.
    d2 = w.start(serial, name="second")
    d2.wait_for(r"I create a thread wait for device event\.")
    d2.proc.send_signal(signal.SIGINT)
    check(d2.wait() == 0, "SIGINT status %s" % d2.proc.returncode)
    check(not os.path.exists(w.lock), "lock file left after SIGINT")
    # A signal that comes while the key is still being opened: no serving starts.
    d3 = w.start(serial, name="third")
    d3.wait_for(r"Connect device OK\.")
    d3.proc.send_signal(signal.SIGTERM)
    check(d3.wait() == 0, "status %s:\n%s" % (d3.proc.returncode, d3.output()))
    check("启动rpc服务" not in d3.output(), "served after the signal:\n" + d3.output())
    check(not os.path.exists(w.lock), "lock file left after an early SIGTERM")


def case_back_to_back_signals(w):
    """Two SIGTERMs a moment apart while serving: the second finds the
    clean-up running, not stalled, so the stop finishes it (status 0, lock
    file removed, key disconnected). Three runs, each with its own daemon."""
    serial = "BACKTOBACK000001"
    w.token("create", serial)
    for run in range(3):
        d = w.start(serial, name="run%d" % run)
        d.wait_for(r"启动rpc服务")
        d.proc.send_signal(signal.SIGTERM)
        time.sleep(0.01)
        d.proc.send_signal(signal.SIGTERM)
        status = d.wait()
        out = d.output()
        check(status == 0, "run %d: status %s:\n%s" % (run, status, out))
        check("SKF_DisConnectDev OK." in out, "run %d: key left connected:\n%s" % (run, out))
        check(not os.path.exists(w.lock), "run %d: lock file left" % run)


class PipedDaemon:
    """A daemon whose standard output is a pipe this test reads, or stops
    reading: a full pipe stalls every log record the daemon writes."""

    def __init__(self, world, serial):
        self.read_fd, write_fd = os.pipe()
        args = [DAEMON, "-A", ADMIN, "-s", serial, "-p", str(world.port), "-t", "3600"]
        self.proc = subprocess.Popen(args, stdout=write_fd, stderr=subprocess.DEVNULL,
                                     env=world.env)
        self.write_fd = write_fd  # kept open: the test fills the pipe through it
        os.set_blocking(self.read_fd, False)
        self.text = b""
        world.processes.append(self)

    def read_available(self):
        while True:
            try:
                chunk = os.read(self.read_fd, 65536)
            except BlockingIOError:
                return
            if not chunk:
                return
            self.text += chunk

    def output(self):
        return self.text.replace(b"\0", b"").decode("utf-8", "replace")

    def wait_for(self, pattern, timeout=20.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            self.read_available()
            if re.search(pattern, self.output()):
                return
            check(self.proc.poll() is None, "daemon ended before %r:\n%s" % (pattern, self.output()))
            time.sleep(0.05)
        raise Failure("no %r within %ss:\n%s" % (pattern, timeout, self.output()))

    def stall(self):
        """Fills the pipe: the daemon's next record blocks in its write. The
        filling goes through a description of the pipe of its own, so that the
        daemon's side stays blocking."""
        self.read_available()
        fd = os.open("/proc/self/fd/%d" % self.write_fd, os.O_WRONLY | os.O_NONBLOCK)
        try:
            for size in (4096, 1):
                try:
                    while True:
                        os.write(fd, b"\0" * size)
                except BlockingIOError:
                    pass
        finally:
            os.close(fd)

    def drain(self, timeout):
        """Reads until the daemon ends (its end closes the write side only when
        this test's copy is closed too) or timeout passes; the exit status or None."""
        os.close(self.write_fd)
        self.write_fd = -1
        deadline = time.time() + timeout
        while time.time() < deadline:
            self.read_available()
            if self.proc.poll() is not None:
                self.read_available()
                return self.proc.returncode
            time.sleep(0.05)
        return None

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for fd in (self.read_fd, self.write_fd):
            if fd >= 0:
                try:
                    os.close(fd)
                except OSError:
                    pass
        self.read_fd = self.write_fd = -1


# How long a stop may take at most before the daemon ends without finishing its
# clean-up (the daemon's own bound, with room for a loaded machine).
STOP_LIMIT = 20.0


def stopped_while_stalled(w, serial):
    """A serving daemon told to stop (SIGTERM) while its standard output is
    full: its clean-up blocks on its first record. The daemon and when the
    signal was sent."""
    w.token("create", serial)
    d = PipedDaemon(w, serial)
    d.wait_for(r"启动rpc服务")
    d.stall()
    sent = time.time()
    d.proc.send_signal(signal.SIGTERM)
    return d, sent


def case_second_signal_during_cleanup(w):
    """A second signal while the clean-up is stuck ends the daemon as soon as
    the clean-up has stalled, long before the stop limit."""
    d, _ = stopped_while_stalled(w, "SECONDSIG0000001")
    time.sleep(1.0)
    check(d.proc.poll() is None, "the stalled clean-up ended by itself")
    sent = time.time()
    d.proc.send_signal(signal.SIGINT)
    status = d.wait(5.0)
    check(status is not None, "a second signal during the clean-up did not end the daemon")
    check(time.time() - sent < 5.0, "ended late")
    check(status != 0, "a clean-up that did not finish reported success (status %s)" % status)


def case_stalled_cleanup_ends(w):
    """One SIGTERM and a clean-up that cannot go on: the daemon still ends, by
    its own stop limit, with a failure status."""
    d, sent = stopped_while_stalled(w, "STALLEDCLEAN0001")
    status = d.wait(STOP_LIMIT + 10)
    check(status is not None, "a stalled clean-up kept the daemon alive")
    check(status == 1, "status %s after a stop that did not finish" % status)
    check(time.time() - sent >= 5.0, "ended before the clean-up had a fair chance")


def case_signal_during_startup(w):
    """SIGTERM while the start-up is held up for longer than a clean-up is
    given: the clean-up runs once, after the start-up, and no serving starts."""
    serial = "STARTUPSIG000001"
    w.token("create", serial)
    d = PipedDaemon(w, serial)
    # The key was just connected; the start-up pauses before it opens it.
    d.wait_for(r"Connect device OK\.")
    d.stall()
    d.proc.send_signal(signal.SIGTERM)
    time.sleep(12.0)
    check(d.proc.poll() is None, "the daemon ended while its start-up was still held up")
    status = d.drain(STOP_LIMIT)
    out = d.output()
    check(status == 0, "status %s:\n%s" % (status, out))
    check("启动rpc服务" not in out, "served after the signal:\n" + out)
    check(out.count("SKF_DisConnectDev OK.") == 1 and "No device available." not in out,
          "clean-up ran other than once:\n" + out)
    started = out.find("I create a thread wait for device event.")
    check(0 <= started < out.find("SKF_DisConnectDev OK."),
          "clean-up ran beside the start-up:\n" + out)
    check(not os.path.exists(w.lock), "lock file left")


def case_background_mode(w):
    serial = "BACKGROUND000001"
    w.token("create", serial)
    out_path = os.path.join(w.dir, "bg.out")
    with open(out_path, "wb") as out:
        # The parent returns while the daemon goes on in the background.
        r = subprocess.run([DAEMON, "-A", ADMIN, "-s", serial, "-p", str(w.port), "-d"],
                           stdout=out, stderr=subprocess.STDOUT, env=w.env, timeout=30)
    check(r.returncode == 0, "parent status %d" % r.returncode)
    deadline = time.time() + 20
    pid = 0
    while time.time() < deadline and pid == 0:
        if os.path.exists(w.lock):
            pid = lock_holder(w.lock)
        time.sleep(0.05)
    check(pid != 0, "no background process holds the lock")
    w.pids.append(pid)
    with open("/proc/%d/stat" % pid) as f:
        session_leader = f.read().rsplit(")", 1)[1].split()[3]
    check(int(session_leader) == pid, "background process is not in a session of its own")
    check_memory_private(pid, os.getuid())
    os.kill(pid, signal.SIGTERM)
    deadline = time.time() + 20
    while time.time() < deadline and os.path.exists(w.lock):
        time.sleep(0.05)
    check(not os.path.exists(w.lock), "background daemon left its lock file")


def check_memory_private(pid, owner):
    """The daemon writes no core, and (seen by the owner of its /proc files,
    root for a process that is not dumpable) lets no process of its own user
    attach to it or read its memory."""
    with open("/proc/%d/limits" % pid) as f:
        core = [line.split() for line in f if line.startswith("Max core file size")]
    check(core and core[0][4:6] == ["0", "0"], "core-size limit: %r" % core)
    if owner != 0:
        check(os.stat("/proc/%d/status" % pid).st_uid == 0, "the daemon is dumpable")


NOBODY = 65534


def case_memory_private(w):
    """Under root the daemon runs as an unprivileged user, so that the owner of
    its /proc files tells whether it is dumpable."""
    serial = "PRIVATEKEY000001"
    w.token("create", serial)
    popen = {}
    owner = os.getuid()
    if owner == 0:
        owner = NOBODY
        for folder, _, files in os.walk(w.dir):
            for name in [folder] + [os.path.join(folder, f) for f in files]:
                os.chown(name, NOBODY, NOBODY)
        popen = {"user": NOBODY, "group": NOBODY, "extra_groups": []}
    d = w.start(serial, **popen)
    d.wait_for(r"I create a thread wait for device event\.")
    check_memory_private(d.proc.pid, owner)
    start_and_stop_cleanly(w, d)


def case_blank_key_password(w):
    serial = "BLANKKEY00000001"
    w.token("create", serial)
    d = w.start(serial)
    d.wait_for(re.escape(NOT_INITIALIZED))
    m = re.search(re.escape(NOT_INITIALIZED) + r"(.*)\n", d.output())
    password = m.group(1)
    check(len(password) == 16, "password %r" % password)
    check(re.fullmatch(r"[A-Za-z0-9!@#$%^&*()_+\-=\[\]{}|;:',.<>?]{16}", password),
          "password outside the alphabet: %r" % password)
    masked = [x for x in w.wait_audit(NOT_INITIALIZED) if NOT_INITIALIZED in x]
    check(len(masked) == 1, "audit records: %s" % masked)
    check(masked[0].endswith(NOT_INITIALIZED + "*" * 16), masked[0])
    check(all(password not in x for x in w.audit_messages()), "password in the audit trail")
    check(re.search(r"\[INIT\]: DeviceManager\.cpp:\d+: " + re.escape(NOT_INITIALIZED), d.output()),
          "record form")
    start_and_stop_cleanly(w, d)


def case_pull_and_insert(w):
    serial = "PULLKEY000000001"
    w.token("create", serial)
    d = w.start(serial)
    d.wait_for(re.escape(NOT_INITIALIZED))
    d.wait_for(r"I create a thread wait for device event\.")
    w.token("pull", serial)
    d.wait_for(r"\[HARDWARE\]: \S+: dev: %s, event: pull" % serial)
    w.token("insert", serial)
    d.wait_for(r"\[HARDWARE\]: \S+: dev: %s, event: insert" % serial)
    # Back again: connected anew and, being blank, uninitialised with a new password.
    d.wait_for(re.escape(NOT_INITIALIZED), count=2)
    check(d.output().count("Connect device OK.") == 2, d.output())
    hardware = [x for x in w.wait_audit("event: insert") if x.startswith("[HARDWARE]: ")]
    check(len(hardware) >= 2, "HARDWARE records in the audit trail: %s" % hardware)
    start_and_stop_cleanly(w, d)


def case_other_serial_ignored(w):
    serial = "MINEKEY000000001"
    w.token("create", serial)
    d = w.start(serial)
    d.wait_for(r"I create a thread wait for device event\.")
    w.token("create", "OTHERKEY00000001")  # an insert event of another key
    d.wait_for(r"does not match the device number used by the process; ignore the event\.\.")
    w.token("event", serial, "9")
    d.wait_for(r"SKF_WaitForDevEvent return unknown code: 9")
    check(d.output().count("Connect device OK.") == 1, "reconnected:\n" + d.output())
    start_and_stop_cleanly(w, d)


def case_key_attached_later(w):
    serial = "LATEKEY000000001"
    d = w.start(serial)
    d.wait_for(r"\[INIT\]: \S+: Connect device failed, error:0x[0-9a-f]{8}\.")
    d.wait_for(r"I create a thread wait for device event\.")
    check(d.proc.poll() is None, "daemon ended without its key")
    w.token("create", serial)
    d.wait_for(r"dev: %s, event: insert" % serial)
    d.wait_for(re.escape(NOT_INITIALIZED))
    start_and_stop_cleanly(w, d)


def case_audit_records_found(w):
    serial = "AUDITKEY00000001"
    w.token("create", serial)
    d = w.start(serial)
    d.wait_for(r"I create a thread wait for device event\.")
    start_and_stop_cleanly(w, d)
    found = subprocess.run([AUDIT_RECORDS, w.audit, os.path.realpath(DAEMON)],
                           capture_output=True, text=True)
    check(found.returncode == 0, found.stderr)
    lines = found.stdout.splitlines()
    check(any("Connect device OK." in l for l in lines), "records not found:\n" + found.stdout)
    check(all(l.startswith("type=TRUSTED_APP msg=audit(") for l in lines), found.stdout)
    check(len(lines) == len(w.audit_messages()), "some records not found by libauparse")
    serials = [int(m) for m in re.findall(r"msg=audit\(\d+\.\d{3}:(\d+)\)", found.stdout)]
    check(serials == sorted(set(serials)), "serials do not rise: %s" % serials)


def case_rpc_port(w):
    serial = "RPCPORTKEY000001"
    w.token("create", serial)
    d = w.start(serial)
    d.wait_for(r"启动rpc服务, 监听端口: localhost:%d\n" % w.port)
    check(d.output().startswith("rpc port: %d\nAutoTest Interval: 5s\n" % w.port), d.output())
    with socket.create_connection(("127.0.0.1", w.port), timeout=5):
        pass
    # A port that is taken: the daemon cleans up and ends with a failure status.
    second = World()
    try:
        second.token("create", serial)
        second.port = w.port
        taken = second.start(serial, name="taken")
        check(taken.wait() == 1, "port taken: status %s\n%s" % (taken.proc.returncode, taken.output()))
        check("SKF_DisConnectDev OK." in taken.output(), taken.output())
        check(not os.path.exists(second.lock), "lock file left after a failed start")
    finally:
        second.close()
    start_and_stop_cleanly(w, d)


AUDITD_CONF = """local_events = yes
write_logs = yes
log_file = {log}
log_group = root
log_format = RAW
flush = INCREMENTAL_ASYNC
freq = 1
max_log_file = 8
num_logs = 2
priority_boost = 4
name_format = NONE
max_log_file_action = ROTATE
space_left = 1
space_left_action = IGNORE
admin_space_left = 1
admin_space_left_action = IGNORE
disk_full_action = IGNORE
disk_error_action = IGNORE
use_libwrap = no
tcp_listen_queue = 5
tcp_max_per_addr = 1
tcp_client_max_idle = 0
transport = TCP
distribute_network = no
q_depth = 2000
overflow_action = IGNORE
max_restarts = 10
plugin_dir = {plugins}
end_of_event_timeout = 2
"""


def auditd_conf(log, plugins):
    """Debian's own settings with this test's log file and no plugins."""
    try:
        with open("/etc/audit/auditd.conf") as f:
            base = f.read()
    except OSError:
        return AUDITD_CONF.format(log=log, plugins=plugins)
    base = re.sub(r"(?m)^log_file\s*=.*$", "log_file = " + log, base)
    base = re.sub(r"(?m)^plugin_dir\s*=.*$", "plugin_dir = " + plugins, base)
    if not re.search(r"(?m)^plugin_dir", base):
        base += "plugin_dir = %s\n" % plugins
    return base


def audit_enabled():
    r = subprocess.run(["auditctl", "-s"], capture_output=True, text=True)
    m = re.search(r"^enabled (\d+)", r.stdout, re.M)
    return r.returncode == 0, (int(m.group(1)) if m else -1)


def case_kernel_audit_trail(w):
    if os.geteuid() != 0 or not shutil.which("auditd") or not shutil.which("auditctl"):
        print("needs root, auditd and auditctl")
        return SKIP
    reachable, enabled = audit_enabled()
    if not reachable:
        print("kernel audit not reachable")
        return SKIP
    if enabled != 0 or subprocess.run(["pgrep", "-x", "auditd"], capture_output=True).returncode == 0:
        print("the machine's own audit trail is in use; leaving it alone")
        return SKIP
    conf_dir = os.path.join(w.dir, "auditd")
    plugins = os.path.join(conf_dir, "plugins.d")
    os.makedirs(plugins)
    log = os.path.join(w.dir, "kernel-audit.log")
    conf = os.path.join(conf_dir, "auditd.conf")
    with open(conf, "w") as f:
        f.write(auditd_conf(log, plugins))
    os.chmod(conf, 0o640)
    auditd = subprocess.Popen(["auditd", "-n", "-c", conf_dir],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.time() + 15
        while time.time() < deadline and audit_enabled()[1] != 1:
            if auditd.poll() is not None:
                print("auditd could not start here: " + auditd.stderr.read().decode())
                return SKIP
            time.sleep(0.1)
        if audit_enabled()[1] != 1:
            print("auditd did not enable kernel auditing")
            return SKIP
        serial = "KERNELAUDIT00001"
        w.token("create", serial)
        w.env["QELM_AUDIT_SINK"] = "kernel"
        w.env["QELM_AUDIT_LOG"] = log
        d = w.start(serial)
        d.wait_for(re.escape(NOT_INITIALIZED))
        start_and_stop_cleanly(w, d)
        exe = os.path.realpath(DAEMON)
        deadline = time.time() + 15
        lines = []
        while time.time() < deadline:
            found = subprocess.run([AUDIT_RECORDS, log, exe], capture_output=True, text=True)
            lines = found.stdout.splitlines()
            if any("SKF_DisConnectDev OK." in l for l in lines):
                break
            time.sleep(0.2)
        check(any("Connect device OK." in l for l in lines),
              "kernel records not found:\n" + "\n".join(lines))
        check(any(NOT_INITIALIZED + "*" * 16 in l for l in lines), "masked record missing")
        check(not os.path.exists(w.audit), "file sink used although the kernel kept the records")
    finally:
        auditd.send_signal(signal.SIGTERM)
        try:
            auditd.wait(15)
        except subprocess.TimeoutExpired:
            auditd.kill()
            auditd.wait()
        subprocess.run(["auditctl", "-e", "0"], capture_output=True)
    return 0


def run_case(cases, doc):
    """Runs the case named on the command line, "case_<name>" in `cases` (a
    script's globals()), in a world of its own; the process exit status."""
    if len(sys.argv) != 2:
        print(doc)
        return 2
    case = cases.get("case_" + sys.argv[1])
    if case is None:
        print("no such case: " + sys.argv[1])
        return 2
    if not (os.access(DAEMON, os.X_OK) and os.access(TOKEN_TOOL, os.X_OK)):
        print("QELM_DAEMON and SKF_TOKEN_TOOL must name the built programs")
        return 2
    world = World()
    try:
        rc = case(world)
        return rc if rc is not None else 0
    except Failure as failure:
        print("FAIL: %s" % failure)
        return 1
    finally:
        world.close()


if __name__ == "__main__":
    sys.exit(run_case(globals(), __doc__))
