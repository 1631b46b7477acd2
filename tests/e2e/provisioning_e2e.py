#!/usr/bin/env python3
"""Provisioning judged by what the key holds, end to end: the real qelm-client,
driven through its standard input, against the real qelm-daemon on simulated
keys.

A provisioned module keeps its accounts, lists, CRLs and TLCP identity whatever
an administrator does to the trusted-CA slots, and a repeated or refused
Initialize call never wipes it; the module state follows the self-test; a key
pulled during provisioning leaves a module without a device; the TLCP identity
follows the key through RESET and INIT.
Exit 0 pass, 1 fail, 77 skip.
Usage: provisioning_e2e.py CASE
"""
import os
import re
import subprocess
import sys

import daemon_e2e as e2e
import manage_e2e as m
from daemon_e2e import ADMIN, NOT_INITIALIZED, check
from manage_e2e import expect, result_line

APPLICATION = "QELMWorkspace"
TLCP_FILES = ("qelm_tlcp_ca_cert", "qelm_tlcp_sign_cert", "qelm_tlcp_sign_key",
              "qelm_tlcp_enc_cert", "qelm_tlcp_enc_key")
SELF_TESTED = "The self-test was successful and will wait 3600 seconds"
RESET_PASSWORD = "Device was reset, the password used to initialize the module is: "
INIT_SUCCEEDED = "Initialization was successful.\n"
INIT_FAILED = "Failed to initilize the module, try again or CLOSE session\n"
WRONG_AUTH_CODE = "0000000000000000"
RANDOM_REJECTED = 0x0A000012  # the factory random-number test's rare chance rejection


def put_file(w, name, content, read_rights):
    """A file written into the daemon key's application with the token tool."""
    proc = subprocess.run([e2e.TOKEN_TOOL, "--root", w.root, "file", "put", m.DAEMON_KEY,
                           APPLICATION, name, "--read", str(read_rights), "--write", "1"],
                          input=content, capture_output=True, env=w.env)
    check(proc.returncode == 0, "file put %s: %r" % (name, proc.stderr))


def key_files(w):
    return [line.split(" ")[0] for line in
            w.token("file", "ls", m.DAEMON_KEY, APPLICATION).splitlines()]


def prepared(w):
    """A provisioned module holding what an administrator's work puts there: a
    user's account, a white-list entry, a CRL and a TLCP identity."""
    daemon, console = m.provisioned(w)
    crl = os.path.join(w.dir, "kept.crl")
    with open(crl, "wb") as f:
        f.write(bytes(range(256)) * 3)
    out = console.run(m.admin_session(w) + [
        "usermgr add -u %s -p \"%s\"" % (m.USER, m.USER_PASSWORD),
        "whitelist add kept.example",
        "crlmgr import -i %s" % crl,
        "close",
    ])
    for step in (1, 2, 3, 4):
        expect(out, step, "", "preparing the module, step %d" % step)
    # The identity's presence is what the module keeps track of; its content
    # plays no part here.
    for name in TLCP_FILES:
        put_file(w, name, ("identity part " + name).encode(), 1 if name.endswith("_key") else 255)
    return daemon, console


def expect_kept(w, console):
    """The administrator and the user log in; the lists, the CRL and the TLCP
    identity are all there."""
    out = console.run(m.admin_session(w) + [
        "whitelist list",                                                       # 2
        "crlmgr list",                                                          # 3
        "close",
        m.open_line(w, m.USER), "login -p \"%s\"" % m.USER_PASSWORD,            # 6
        "close",
    ])
    expect(out, 1, "", "the administrator's login")
    expect(out, 2, "kept.example\n", "the white list")
    check("C-CRL-kept.crl\n" in out[3], "the CRL list: %r" % out[3])
    expect(out, 6, "", "the user's login")
    files = key_files(w)
    for name in TLCP_FILES:
        check(name in files, "TLCP identity file %s gone: %s" % (name, files))


def restarted(w, daemon):
    """The daemon started again on the same key; its first self-test passed."""
    daemon.stop()
    again = w.start(m.DAEMON_KEY, extra=("-t", "3600"), name="restarted")
    again.wait_for("%s|%s" % (re.escape(SELF_TESTED), re.escape(NOT_INITIALIZED)), timeout=90)
    check(NOT_INITIALIZED not in again.output(),
          "the restarted module calls its key uninitialised:\n" + again.output())
    return again


def initialize_blank(w, console, password):
    """INIT of a blank key with the initialisation password; a chance rejection
    of the factory random-number test is given one more try, as an
    administrator would."""
    for attempt in range(2):
        out = console.run([m.open_line(w, ADMIN), "login -i -p \"%s\"" % password,
                           "init -i 0 -p \"%s\" -n \"%s\" -d %s"
                           % (password, m.ADMIN_PASSWORD, m.AUTH_CODE)])
        if attempt == 0 and result_line(RANDOM_REJECTED) in out[2]:
            continue
        expect(out, 2, INIT_SUCCEEDED, "INIT of the blank key")
        return
    raise e2e.Failure("unreachable")


def case_deleted_slot_kept_over_restart(w):
    daemon, console = prepared(w)
    out = console.run(m.admin_session(w) + ["trustca delete -t 2", "close"])
    expect(out, 2, "", "trustca delete")
    check("civil_root.pem" not in key_files(w), "slot 2 still filled")
    restarted(w, daemon)
    expect_kept(w, console)


def case_failed_slot_import_kept_over_restart(w):
    """A slot import keeps the old certificate until the new one is whole: a
    failed write leaves the slot as it was."""
    daemon, console = prepared(w)
    ca = os.path.join(m.CERT_DIR, "trusted-rootca", "DeviceROOT.cer")
    w.token("fault", m.DAEMON_KEY, "add", "SKF_WriteFile")
    out = console.run(m.admin_session(w) + ["trustca import -t 1 -c %s" % ca, "close"])
    w.token("fault", m.DAEMON_KEY, "clear")
    expect(out, 2, result_line(0x4004) + "Failed to import trusted ca cert\n", "failed import")
    # The old file, with no copy or write mark beside it.
    files = key_files(w)
    check("device_root.pem" in files and not [f for f in files if f[:1] in ("~", "+")],
          "slot 1 not as it was: %s" % files)
    restarted(w, daemon)
    expect_kept(w, console)


def case_init_on_working_key_with_empty_slot(w):
    daemon, console = prepared(w)
    out = console.run(m.admin_session(w) + [
        "trustca delete -t 0",
        "init -i 0 -p \"%s\" -n \"%s\" -d %s" % (m.ADMIN_PASSWORD, m.NEW_PASSWORD, WRONG_AUTH_CODE),
    ])
    expect(out, 2, "", "trustca delete")
    expect(out, 3, INIT_SUCCEEDED, "INIT of a provisioned key")
    text = daemon.output()
    check("skip the initialization." in text and "Removing the unfinished" not in text,
          "INIT did not skip:\n" + text[-3000:])
    check(text.count(NOT_INITIALIZED) == 1, "a new initialisation password:\n" + text[-3000:])
    expect_kept(w, console)


def case_refused_reset_with_empty_slot(w):
    """The refused call changed nothing on the key: a self-test run decides the
    state, and the module works as before."""
    daemon, console = prepared(w)
    before = len(daemon.output())
    out = console.run(m.admin_session(w) + [
        "trustca delete -t 1",
        "init -i 1 -p \"%s\" -d %s" % (m.ADMIN_PASSWORD, WRONG_AUTH_CODE),
    ])
    expect(out, 2, "", "trustca delete")
    check(out[3].startswith("返回值: 0x0A") and out[3].endswith(INIT_FAILED),
          "RESET with a wrong device code: %r" % out[3])
    text = daemon.output()
    check(text.count(NOT_INITIALIZED) == 1 and RESET_PASSWORD not in text,
          "a new initialisation password:\n" + text[-3000:])
    check("self-test OK." in text[before:] or "randomNumCheck failed." in text[before:],
          "no self-test run after the refused call:\n" + text[before:])
    if "randomNumCheck failed." in text[before:]:
        # The random-number item rejects a sound generator now and then; the
        # module then stays failed until its next periodic run, an hour away
        # here. A restart runs the power-up test, which is repeated until it passes.
        restarted(w, daemon)
    expect_kept(w, console)


def case_init_after_failed_self_test(w):
    """An administrator's session opened before the self-test failed sends INIT:
    the key is provisioned, so nothing changes, and the module stays failed
    while the failing item does."""
    daemon, console = prepared(w)
    # The key's MAC answers wrong from now on: the SM4 item fails.
    w.token("fault", m.DAEMON_KEY, "add", "SKF_MacFinal", "--corrupt")
    out = console.run(m.admin_session(w) + [
        "autotest",
        "init -i 0 -p \"%s\" -n \"%s\" -d %s" % (m.ADMIN_PASSWORD, m.NEW_PASSWORD, WRONG_AUTH_CODE),
    ])
    expect(out, 1, "", "the administrator's login")
    expect(out, 2, result_line(0x3003) + "Failed to do the module Auto test process\n", "autotest")
    expect(out, 3, INIT_SUCCEEDED, "INIT of a provisioned key")
    check("skip the initialization." in daemon.output(), "INIT did not skip")
    out = console.run([m.open_line(w, m.USER), "login -p \"%s\"" % m.USER_PASSWORD, "close"])
    check(result_line(6) in out[1], "a user logs in while the self-test fails: %r" % out[1])


def preload_setting(shim):
    """LD_PRELOAD with the shim; a sanitizer runtime that the daemon links must
    come first."""
    libraries = [shim]
    linked = subprocess.run(["ldd", e2e.DAEMON], capture_output=True, text=True).stdout
    runtime = re.search(r"libasan\.so\S* => (\S+)", linked)
    if runtime:
        libraries.insert(0, runtime.group(1))
    return " ".join(libraries)


def case_key_pulled_during_init(w):
    """The key is pulled right after the factory self-test's first SM2 call:
    the INIT answers that the device is gone, no new initialisation password
    appears, and the key, inserted again, holds the finished provisioning."""
    shim = os.environ.get("QELM_PULL_SHIM", "")
    if not (os.path.isfile(shim) and os.access(m.CLIENT, os.X_OK) and os.path.isdir(m.CERT_DIR)):
        print("skipped: the pull shim, the client or the installed certificates are missing")
        sys.exit(e2e.SKIP)
    w.env["QELM_CERT_DIR"] = m.CERT_DIR
    for serial in (m.DAEMON_KEY, ADMIN):
        w.token("create", serial)
    plain_env = dict(w.env)
    w.env["LD_PRELOAD"] = preload_setting(shim)
    w.env["QELM_PULL_COMMAND"] = "env -u LD_PRELOAD '%s' --root '%s' pull %s" % (
        e2e.TOKEN_TOOL, w.root, m.DAEMON_KEY)
    daemon = w.start(m.DAEMON_KEY, extra=("-t", "3600"))
    w.env = plain_env
    daemon.wait_for(re.escape(NOT_INITIALIZED) + r".{16}\n")
    password = re.search(re.escape(NOT_INITIALIZED) + r"(.{16})\n", daemon.output()).group(1)
    console = m.Console(w)
    out = console.run([
        "client init -d %s -k %s -p %s" % (ADMIN, m.AUTH_CODE, m.PIN),
        m.open_line(w, ADMIN), "login -i -p \"%s\"" % password,
        "init -i 0 -p \"%s\" -n \"%s\" -d %s" % (password, m.ADMIN_PASSWORD, m.AUTH_CODE),
    ])
    daemon.wait_for(r"dev: %s, event: pull" % m.DAEMON_KEY)
    check("Failed to run self-test." in daemon.output(), "the pull missed the factory self-test")
    expect(out, 3, result_line(0x100A) + INIT_FAILED, "INIT whose key was pulled")
    check(daemon.output().count(NOT_INITIALIZED) == 1,
          "a new initialisation password without a key:\n" + daemon.output()[-3000:])

    w.token("insert", m.DAEMON_KEY)
    daemon.wait_for(re.escape(SELF_TESTED), timeout=90)
    check(daemon.output().count(NOT_INITIALIZED) == 1, "the inserted key is taken for blank")
    out = console.run(m.admin_session(w) + ["close"])
    expect(out, 1, "", "the administrator's password of the finished provisioning")


def case_tlcp_identity_follows_reset(w):
    """A module whose key held a TLCP identity is reset and provisioned anew: the
    new key has none, and a TLCP connection is refused for that (5), not tried."""
    daemon, console = prepared(w)
    # The module looks at the identity files when it opens the key.
    daemon = restarted(w, daemon)
    out = console.run(m.admin_session(w) + [
        "init -i 1 -p \"%s\" -d %s" % (m.ADMIN_PASSWORD, m.AUTH_CODE)])
    expect(out, 2, INIT_SUCCEEDED, "RESET")
    password = re.findall(re.escape(RESET_PASSWORD) + r"(.{16})\n", daemon.output())[-1]
    initialize_blank(w, console, password)
    out = console.run(m.admin_session(w) + [
        "usermgr add -u %s -p \"%s\"" % (m.USER, m.USER_PASSWORD),
        "close",
        m.open_line(w, m.USER), "login -p \"%s\"" % m.USER_PASSWORD,
        "tlcp create -H 127.0.0.1 -P %d" % e2e.free_port(),                    # 6
        "close",
    ])
    expect(out, 2, "", "usermgr add")
    expect(out, 5, "", "the user's login")
    expect(out, 6, result_line(5) + "Failed to create TLCP session\n", "tlcp create")


if __name__ == "__main__":
    sys.exit(e2e.run_case(globals(), __doc__))
