#!/usr/bin/env python3
"""A new user's first road and its main failures, end to end: the real
qelm-client, driven through its standard input, against the real qelm-daemon on
simulated keys. Exit 0 pass, 1 fail, 77 skip.
Usage: session_e2e.py CASE
"""
import os
import sys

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


if __name__ == "__main__":
    sys.exit(e2e.run_case(globals(), __doc__))
