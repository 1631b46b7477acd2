#!/usr/bin/env python3
"""Drives the real qelm-client through a pipe or a pseudo-terminal.

Usage: console_e2e.py pipe|pty PATH_TO_QELM_CLIENT
Exit 0 on success, 1 on failure, 77 when no pseudo-terminal is available.
"""
import os
import select
import subprocess
import sys
import tempfile
import time

NAMES = ["open", "login", "close", "quit", "exit", "", "init", "passwd", "info",
         "autotest", "usermgr", "devauth", "timeout", "", "random", "sm2signkey",
         "sm2sign", "sm2verify", "sm2enckey", "sm2encrypt", "sm2decrypt", "sm3digest",
         "sm4mac", "sm4encrypt", "sm4decrypt", "tlcp", "", "whitelist", "trustlist",
         "crlmgr", "trustca", "verifycert", "", "auditlog", "", "collector", "benchmark",
         "", "client"]
HELP = "Available commands are:\n" + "".join("\t%s\n" % n for n in NAMES)

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def run_piped(client, data, workdir):
    env = dict(os.environ, HOME=workdir)
    proc = subprocess.run([client], input=data, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=30, cwd=workdir, env=env)
    return proc.returncode, proc.stdout.decode("utf-8", "replace")


def pipe_mode(client):
    with tempfile.TemporaryDirectory() as workdir:
        # Start-up list, unknown command, a command needing a session, then exit stops reading.
        rc, out = run_piped(client, b"help\nbogus\ninfo -m\nexit\nnever\n", workdir)
        check(rc == 0, "exit ends the client with 0 (got %d)" % rc)
        check(out.startswith(HELP + HELP), "start-up and help print the command list")
        check("Command 'bogus' not found.\n" in out, "unknown command is reported")
        check("Invalid operation, use OPEN and LOGIN first\n" in out,
              "a session command without a session says so")
        check("never" not in out, "nothing runs after exit")
        check("qelm-client> " not in out, "no prompt is written to a pipe")

        # A script: comments skipped, lines echoed, quit inside it ends the console.
        script = os.path.join(workdir, "cmds")
        with open(script, "w") as f:
            f.write("# comment\nhelp\nquit\nbogus\n")
        rc, out = run_piped(client, ("run %s\nafter\n" % script).encode(), workdir)
        check(rc == 0, "quit inside a script ends the client with 0")
        check(out == HELP + "[0] help\n" + HELP + "\n[1] quit\n",
              "script echoes, runs in order and stops at quit: %r" % out[-200:])

        # End of input without quit ends with a line end.
        rc, out = run_piped(client, b"", workdir)
        check(rc == 0 and out == HELP + "\n", "end of input ends cleanly")

        # Garbage on standard input and in a script never crashes the client.
        garbage = os.path.join(workdir, "garbage")
        with open(garbage, "wb") as f:
            f.write(bytes(range(256)) * 64 + b"x" * 200000)
        data = (b"\x00\xff\x1b[A\n" + b"y" * 300000 + b"\n" +
                ("run %s\nrun %s\nrun\n" % (garbage, workdir + "/missing")).encode())
        rc, out = run_piped(client, data, workdir)
        check(rc == 0, "garbage input ends with 0 (got %d)" % rc)
        check("Could not find the specified file to execute." in out, "missing script reported")
        check("Usage: run script_filename" in out, "run without a file shows usage")


class Terminal:
    def __init__(self, client, workdir):
        import pty
        env = dict(os.environ, TERM="dumb", INPUTRC="/dev/null", HOME=workdir)
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(workdir)
            os.execve(client, [client], env)
        self.seen = b""
        self.pos = 0  # everything before it has been matched already

    def send(self, text):
        os.write(self.fd, text.encode())

    def wait_for(self, text, timeout=10.0):
        """Reads until `text` shows up after the last match; returns the text up to it."""
        want = text.encode()
        start = self.pos
        deadline = time.monotonic() + timeout
        while self.seen.find(want, start) < 0:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                return None
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:
                return None
            if not chunk:
                return None
            self.seen += chunk
        self.pos = self.seen.find(want, start) + len(want)
        return self.seen[start:self.pos].decode("utf-8", "replace")

    def finish(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                return os.waitstatus_to_exitcode(status)
            try:
                if select.select([self.fd], [], [], 0.1)[0]:
                    os.read(self.fd, 4096)
            except OSError:
                time.sleep(0.05)
        os.kill(self.pid, 9)
        os.waitpid(self.pid, 0)
        return None


def pty_mode(client):
    try:
        import pty
        master, slave = pty.openpty()
        os.close(master)
        os.close(slave)
    except (ImportError, OSError) as e:
        print("skipped: no pseudo-terminal:", e)
        sys.exit(77)
    with tempfile.TemporaryDirectory() as workdir:
        term = Terminal(client, workdir)
        try:
            shown = term.wait_for("qelm-client> ")
            check(shown is not None and "Available commands are:" in shown,
                  "command list, then the prompt")
            # A unique name completes in place, with a blank after it.
            term.send("sm2signk\t")
            check(term.wait_for("sm2signkey ") is not None, "Tab completes sm2signkey")
            term.send("\x15")  # clear the line
            # Names containing the text are offered: sign gives sm2sign and sm2signkey.
            # their common part replaces the text, and Tab again lists them.
            term.send("sign\t")
            check(term.wait_for("m2sign") is not None, "Tab widens sign to sm2sign")
            term.send("\t\t")
            listed = term.wait_for("sm2signkey")
            check(listed is not None and "sm2sign " in listed, "Tab lists sm2sign and sm2signkey")
            term.send("\x15bogus\n")
            check(term.wait_for("Command 'bogus' not found.") is not None, "line runs after Tab")
            check(term.wait_for("qelm-client> ") is not None, "prompt comes back")
            # A line with a password runs but is not recalled from the history.
            term.send("login -p hunter2\n")
            check(term.wait_for("Invalid operation, use OPEN first") is not None,
                  "login line runs")
            term.wait_for("qelm-client> ")
            term.send("\x10")  # previous history line
            recalled = term.wait_for("bogus")
            check(recalled is not None and "hunter2" not in recalled,
                  "history skips the line with the password")
            term.send("\x15quit\n")
            check(term.finish() == 0, "quit ends the client with 0")
        finally:
            try:
                os.kill(term.pid, 9)
                os.waitpid(term.pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
            os.close(term.fd)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("pipe", "pty"):
        print(__doc__)
        return 2
    (pipe_mode if sys.argv[1] == "pipe" else pty_mode)(sys.argv[2])
    print("%d failed" % len(failures) if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
