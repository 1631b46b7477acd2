#!/usr/bin/env python3
"""The console's input and output edges end to end: the real qelm-client,
driven through its standard input, against the real qelm-daemon on simulated
keys. A FIFO whose reader stops early, Ctrl-C while a write to a FIFO waits for
a reader, and the input ending at a prompt each end that command only: the
console goes on with its session and nothing is sent in the end user's name.
Exit 0 pass, 1 fail, 77 skip.
Usage: output_e2e.py CASE
"""
import fcntl
import os
import signal
import stat
import subprocess
import sys
import time

import daemon_e2e as e2e
import manage_e2e as m
from daemon_e2e import check

KEY = "0123456789abcdeffedcba9876543210"
ENDED = "Input ended at the prompt: the command is cancelled.\n"


def with_user(w):
    _, console = m.provisioned(w)
    console.run(m.admin_session(w) +
                ["usermgr add -u %s -p \"%s\"" % (m.USER, m.USER_PASSWORD), "close"])
    return console


def user_session(w):
    return [m.open_line(w, m.USER), "login -p \"%s\"" % m.USER_PASSWORD]


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


class LiveConsole:
    """A qelm-client that is given its lines while it runs, so that a test can
    act while a command waits in the kernel."""

    def __init__(self, w, lines):
        env = dict(w.env, HOME=w.dir)
        self.proc = subprocess.Popen([m.CLIENT], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env, cwd=w.dir)
        self.proc.stdin.write(("\n".join(lines) + "\n").encode())
        self.proc.stdin.flush()

    def wait_in(self, calls, syscall_number, what):
        """Waits until the console sleeps in one of the kernel functions named
        (its wait channel); where the kernel hides wait channels, in the
        system call of that number."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                with open("/proc/%d/wchan" % self.proc.pid) as f:
                    wchan = f.read()
                with open("/proc/%d/syscall" % self.proc.pid) as f:
                    syscall = f.read().split()[0]
            except (OSError, IndexError):
                wchan, syscall = "", ""
            if any(name in wchan for name in calls):
                return
            if wchan in ("", "0") and syscall == syscall_number:
                time.sleep(0.5)  # past the system call's own work, into its wait
                return
            check(self.proc.poll() is None, "the console ended before: %s" % what)
            time.sleep(0.05)
        check(False, "the console never waited: %s" % what)

    def finish(self, lines):
        try:
            out, _ = self.proc.communicate(("\n".join(lines) + "\n").encode(), timeout=60)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        out = out.decode("utf-8", "replace")
        check(self.proc.returncode == 0,
              "the console ended with %d:\n%s" % (self.proc.returncode, out))
        return out


F_SETPIPE_SZ = 1031


def case_broken_pipe(w):
    """The reader of a FIFO goes away while the console's write waits for room:
    that write fails with its reason, the next command runs, and the console's
    own close ends the session, so another console opens one at once."""
    with_user(w)
    small = write_file(os.path.join(w.dir, "small"), b"abc")
    fifo = os.path.join(w.dir, "fifo")
    digest = os.path.join(w.dir, "digest")
    os.mkfifo(fifo)
    # The reader: it lets the pipe fill up and reads no more.
    reader = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
    fcntl.fcntl(reader, F_SETPIPE_SZ, 4096)
    try:
        while True:
            os.write(reader, b"x" * 4096)
    except BlockingIOError:
        pass
    console = LiveConsole(w, user_session(w) + ["sm3digest -i %s -o %s" % (small, fifo)])
    console.wait_in(("pipe_write", "pipe_wait"), "1", "a write to the full FIFO")
    os.close(reader)
    out = console.finish(["sm3digest -i %s -o %s" % (small, digest), "close", "quit"])
    check(fifo + ": Broken pipe\n" in out, "the broken pipe is the write's error: %r" % out)
    check(os.path.getsize(digest) == 32, "the next command wrote its digest: %r" % out)
    out = m.Console(w).run(user_session(w) + ["close"])
    for i in range(len(out)):
        m.expect(out, i, "", "another console's step %d" % i)


def case_interrupted_write(w):
    """Ctrl-C while the console waits to write to a FIFO that no one reads:
    that command ends, the console goes on with its next one."""
    with_user(w)
    small = write_file(os.path.join(w.dir, "small"), b"abc")
    fifo = os.path.join(w.dir, "fifo")
    digest = os.path.join(w.dir, "digest")
    os.mkfifo(fifo)
    console = LiveConsole(w, user_session(w) + ["sm3digest -i %s -o %s" % (small, fifo)])
    console.wait_in(("wait_for_partner", "fifo_open"), "257", "the open of the FIFO")
    console.proc.send_signal(signal.SIGINT)
    out = console.finish(["sm3digest -i %s -o %s" % (small, digest), "close", "quit"])
    check(fifo + ": Interrupted system call\n" in out, "the write was interrupted: %r" % out)
    check(os.path.getsize(digest) == 32, "the next command ran: %r" % out)
    check(stat.S_ISFIFO(os.lstat(fifo).st_mode), "the FIFO stays")


def run_until_input_ends(w, lines):
    env = dict(w.env, HOME=w.dir)
    proc = subprocess.run([m.CLIENT], input=("\n".join(lines) + "\n").encode(),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                          cwd=w.dir, timeout=120)
    out = proc.stdout.decode("utf-8", "replace")
    check(proc.returncode == 0, "the console ended with %d:\n%s" % (proc.returncode, out))
    return out


def case_end_of_input(w):
    """The input ends at a prompt: a PIN (the key stays blank) and a password
    (the login is not sent). The session that the console leaves open at the
    end of its input stays until it times out, so that case comes last."""
    console = with_user(w)
    blank = "BLANKKEY00000001"
    w.token("create", blank)
    out = run_until_input_ends(w, ["client init -d %s -k %s" % (blank, m.AUTH_CODE)])
    check("Enter pin code: \n" + ENDED + "\n" in out, "client init: %r" % out[-300:])
    out = console.run(["client reinit -d %s --oldpin %s -p %s" % (blank, m.PIN, m.PIN)])
    check("Failed to reinitialize client USB Key" in out[0], "the key stayed blank: %r" % out)

    out = run_until_input_ends(w, [m.open_line(w, m.USER), "login"])
    check("Enter password: \n" + ENDED + "\n" in out, "login: %r" % out[-300:])
    check("0x" not in out, "nothing reached the daemon after the prompt: %r" % out)


if __name__ == "__main__":
    sys.exit(e2e.run_case(globals(), __doc__))
