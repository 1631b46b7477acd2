#!/usr/bin/env python3
"""The console's certificate commands end to end: the real qelm-client, driven
through its standard input, against the real qelm-daemon on simulated keys,
with the test hierarchy of the certificate-store tests.
Exit 0 pass, 1 fail, 77 skip.
Usage: cert_e2e.py CASE
"""
import os
import sys

import daemon_e2e as e2e
import manage_e2e as m
from daemon_e2e import check
from manage_e2e import expect, result_line

PKI = os.environ.get("QELM_E2E_PKI", "")


def pki(name):
    return os.path.join(PKI, name)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def prepared(w):
    if not os.path.isfile(pki("leaf.pem")):
        print("skipped: the test hierarchy is missing")
        sys.exit(e2e.SKIP)
    daemon, console = m.provisioned(w)
    console.run(m.admin_session(w) +
                ["usermgr add -u %s -p \"%s\"" % (m.USER, m.USER_PASSWORD), "close"])
    global DAEMON_OUT
    DAEMON_OUT = daemon.output
    return console


def case_admin_commands(w):
    console = prepared(w)
    exported_ca = os.path.join(w.dir, "ca-out.pem")
    exported_crl = os.path.join(w.dir, "C-CRL-inter.crl")
    out = console.run(m.admin_session(w) + [
        "trustca import -t 0 -c %s" % pki("root.pem"),                          # 2
        "trustca export -t 0 -o %s" % exported_ca,                              # 3
        "trustca export -t 3 -o %s" % exported_ca,                              # 4
        "crlmgr import -i %s" % pki("inter.crl"),                               # 5
        "crlmgr list",                                                          # 6
        "crlmgr export -o %s" % exported_crl,                                   # 7
        "crlmgr info -f C-CRL-inter.crl",                                       # 8
        "verifycert -c %s --middle %s" % (pki("leaf.pem"), pki("inter.pem")),          # 9
        "verifycert -c %s --middle %s" % (pki("leaf-revoked.pem"), pki("inter.pem")),  # 10
        "verifycert -c %s --middle %s" % (pki("leaf-expired.pem"), pki("inter.pem")),  # 12
        "whitelist add someone.example",                                        # 12
        "whitelist list",                                                       # 13
        "verifycert -c %s --middle %s" % (pki("leaf.pem"), pki("inter.pem")),          # 14
        "whitelist delete --cn someone.example",                                # 15
        "crlmgr delete -f inter.crl",                                           # 16
        "crlmgr delete -f inter.crl",                                           # 17
        "crlmgr export -o %s" % os.path.join(w.dir, "missing", "C-CRL-x"),      # 18
        "trustca delete -t 0",                                                  # 19
        "trustca delete -t 0",                                                  # 20
        "close",
    ])
    expect(out, 2, "", "trustca import")
    expect(out, 3, "", "trustca export")
    check(read(exported_ca) == read(pki("root.pem")), "exported CA differs")
    expect(out, 4, "Invalid trusted cert type\n", "trustca slot 3")
    expect(out, 5, "", "crlmgr import")
    check("C-CRL-inter.crl\n" in out[6], "crl list: %r" % out[6])
    expect(out, 7, "", "crlmgr export")
    check(read(exported_crl) == read(pki("inter.crl")), "exported CRL differs")
    check("Store Test Inter" in out[8], "crl info: %r" % out[8][:300])
    expect(out, 9, "Certificate validation passed\n", "valid chain")
    expect(out, 10, "Certificate has revoked\n" + result_line(0x4011), "revoked leaf")
    expect(out, 11, "Certificate has expired\n" + result_line(0x4010), "expired leaf")
    expect(out, 12, "", "whitelist add")
    expect(out, 13, "someone.example\n", "whitelist list")
    expect(out, 14, "Certificate validation failed\n" + result_line(0x400E), "leaf off the list")
    expect(out, 15, "", "whitelist delete")
    expect(out, 16, "", "crlmgr delete")
    check(out[17].startswith("返回值: 0x") and out[17].endswith("Failed to delete CRL\n"),
          "second crlmgr delete: %r" % out[17])
    check(out[18].endswith("Failed to export CRL [0xFFFFFFFF]\n"), "export to a missing dir: %r" % out[18])
    expect(out, 19, "", "trustca delete")
    check(out[20].startswith("返回值: 0x") and out[20].endswith("Failed to delete trusted ca cert\n"),
          "second trustca delete: %r" % out[20])


def case_names_as_given(w):
    """CRL and account names with blanks and signs, as the module allows them, go from
    the console to the key and back; what cannot be a file name is refused."""
    console = prepared(w)
    named = os.path.join(w.dir, "ca (1).crl")
    too_long = os.path.join(w.dir, "c" * 25 + ".crl")
    for path in (named, too_long):
        with open(path, "wb") as f:
            f.write(read(pki("inter.crl")))
    out = console.run(m.admin_session(w) + [
        "crlmgr import -i \"%s\"" % named,                                     # 2
        "crlmgr list",                                                          # 3
        "crlmgr info -f \"C-CRL-ca (1).crl\"",                                 # 4
        "crlmgr delete -f \"ca (1).crl\"",                                     # 5
        "crlmgr list",                                                          # 6
        "crlmgr import -i %s" % too_long,                                       # 7
        "usermgr add -u \"ops team\" -p \"%s\"" % m.USER_PASSWORD,             # 8
        "usermgr delete -u \"ops team\"",                                      # 9
        "usermgr add -u \"ops:team\" -p \"%s\"" % m.USER_PASSWORD,             # 10
        "close",
    ])
    expect(out, 2, "", "crlmgr import of a name with a blank")
    expect(out, 3, "C-CRL-ca (1).crl\n\n", "crlmgr list")
    check("Store Test Inter" in out[4], "crl info: %r" % out[4][:300])
    expect(out, 5, "", "crlmgr delete of a name with a blank")
    expect(out, 6, "\n", "crlmgr list after the delete")
    check(out[7].endswith(result_line(0x4018) + "Failed to import CRL\n"), "29 bytes: %r" % out[7])
    expect(out, 8, "", "usermgr add of a name with a blank")
    expect(out, 9, "", "usermgr delete of a name with a blank")
    expect(out, 10, result_line(0x1001) + "Failed to add user\n", "usermgr add of a name with ':'")


def case_refusal_stops_script(w):
    console = prepared(w)
    script = os.path.join(w.dir, "user.script")
    with open(script, "w") as f:
        f.write("crlmgr import -i %s\nwhitelist list\n" % pki("inter.crl"))
    admin_script = os.path.join(w.dir, "admin.script")
    with open(admin_script, "w") as f:
        f.write("trustca import -t 0 -c %s\nwhitelist list\n" % pki("leaf.pem"))
    out = console.run([
        m.open_line(w, m.USER), "login -p \"%s\"" % m.USER_PASSWORD,
        "run %s" % script,                                                      # 2
        "trustca delete -t 0",                                                  # 3
        "whitelist add someone.example",                                        # 4
        "crlmgr list",                                                          # 5
        "close",
        m.open_line(w, m.ADMIN), "login -p \"%s\"" % m.ADMIN_PASSWORD,
        "run %s" % admin_script,                                                # 9
        "close",
        m.open_line(w, m.USER),
        "verifycert -c %s --middle %s" % (pki("leaf.pem"), pki("inter.pem")),  # 12
        "close",
        "verifycert -c %s" % pki("leaf.pem"),                                   # 14
    ])
    wrong_role = result_line(11)
    check(out[2].endswith(wrong_role + "Failed to import CRL\n") and "whitelist" not in out[2],
          "a refused import must stop the script: %r %r\n%s" % (out[1], out[2], DAEMON_OUT()[-3000:]))
    expect(out, 3, wrong_role + "Failed to delete trusted ca cert\n", "user deletes a CA")
    expect(out, 4, wrong_role + "Failed to add item into white list\n",
           "user adds to the white list")
    expect(out, 5, "\n", "user lists the CRLs")
    check("Failed to import trusted ca cert\n" in out[9] and "[1] whitelist" not in out[9],
          "a refused CA import must stop the script: %r" % out[9])
    # Chain verification needs an open session but no login; the provisioned
    # roots do not issue the test hierarchy.
    check(out[12].startswith("Certificate validation failed\n"), "verify before login: %r" % out[12])
    expect(out, 14, "Invalid operation, use OPEN first\n", "verify without a session")


def der_of(pem_path, der_path):
    """The DER form of a PEM certificate file."""
    import base64
    text = read(pem_path).decode()
    body = text.split("-----BEGIN CERTIFICATE-----")[1].split("-----END CERTIFICATE-----")[0]
    with open(der_path, "wb") as f:
        f.write(base64.b64decode("".join(body.split())))
    return der_path


def script_of(w, name, line):
    """A script file of one command line given as bytes (names that are not
    UTF-8 cannot be typed through the text helpers)."""
    path = os.path.join(w.dir, name)
    with open(path, "wb") as f:
        f.write(line + b"\n")
    return path


def case_files_and_subcommands(w):
    """A DER certificate given where the schema carries text, and names that
    are not UTF-8 text: refused on the client with a clear line, nothing sent;
    PEM files still work. Of several subcommands the first one given runs,
    with its own options."""
    console = prepared(w)
    leaf = der_of(pki("leaf.pem"), os.path.join(w.dir, "leaf.der"))
    inter = der_of(pki("inter.pem"), os.path.join(w.dir, "inter.der"))
    root = der_of(pki("root.pem"), os.path.join(w.dir, "root.der"))
    exported = os.path.join(w.dir, "exported.pem")
    not_utf8_crl = os.path.join(w.dir.encode(), b"\xff\xfe.crl")
    with open(not_utf8_crl, "wb") as f:
        f.write(read(pki("inter.crl")))
    not_text = "Certificate file is not PEM text: %s\n"
    out = console.run(m.admin_session(w) + [
        "verifycert -c %s" % leaf,                                              # 2
        "verifycert -c %s --middle %s" % (pki("leaf.pem"), inter),              # 3
        "trustca import -t 0 -c %s" % root,                                     # 4
        "trustca import -t 0 -c %s" % pki("root.pem"),                          # 5
        "verifycert -c %s --middle %s" % (pki("leaf.pem"), pki("inter.pem")),  # 6
        "whitelist add gamma.example delete --cn delta.example",               # 7
        "whitelist list add second.example",                                    # 8
        "trustca export -t 0 -o %s delete -t 1" % exported,                     # 9
        "crlmgr import -i %s" % pki("inter.crl"),                               # 10
        "crlmgr delete -f inter.crl info -f other.crl",                         # 11
        "crlmgr list",                                                          # 12
        "run %s" % script_of(w, "crl.script", b"crlmgr import -i " + not_utf8_crl),  # 13
        "run %s" % script_of(w, "del.script", b"crlmgr delete -f \xff.crl"),   # 14
        "run %s" % script_of(w, "info.script", b"crlmgr info -f \xff.crl"),    # 15
        "run %s" % script_of(w, "list.script", b"whitelist add \xff.example"), # 16
        "close",
    ])
    expect(out, 2, not_text % leaf, "DER certificate to verify")
    expect(out, 3, not_text % inter + "Failed to read middle certs file\n", "DER intermediate")
    expect(out, 4, not_text % root + "Failed to import trusted ca cert\n", "DER CA to import")
    expect(out, 5, "", "PEM CA to import")
    expect(out, 6, "Certificate validation passed\n", "PEM chain")
    expect(out, 7, "", "add with its own name, then a delete that does not run")
    expect(out, 8, "gamma.example\n", "list, then an add that does not run")
    expect(out, 9, "", "export of its own slot, then a delete that does not run")
    check(read(exported) == read(pki("root.pem")), "the exported CA is the root")
    expect(out, 10, "", "crlmgr import")
    expect(out, 11, "", "delete of its own name, then an info that does not run")
    expect(out, 12, "\n", "the CRL is gone")
    not_utf8 = "%s is not UTF-8 text\n"
    check(out[13].endswith(not_utf8 % "The CRL file name" + "Failed to import CRL\n"),
          "import of a name that is not UTF-8: %r" % out[13])
    check(out[14].endswith(not_utf8 % "The CRL file name" + "Failed to delete CRL\n"),
          "delete of a name that is not UTF-8: %r" % out[14])
    check(not_utf8 % "The CRL file name" in out[15],
          "info of a name that is not UTF-8: %r" % out[15])
    check(out[16].endswith(not_utf8 % "The list element" + "Failed to add item into white list\n"),
          "list element that is not UTF-8: %r" % out[16])
    check("error: 13" not in "".join(out), "a schema error reached the console: %r" % out)


if __name__ == "__main__":
    sys.exit(e2e.run_case(globals(), __doc__))
