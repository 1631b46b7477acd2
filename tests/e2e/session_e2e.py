#!/usr/bin/env python3
"""A new user's first road and its main failures, end to end: the real
qelm-client, driven through its standard input, against the real qelm-daemon on
simulated keys. Exit 0 pass, 1 fail, 77 skip.
Usage: session_e2e.py CASE
"""
import os
import re
import subprocess
import sys
import time

import daemon_e2e as e2e
import manage_e2e as m
from daemon_e2e import check

LOGIN_FAILED = "Login failed, please close the session and try again.\n"


def case_first_road(w):
    """Provisioning, an account, the user's login and one SM4 round trip
    through files, each step's printed text checked."""
    _, console = m.provisioned(w)
    plain = os.path.join(w.dir, "plain.txt")
    cipher = os.path.join(w.dir, "cipher.bin")
    back = os.path.join(w.dir, "back.txt")
    with open(plain, "wb") as f:
        f.write(b"sixteen byte msg" + b"and some more")
    key = "0123456789abcdeffedcba9876543210"
    out = console.run(m.admin_session(w) + [
        "usermgr add -u %s -p \"%s\"" % (m.USER, m.USER_PASSWORD),       # 2
        "close",                                                          # 3
        m.open_line(w, m.USER),                                           # 4
        "login -p \"%s\"" % m.USER_PASSWORD,                              # 5
        "sm4encrypt -i %s -o %s -k %s --key-hex" % (plain, cipher, key),  # 6
        "sm4decrypt -i %s -o %s -k %s --key-hex" % (cipher, back, key),   # 7
        "close",                                                          # 8
    ])
    for i in range(len(out)):
        m.expect(out, i, "", "step %d prints nothing" % i)
    with open(plain, "rb") as a, open(back, "rb") as b:
        check(a.read() == b.read(), "the SM4 round trip gives the plain text back")
    check(os.path.getsize(cipher) == 32, "29 bytes encrypt to two blocks")


def case_main_failures(w):
    """The main failures, one table: each row is a console line and what it
    prints in the state the rows before it left."""
    _, console = m.provisioned(w)
    rows = [
        ("login before open", "login -p x", "Invalid operation, use OPEN first\n"),
        ("open", m.open_line(w, m.ADMIN), ""),
        ("session already open", m.open_line(w, m.ADMIN),
         "Open session failed, current session already open\n"),
        ("command before login", "random -l 16", None),
        ("wrong password", "login -p \"Wr0ng#Passw0rd\"",
         "密码错误，剩余密码尝试次数: 4\n" + m.result_line(0x2006) + LOGIN_FAILED),
        ("right password after a wrong one", "login -p \"%s\"" % m.ADMIN_PASSWORD, ""),
        ("close", "close", ""),
        ("close again", "close", "Invalid operation, use OPEN and LOGIN first\n"),
    ]
    out = console.run([line for _, line, _ in rows])
    for i, (what, _, wanted) in enumerate(rows):
        if wanted is not None:
            m.expect(out, i, wanted, what)
    # A management call on a session that has not logged in: the daemon's 15.
    check(m.result_line(0xF) in out[3], "command before login: %r" % out[3])

    # The daemon not running: gRPC's "unavailable" and the command's own line.
    silent_port = e2e.free_port()
    out = console.run(["open -p %d -d %s --pin %s" % (silent_port, m.ADMIN, m.PIN)])
    check(out[0].startswith("error: 14 : "), "daemon not running: %r" % out[0])
    check(out[0].endswith("Failed to open session\n"), "daemon not running: %r" % out[0])


def case_admin_lock_ends(w):
    """Anyone can run the console against the daemon and spend the
    administrator's five tries with wrong passwords. The lock that starts
    then outlives a kill and a restart of the daemon, but ends by itself after
    its time (shortened for the test), and the right password then logs in."""
    lock_seconds = 40
    w.env["QELM_ADMIN_LOCK_SECONDS"] = str(lock_seconds)
    daemon, console = m.provisioned(w)
    wrong = "login -p \"Wr0ng#Passw0rd\""
    right = "login -p \"%s\"" % m.ADMIN_PASSWORD
    before_lock = time.time()
    out = console.run([m.open_line(w, m.ADMIN)] + [wrong] * 5 + [right, "close"])
    locked_by = time.time()
    for i in range(5):
        m.expect(out, 1 + i, "密码错误，剩余密码尝试次数: %d\n" % (4 - i) + m.result_line(0x2006)
                 + LOGIN_FAILED, "wrong password %d" % (i + 1))
    m.expect(out, 6, "密码错误，用户已锁定\n" + m.result_line(0x2002) + LOGIN_FAILED,
             "right password while locked")

    # Killed mid-lock and started again: the lock is on the key.
    daemon.stop()
    restarted = w.start(m.DAEMON_KEY, extra=("-t", "3600"), name="restarted")
    # (The periodic self-test waits while the administrator is locked.)
    restarted.wait_for(re.escape("启动rpc服务, 监听端口"), timeout=90)
    out = console.run(m.admin_session(w) + ["close"])
    if time.time() - before_lock < lock_seconds:
        m.expect(out, 1, "密码错误，用户已锁定\n" + m.result_line(0x2002) + LOGIN_FAILED,
                 "right password after the restart, within the lock time")
    else:
        print("note: the restart took longer than the lock time; the lock after it is not checked")

    # After the lock time (counted from the lock, not from the restart).
    time.sleep(max(0.0, locked_by + lock_seconds + 1 - time.time()))
    out = console.run(m.admin_session(w) + ["close"])
    m.expect(out, 1, "", "right password after the lock time")


def case_session_not_logged_in_ends(w):
    """A console that opened the only session and waits frees it once the
    session can no longer log in: another console opens and logs in, and the
    waiting one is told to open a new session."""
    _, console = m.provisioned(w)
    waiting = subprocess.Popen([m.CLIENT], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, env=dict(w.env, HOME=w.dir), cwd=w.dir)
    try:
        def openings():
            return sum("open session success" in text for text in w.audit_messages())
        earlier = openings()
        waiting.stdin.write((m.open_line(w, m.USER) + "\n@0\n").encode())
        waiting.stdin.flush()
        deadline = time.time() + 20
        while openings() == earlier and time.time() < deadline:
            time.sleep(0.05)
        check(openings() > earlier, "the waiting console opened no session")
        opened = time.time()
        out = console.run([m.open_line(w, m.ADMIN)])
        check(m.result_line(0x100F) in out[0], "the only slot is taken: %r" % out[0])
        time.sleep(max(0.0, opened + 33 - time.time()))
        out = console.run(m.admin_session(w) + ["close"])
        m.expect(out, 0, "", "open after the waiting session's login window")
        m.expect(out, 1, "", "login in the new session")
        waiting.stdin.write(("login -p \"%s\"\n@1\nquit\n" % m.USER_PASSWORD).encode())
        waiting.stdin.close()
        text = waiting.stdout.read().decode("utf-8", "replace")
        waiting.wait(60)
    finally:
        if waiting.poll() is None:
            waiting.kill()
            waiting.wait()
    late = re.split(r"Command '@\d+' not found\.\n", text)[1]
    check("close it and open a new one" in late, "the late login's advice: %r" % late)


if __name__ == "__main__":
    sys.exit(e2e.run_case(globals(), __doc__))
