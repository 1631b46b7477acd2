#!/usr/bin/env python3
"""The daemon's records along a new user's first road, end to end: the real
qelm-client drives the real qelm-daemon (client keys, provisioning, the
administrator's and the user's logins, one call of each cryptographic kind, a
refused login, close), and the daemon's audit trail, category and text of each
record, is compared with first_road.records, written from the module's design.
Exit 0 pass, 1 fail, 77 skip.
Usage: records_e2e.py CASE
"""
import os
import re
import sys

import daemon_e2e as e2e
import manage_e2e as m
from daemon_e2e import check

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "first_road.records")
GUEST = "GUESTKEY00000001"  # a client key without an account
SELF_TEST_DONE = "The self-test was successful and will wait 3600 seconds"

CONVERSION = re.compile(r"%%|%[-0-9.]*(?:ll|l)?[dusxf]")


def text_pattern(text):
    """The text as a regular expression: each printf conversion matches a value."""
    parts = []
    at = 0
    for conv in CONVERSION.finditer(text):
        parts.append(re.escape(text[at:conv.start()]))
        c = conv.group(0)
        if c == "%%":
            parts.append("%")
        elif c.endswith(("d", "u")):
            parts.append(r"-?\d+")
        elif c.endswith("x"):
            parts.append(r"[ 0-9a-f]+")
        elif c.endswith("f"):
            parts.append(r"[-+0-9.einfa]+")
        else:
            parts.append(r".*")
        at = conv.end()
    parts.append(re.escape(text[at:]))
    return re.compile("".join(parts))


class Entry:
    def __init__(self, number, line, optional):
        self.number = number
        self.line = line
        self.optional = optional
        category, _, text = line.partition(" ")
        self.category = category
        self.pattern = text_pattern(text)

    def matches(self, record):
        return record[0] == self.category and self.pattern.fullmatch(record[1]) is not None

    def __str__(self):
        return "%s:%d: %s" % (os.path.basename(GOLDEN), self.number, self.line)


def read_golden():
    """The road's entries in order, the background thread's entries, and the
    bounds of the latter: after which road entry it may start, before which it
    must have ended."""
    road, background = [], []
    after = before = None
    target = road
    with open(GOLDEN, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            if line.startswith("== "):
                target = road
            elif line.startswith("~~ "):
                target = background
            elif line.startswith("@after "):
                after = line[len("@after "):]
            elif line.startswith("@before "):
                before = line[len("@before "):]
            elif line.startswith("- "):
                continue  # asked for by the design only: a known deviation
            elif line.startswith("? "):
                target.append(Entry(number, line[2:], True))
            elif line.startswith("+ "):
                target.append(Entry(number, line[2:], False))
            else:
                target.append(Entry(number, line, False))

    def index_of(text):
        found = [i for i, e in enumerate(road) if e.line == text]
        check(len(found) == 1, "bound %r names no single road entry" % text)
        return found[0]

    return road, background, index_of(after) if after else -1, index_of(before) if before else len(road)


def audit_records(path):
    """(category, message) of every record of the audit trail, in order."""
    records = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            found = re.search(r" msg='(.*) exe=", line)
            if found is None:
                continue
            head = re.match(r"\[([A-Z]+)\]:(.*)$", found.group(1))
            check(head is not None, "not a daemon record: %r" % found.group(1))
            positioned = re.match(r" \S+:\d+: (.*)$", head.group(2))
            records.append((head.group(1), positioned.group(1) if positioned else head.group(2)))
    return records


def compare(records, road, background, after, before):
    """None when the records are the road's entries with the background
    thread's entries falling somewhere between them, else what went wrong."""
    def closure(states):
        todo = list(states)
        seen = set(states)
        while todo:
            i, j = todo.pop()
            nexts = []
            if i < len(road) and road[i].optional and (i != before or j == len(background)):
                nexts.append((i + 1, j))
            if j < len(background) and background[j].optional and i > after:
                nexts.append((i, j + 1))
            for s in nexts:
                if s not in seen:
                    seen.add(s)
                    todo.append(s)
        return seen

    states = closure({(0, 0)})
    for k, record in enumerate(records):
        following = set()
        for i, j in states:
            if i < len(road) and road[i].matches(record) and (i != before or j == len(background)):
                following.add((i + 1, j))
            if j < len(background) and background[j].matches(record) and i > after:
                following.add((i, j + 1))
        if not following:
            wanted = sorted({str(road[i]) for i, _ in states if i < len(road)} |
                            {"(background) " + str(background[j]) for _, j in states
                             if j < len(background)})
            shown = ["  %s %s" % r for r in records[max(0, k - 6):k]]
            return ("record %d is not the expected one:\n  %s %s\nafter:\n%s\n"
                    "expected one of:\n  %s" % (k + 1, record[0], record[1], "\n".join(shown),
                                                "\n  ".join(wanted)))
        states = closure(following)
    if (len(road), len(background)) in states:
        return None
    i, j = max(states)
    missing = [str(e) for e in road[i:] if not e.optional] + \
              ["(background) " + str(e) for e in background[j:] if not e.optional]
    return "records missing at the end:\n  " + "\n  ".join(missing[:20])


def secrets_shown(text, secrets):
    """The names of the secrets that text holds, as they were typed or hex
    encoded (the audit trail encodes a value with unusual characters so), in
    either case. A secret of digits only counts where no digit borders it."""
    found = []
    for name, secret in secrets:
        raw = secret.encode()
        for form in (raw, raw.hex().encode()):
            edge = rb"(?<![0-9])%s(?![0-9])" if form.isdigit() else rb"%s"
            if re.search(edge % re.escape(form), text, re.IGNORECASE):
                found.append(name)
                break
    return found


def check_no_secret_kept(w, daemon, init_password, secrets):
    """The daemon's output and its audit file show none of the secrets used:
    the one exception is the start-up line that gives the initialisation
    password to whoever started the daemon."""
    output = daemon.output().encode()
    startup = (e2e.NOT_INITIALIZED + init_password).encode()
    check(output.count(startup) == 1, "the initialisation password's start-up line")
    output = output.replace(startup, b"")
    with open(w.audit, "rb") as f:
        audit = f.read()
    everything = secrets + [("initialisation password", init_password)]
    for where, text in (("the daemon's output", output), ("the audit file", audit)):
        shown = secrets_shown(text, everything)
        check(not shown, "%s shows %s" % (where, ", ".join(shown)))


def case_first_road(w):
    road, background, after, before = read_golden()
    console = m.Console(w)
    if not os.access(m.CLIENT, os.X_OK) or not os.path.isdir(m.CERT_DIR):
        print("skipped: the client or the installed certificates are missing")
        return e2e.SKIP
    w.env["QELM_CERT_DIR"] = m.CERT_DIR
    for serial in (m.DAEMON_KEY, m.ADMIN, m.USER, GUEST):
        w.token("create", serial)
    # A long interval: the background thread runs its power-up test once.
    daemon = w.start(m.DAEMON_KEY, extra=("-t", "3600"))
    daemon.wait_for(re.escape(e2e.NOT_INITIALIZED) + r".{16}\n")
    init_password = re.search(re.escape(e2e.NOT_INITIALIZED) + r"(.{16})\n",
                              daemon.output()).group(1)
    out = console.run(["client init -d %s -k %s -p %s" % (serial, m.AUTH_CODE, m.PIN)
                       for serial in (m.ADMIN, m.USER, GUEST)] + [
        m.open_line(w, m.ADMIN),
        "login -i -p \"%s\"" % init_password,
        "init -i 0 -p \"%s\" -n \"%s\" -d %s" % (init_password, m.ADMIN_PASSWORD, m.AUTH_CODE),
        "close",
    ])
    check(out[5] == "Initialization was successful.\n", "provisioning: %r" % out)
    # The module refuses calls while the background self-test runs: let it end.
    daemon.wait_for(re.escape(SELF_TEST_DONE), timeout=90)

    plain = os.path.join(w.dir, "plain.txt")
    with open(plain, "wb") as f:
        f.write(b"the first road of a new user\n")
    blocks = os.path.join(w.dir, "blocks.bin")
    with open(blocks, "wb") as f:
        f.write(b"0123456789abcdef" * 2)

    def file(name):
        return os.path.join(w.dir, name)

    key = "0123456789abcdeffedcba9876543210"
    steps = m.admin_session(w) + [
        "usermgr add -u %s -p \"%s\"" % (m.USER, m.USER_PASSWORD),
        "close",
        m.open_line(w, m.USER),
        "login -p \"%s\"" % m.USER_PASSWORD,
        "random -l 16",
        "sm2signkey export -p %s" % file("sign.pem"),
        "sm2sign -i %s -s %s" % (plain, file("plain.sig")),
        "sm2verify -i %s -s %s" % (plain, file("plain.sig")),
        "sm2encrypt -i %s -o %s" % (plain, file("plain.sm2")),
        "sm2decrypt -i %s -o %s" % (file("plain.sm2"), file("back.txt")),
        "sm3digest -i %s -o %s" % (plain, file("plain.sm3")),
        "sm4mac -i %s -o %s -k %s --key-hex --iv 00112233445566778899aabbccddeeff --iv-hex"
        % (blocks, file("blocks.mac"), key),
        "sm4encrypt -i %s -o %s -k %s --key-hex" % (plain, file("plain.sm4"), key),
        "sm4decrypt -i %s -o %s -k %s --key-hex" % (file("plain.sm4"), file("back4.txt"), key),
        "close",
        m.open_line(w, GUEST),
        "login -p \"%s\"" % m.USER_PASSWORD,
        "close",
    ]
    out = console.run(steps)
    refused = len(steps) - 2
    for i, text in enumerate(out):
        if i == refused:
            check(m.result_line(0x200A) in text, "the refused login: %r" % text)
        elif text not in ("", "Signature Verification OK.\n", "sm4mac success\n") and \
                not re.fullmatch(r"[0-9A-F]{32}\n", text):
            raise e2e.Failure("step %r printed %r" % (steps[i], text))
    with open(plain, "rb") as a, open(file("back.txt"), "rb") as b, \
            open(file("back4.txt"), "rb") as c:
        original = a.read()
        check(b.read() == original and c.read() == original, "the round trips give the text back")

    records = audit_records(w.audit)
    problem = compare(records, road, background, after, before)
    # QELM_RECORDS_DUMP names a file that gets every record of a failed run.
    if problem is not None and os.environ.get("QELM_RECORDS_DUMP"):
        with open(os.environ["QELM_RECORDS_DUMP"], "w") as dump:
            dump.write("".join("%s %s\n" % r for r in records))
    check(problem is None, problem or "")
    check_no_secret_kept(w, daemon, init_password, [
        ("administrator's password", m.ADMIN_PASSWORD), ("user's password", m.USER_PASSWORD),
        ("PIN", m.PIN), ("device code", m.AUTH_CODE), ("SM4 key", key),
        ("plain text", "the first road of a new user")])



def case_caller_text(w):
    """A user's refused password change for an account named with a field of
    its own: the record comes back to the administrator's auditlog, with the
    name in hex and the daemon's own exe field the only one."""
    m.provisioned(w)
    console = m.Console(w)
    console.run(m.admin_session(w) +
                ["usermgr add -u %s -p \"%s\"" % (m.USER, m.USER_PASSWORD), "close"])
    hostile = "USERKEY000000002 exe=/x"
    out = console.run([
        m.open_line(w, m.USER), "login -p \"%s\"" % m.USER_PASSWORD,
        "passwd -u \"%s\" -o \"%s\" -n \"%s\"" % (hostile, m.USER_PASSWORD, m.NEW_PASSWORD),
        "close",
    ])
    m.expect(out, 2, m.result_line(0x2004) + "Failed to change the user password\n",
             "a user changes another account's password")
    intent = "Intent to use %s user to change hex:%s's password." % (
        m.USER, hostile.encode().hex().upper())
    out = console.run(m.admin_session(w) + ["auditlog", "auditlog -p 0", "close"])
    for index in (2, 3):
        check(intent in out[index], "auditlog lacks %r:\n%s" % (intent, out[index][-3000:]))
        check(hostile not in out[index], "the name stands as it came: %r" % out[index][-3000:])
    with open(w.audit, encoding="utf-8", errors="replace") as log:
        lines = [line for line in log if intent in line]
    check(len(lines) == 1 and lines[0].count(" exe=") == 1, "audit lines: %r" % lines)

if __name__ == "__main__":
    sys.exit(e2e.run_case(globals(), __doc__))
