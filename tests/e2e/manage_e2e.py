#!/usr/bin/env python3
"""The console's management commands end to end: the real qelm-client, driven
through its standard input, against the real qelm-daemon on simulated keys.

Each case provisions a fresh daemon key with an administrator's client key and
runs its command lines; a line that names no command ("@3") separates the
output of one step from the next. Exit 0 pass, 1 fail, 77 skip.
Usage: manage_e2e.py CASE
"""
import os
import re
import subprocess
import sys

import daemon_e2e as e2e
from daemon_e2e import ADMIN, NOT_INITIALIZED, check

CLIENT = os.environ.get("QELM_CLIENT", "")
CERT_DIR = os.environ.get("QELM_E2E_CERT_DIR", "")
DAEMON_KEY = "DAEMONKEY0000001"
USER = "USERKEY000000001"
PIN = "123456"
AUTH_CODE = "1234567812345678"
NEW_AUTH_CODE = "8765432187654321"
ADMIN_PASSWORD = "Qx7#mP2$vL9!"
USER_PASSWORD = "Ub4&kR8*wN3@"
NEW_PASSWORD = "Zk5^tY7(qM2)"


def result_line(code):
    return "返回值: 0x%08X\n" % code


class Console:
    """Runs steps in one qelm-client; each step is a command line and the lines
    typed at its prompts. Answers the output of every step."""

    def __init__(self, world):
        self.world = world

    def run(self, steps):
        script = []
        for i, step in enumerate(steps):
            command, typed = (step, []) if isinstance(step, str) else step
            script.append(command)
            script.extend(typed)
            script.append("@%d" % i)
        script.append("quit")
        env = dict(self.world.env, HOME=self.world.dir)
        proc = subprocess.run([CLIENT], input=("\n".join(script) + "\n").encode(),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              env=env, cwd=self.world.dir, timeout=120)
        out = proc.stdout.decode("utf-8", "replace")
        if os.environ.get("MANAGE_E2E_TRACE"):
            print(out)
        check(proc.returncode == 0, "client ended with %d:\n%s" % (proc.returncode, out))
        # Everything before the first step is the start-up command list.
        parts = re.split(r"Command '@\d+' not found\.\n", out)
        check(len(parts) == len(steps) + 1, "steps lost:\n" + out)
        first = parts[0]
        parts[0] = first[first.rfind("\tclient\n") + len("\tclient\n"):] if "\tclient\n" in first else first
        return parts[:len(steps)]


def open_line(world, key):
    return "open -p %d -d %s --pin %s" % (world.port, key, PIN)


def expect(outputs, index, wanted, what):
    check(outputs[index] == wanted, "%s: got %r, wanted %r" % (what, outputs[index], wanted))


def provisioned(w):
    """A daemon on a provisioned key; the administrator's and a user's client
    keys prepared with the client's own command."""
    if not os.access(CLIENT, os.X_OK) or not os.path.isdir(CERT_DIR):
        print("skipped: the client or the installed certificates are missing")
        sys.exit(e2e.SKIP)
    w.env["QELM_CERT_DIR"] = CERT_DIR
    for serial in (DAEMON_KEY, ADMIN, USER):
        w.token("create", serial)
    # A long self-test interval: a periodic run would put the module "In test"
    # under the state checks of the cases at moments of its own choosing.
    daemon = w.start(DAEMON_KEY, extra=("-t", "3600"))
    daemon.wait_for(re.escape(NOT_INITIALIZED) + r".{16}\n")
    init_password = re.search(re.escape(NOT_INITIALIZED) + r"(.{16})\n", daemon.output()).group(1)
    console = Console(w)
    out = console.run([
        "client init -d %s -k %s -p %s" % (ADMIN, AUTH_CODE, PIN),
        "client init -d %s -k %s -p %s" % (USER, AUTH_CODE, PIN),
        open_line(w, ADMIN),
        "login -i -p \"%s\"" % init_password,
        "init -i 0 -p \"%s\" -n \"%s\" -d %s" % (init_password, ADMIN_PASSWORD, AUTH_CODE),
        "close",
    ])
    check("Initialization was successful." in out[4], "provisioning: %r" % out)
    # The background thread's first run once the module is ready; the next
    # one is an hour away.
    daemon.wait_for(re.escape("The self-test was successful and will wait 3600 seconds"),
                    timeout=90)
    return daemon, console


def admin_session(w):
    return [open_line(w, ADMIN), "login -p \"%s\"" % ADMIN_PASSWORD]


def case_admin_commands(w):
    _, console = provisioned(w)
    steps = admin_session(w) + [
        "info",                                                   # 2
        "info --usbkey -m -l",                                    # 3
        "usermgr add -u %s -p \"%s\"" % (USER, USER_PASSWORD),     # 4
        ("usermgr add -u %s" % USER, [NEW_PASSWORD]),              # 5
        ("usermgr add", ["USERKEY000000002", "weak"]),             # 6
        "usermgr delete -u NOSUCHUSER000001",                     # 7
        "usermgr delete -u \"../bad\"",                           # 8
        "usermgr",                                                # 9
        "timeout -t 0",                                           # 10
        "timeout -t 28801",                                       # 11
        "timeout -t 28800",                                       # 12
        "autotest",                                               # 13
        ("passwd", ["Wr0ng#Passw0rd", NEW_PASSWORD]),             # 14
        "auditlog",                                               # 15
        "auditlog -p abc -s \"2000-01-01 00:00:00\"",              # 16
        "close",                                                  # 17
    ]
    out = console.run(steps)
    expect(out, 1, "", "login prints nothing")
    expect(out, 2, "Command option is required\n", "info without options")
    info = out[3]
    for line in ("产品名称: 科瓦恩服务器操作系统密码模块\n", "型号: CorvaneOS-Server-V6\n",
                 "版本号: V6\n", "修订号: 1.0\n", "SerialNumber: %s\n" % DAEMON_KEY,
                 "Module state: Working\n", "Device quantity: 3\n"):
        check(line in info, "info --usbkey -m -l lacks %r:\n%s" % (line, info))
    names = "(?:%s|%s|%s)" % (DAEMON_KEY, ADMIN, USER)
    check(re.search(r"MaxBufferSize: \d+\nModule state: Working\nDevice quantity: 3\n"
                    r"Device 0 %s\nDevice 1 %s\nDevice 2 %s\n$" % (names, names, names), info),
          "order of info sections:\n" + info)
    expect(out, 4, "", "usermgr add")
    expect(out, 5, "Enter new user password: \n" + result_line(0x2009) + "Failed to add user\n",
           "usermgr add of an existing user prompts only for the password")
    check(out[6].startswith("Enter new user name: Enter new user password: \n")
          and out[6].endswith("Failed to add user\n"), "usermgr add prompts: %r" % out[6])
    expect(out, 7, result_line(0x200A) + "Failed to delete user\n", "delete of an unknown user")
    # Any name is looked up: one no account has is no account, not a bad request.
    expect(out, 8, result_line(0x200A) + "Failed to delete user\n", "delete of a name with a path")
    check("A subcommand is required" in out[9] or "subcommand" in out[9].lower(),
          "usermgr without a subcommand: %r" % out[9])
    check("返回值" not in out[10] and out[10].startswith("--timeout: Value 0"),
          "timeout 0 refused by the parser: %r" % out[10])
    expect(out, 11, result_line(0x1001) + "Failed to change session timeout\n", "timeout 28801")
    expect(out, 12, "", "timeout 28800")
    expect(out, 13, "", "autotest")
    expect(out, 14, "Enter current user password: \nEnter new user password: \n" +
           result_line(1) + "Failed to change the user password\n", "passwd with a wrong password")
    check("login success" in out[15] and "Error occurred" not in out[15],
          "auditlog shows the daemon's records:\n" + out[15][-2000:])
    check("Error occurred" not in out[16], "auditlog -p abc: %r" % out[16][-500:])
    # Without a session: the session commands and auditlog say what is missing.
    out = console.run(["info -m", "usermgr delete -u X", "passwd -o a -n b", "devauth -o a -n b",
                       "timeout -t 5", "autotest", "auditlog"])
    for i in range(6):
        expect(out, i, "Invalid operation, use OPEN and LOGIN first\n", "no session, step %d" % i)
    expect(out, 6, "Invalid operation, use OPEN first\n", "auditlog without a session")


def case_user_rules(w):
    _, console = provisioned(w)
    console.run(admin_session(w) + ["usermgr add -u %s -p \"%s\"" % (USER, USER_PASSWORD), "close"])
    out = console.run([
        open_line(w, USER), "login -p \"%s\"" % USER_PASSWORD,
        "usermgr add -u USERKEY000000002 -p \"%s\"" % NEW_PASSWORD,   # 2
        "usermgr delete -u %s" % USER,                                # 3
        "usermgr unlock -u %s -n \"%s\"" % (USER, NEW_PASSWORD),      # 4
        "timeout -t 600",                                             # 5
        "auditlog",                                                   # 6
        "info -m -l",                                                 # 7
        "autotest",                                                   # 8
        "passwd -u %s -o \"%s\" -n \"%s\"" % (ADMIN, ADMIN_PASSWORD, NEW_PASSWORD),  # 9
        "passwd -o \"%s\" -n \"%s\"" % (USER_PASSWORD, NEW_PASSWORD),  # 10
        "close",
    ])
    expect(out, 1, "", "user login")
    wrong_role = result_line(11)
    expect(out, 2, wrong_role + "Failed to add user\n", "user adds a user")
    expect(out, 3, wrong_role + "Failed to delete user\n", "user deletes a user")
    expect(out, 4, wrong_role + "Failed to unlock user\n", "user unlocks a user")
    expect(out, 5, wrong_role + "Failed to change session timeout\n", "user changes the timeout")
    expect(out, 6, "Error occurred: return code = 0x0000000b\n", "user reads the audit log")
    check(out[7].startswith("Module state: Working\nDevice quantity: 3\n"), "user info: %r" % out[7])
    expect(out, 8, "", "user runs the self-test")
    expect(out, 9, result_line(0x2004) + "Failed to change the user password\n",
           "user changes the administrator's password")
    expect(out, 10, "", "user changes the own password")
    # The new password logs in, the old one no longer does.
    out = console.run([open_line(w, USER), "login -p \"%s\"" % USER_PASSWORD, "close",
                       open_line(w, USER), "login -p \"%s\"" % NEW_PASSWORD, "close"])
    check(out[1].endswith("Login failed, please close the session and try again.\n"),
          "old password: %r" % out[1])
    expect(out, 4, "", "new password logs in")


def case_unlock_and_devauth(w):
    daemon, console = provisioned(w)
    console.run(admin_session(w) + ["usermgr add -u %s -p \"%s\"" % (USER, USER_PASSWORD), "close"])
    wrong = []
    for _ in range(5):
        wrong += [open_line(w, USER), "login -p \"Wr0ng#Passw0rd\"", "close"]
    console.run(wrong)
    out = console.run([open_line(w, USER), "login -p \"%s\"" % USER_PASSWORD, "close"])
    check(result_line(0x2002) in out[1], "locked user: %r" % out[1])
    out = console.run(admin_session(w) + [
        ("usermgr unlock", [USER, NEW_PASSWORD]),                      # 2
        ("devauth", ["0000000000000000", NEW_AUTH_CODE]),               # 3
        "info -l",                                                     # 4
        "close",                                                       # 5
    ])
    expect(out, 2, "Enter user name to be unlocked: Enter unlocked user new password: \n", "unlock")
    check(out[3].startswith("Enter current device authority code: \n"
                            "Enter new device authority code: \n返回值: 0x0A")
          and out[3].endswith("Failed to change device authority code\n"),
          "devauth with a wrong code: %r" % out[3])
    # The daemon ended the session after the attempt.
    expect(out, 4, result_line(5) + "Failed to list usbkey devices\n", "session gone after devauth")
    out = console.run(admin_session(w) + [
        "devauth -o %s -n %s" % (AUTH_CODE, NEW_AUTH_CODE),           # 2
        "info -m",                                                    # 3
        "close",
        open_line(w, ADMIN), "login -p \"%s\"" % ADMIN_PASSWORD,
        "devauth -o %s -n %s" % (AUTH_CODE, AUTH_CODE),               # 7: the old code is gone
        "close",
    ])
    expect(out, 2, "", "devauth with the right code")
    expect(out, 3, "Module state: Working\n", "state after devauth")
    check(out[7].startswith("返回值: 0x0A"), "old code still accepted: %r" % out[7])
    # The unlocked user logs in with the new password.
    out = console.run([open_line(w, USER), "login -p \"%s\"" % NEW_PASSWORD, "close"])
    expect(out, 1, "", "unlocked user logs in")
    # Neither the codes nor the passwords reach the audit trail.
    messages = "\n".join(w.audit_messages())
    check("change device auth key successful." in messages, "devauth record missing")
    for secret in (NEW_AUTH_CODE, NEW_PASSWORD, USER_PASSWORD, ADMIN_PASSWORD):
        check(secret not in messages, "secret %r in the audit trail" % secret)
        check(secret not in daemon.output(), "secret %r on the daemon's console" % secret)


if __name__ == "__main__":
    sys.exit(e2e.run_case(globals(), __doc__))
