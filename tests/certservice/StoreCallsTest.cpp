// The service's own limits in front of the store, and what the store's calls
// answer through it: lists, CRLs and the trusted CA slots.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "CertServiceFixture.h"
#include "Logger/LogText.h"
#include "cert/CertLimits.h"
#include "cert/CertStore.h"
#include "util/Constants.h"

namespace {

using Stub = CertService::Stub;
using certtest::pkiBytes;
using certtest::pkiText;

// Gives distinct names, cn-0, cn-1 and so on, so a list filled this way holds no duplicates and
// none equals a name added by the tests.
NameList names(size_t count) {
    NameList list;
    for (size_t i = 0; i < count; ++i) list.push_back("cn-" + std::to_string(i));
    return list;
}

struct ListLimitCase {
    const char *name;
    // How many names the list holds before the call.
    size_t stored;
    std::string element;
    // The code both lists must answer, or 0xFFFF where each list has its own code for being full:
    // 0x4013 for the white list, 0x4014 for the trusted one.
    uint32_t expected;
    // The one record of the call, "%s" standing for the list's name.
    std::string record;
};

// Replaces only the first "%s". A text without one, such as the record about the CN length, comes
// back unchanged.
std::string named(std::string text, const char *list) {
    const size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, list);
    return text;
}

class ListLimitTest : public CertServiceTest, public ::testing::WithParamInterface<ListLimitCase> {};

// Runs the same case against both lists, which may differ only in the code for a full list and in
// the name written to the log.
TEST_P(ListLimitTest, WhiteAndTrustedListAnswerTheSame) {
    const ListLimitCase &c = GetParam();
    struct Target {
        // A reference into the store, so assigning to it through the const Target still changes
        // the list the service uses.
        NameList &list;
        grpc::Status (Stub::*add)(grpc::ClientContext *, const AddToListReq &, Ack *);
        uint32_t fullCode;
        const char *name;
    };
    for (const Target &t : {Target{certStore.whiteList, &Stub::AddWhiteList, 0x4013, "white"},
                            Target{certStore.trustedList, &Stub::AddTrustList, 0x4014, "trusted"}}) {
        // Fills the cached list directly, so the test reaches the limit without 128 calls and
        // without their log records.
        t.list = names(c.stored);
        auto r = request<AddToListReq>();
        r.set_element(c.element);
        const uint32_t expected = c.expected == 0xFFFF ? t.fullCode : c.expected;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(call<Ack>(t.add, r).ret(), expected);
        const std::string records = ::testing::internal::GetCapturedStdout();
        // With 127 stored, a success leaves 128; with 128 stored, the refusal leaves 128.
        EXPECT_EQ(t.list.size(), c.stored + (expected == 0 ? 1 : 0)) << "list unchanged on refusal";
        // The call's own record; a limit answer is not also logged as a failed add.
        const std::string wanted = named(c.record, t.name);
        // The leading ": " and the line end tie down both ends of the message, so a record with
        // more text before or after it does not match.
        EXPECT_NE(records.find(": " + wanted + "\n"), std::string::npos) << records;
        const std::string failed = named("add to %s list failed", t.name);
        // Both sides must agree: the empty name expects the failed-add record and must show it,
        // while a full list or a name that is too long must not show it as well.
        EXPECT_EQ(records.find(failed) != std::string::npos,
                  wanted.find(failed) != std::string::npos)
            << records;
    }
}

// The cases sit on both sides of each bound: 127 and 128 stored names, and names of 128 and 129
// characters. The case that breaks both bounds shows which is tested first, as it must answer the
// full code and not 0x4015.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListLimitTest,
    ::testing::Values(ListLimitCase{"room for one more", 127, "new.example", 0,
                                    "add to %s list success."},
                      ListLimitCase{"full", 128, "new.example", 0xFFFF,
                                    "%s list no more than 128."},
                      ListLimitCase{"full is tested before the length", 128, std::string(129, 'x'),
                                    0xFFFF, "%s list no more than 128."},
                      ListLimitCase{"longest name", 0, std::string(128, 'x'), 0,
                                    "add to %s list success."},
                      ListLimitCase{"name too long", 0, std::string(129, 'x'), 0x4015,
                                    "CN length no more than 128."},
                      ListLimitCase{"empty name", 0, "", 0x1001,
                                    "add to %s list failed: 0x00001001."}),
    [](const ::testing::TestParamInfo<ListLimitCase> &param) {
        // Test names may not hold spaces, so "room for one more" becomes room_for_one_more.
        std::string n = param.param.name;
        for (char &ch : n) if (ch == ' ') ch = '_';
        return n;
    });

// Follows the white list through adds and deletes, then compares what the listing answers with
// what the file on the key holds.
TEST_F(CertServiceTest, ListChangesReachTheKeyAndTheListing) {
    for (const char *cn : {"one.example", "two.example"}) {
        auto r = request<AddToListReq>();
        r.set_element(cn);
        ASSERT_EQ(call<Ack>(&Stub::AddWhiteList, r).ret(), 0u);
    }
    auto del = request<DelFromListReq>();
    del.set_element("one.example");
    EXPECT_EQ(call<Ack>(&Stub::DelWhiteList, del).ret(), 0u);
    // The first delete removed the name, so repeating it finds nothing and answers 0x4002 instead
    // of success.
    EXPECT_EQ(call<Ack>(&Stub::DelWhiteList, del).ret(), 0x4002u);
    auto add = request<AddToListReq>();
    add.set_element("three.example");
    ASSERT_EQ(call<Ack>(&Stub::AddWhiteList, add).ret(), 0u);
    ListInfoReply list = call<ListInfoReply>(&Stub::ListWhiteList, request<GeneralRequest>());
    EXPECT_EQ(list.ret(), 0);
    // Order of adding is kept. The names are joined by a line feed with none after the last,
    // unlike the CRL listing, which ends every line with one.
    EXPECT_EQ(list.listcontent(), "two.example\nthree.example");
    certtest::Bytes file;
    // Reads the file itself, as the listing alone would not show that the change went beyond the
    // cache.
    ASSERT_TRUE(certtest::getFile(WHITE_LIST_FILE, file));
    EXPECT_NE(std::string(file.begin(), file.end()).find("three.example"), std::string::npos);
    // Changes to the white list must not show up in the trusted list.
    EXPECT_EQ(call<ListInfoReply>(&Stub::ListTrustList, request<GeneralRequest>()).listcontent(),
              "");
}

// A list the store could not read from the key is not shown as empty: the
// listing answers the code that kept it from loading.
TEST_F(CertServiceTest, ListingOfAnUnreadListAnswersWhyItIsNotLoaded) {
    // A name is left in the cache on purpose: the listing must hold it back because of the load
    // code, not because the list is empty.
    certStore.whiteList = {"stale.example"};
    certStore.whiteListLoad = 0x0A000023;
    certStore.trustedListLoad = 0x100B;
    const ListInfoReply white = call<ListInfoReply>(&Stub::ListWhiteList, request<GeneralRequest>());
    const ListInfoReply trusted =
        call<ListInfoReply>(&Stub::ListTrustList, request<GeneralRequest>());
    // Reset before the last listing, which then shows the same cached name. That proves the load
    // code alone kept it out of the first answer.
    certStore.whiteListLoad = RESULT_OK;
    certStore.trustedListLoad = RESULT_OK;
    EXPECT_EQ(white.ret(), 0x0A000023);
    EXPECT_EQ(white.listcontent(), "");
    EXPECT_EQ(trusted.ret(), 0x100B);
    EXPECT_EQ(call<ListInfoReply>(&Stub::ListWhiteList, request<GeneralRequest>()).listcontent(),
              "stale.example");
}

// Takes a request that already carries the session and adds the name and a valid CRL, so what a
// test sees refused is due to the name or the state of the store.
ImportCrlReq crlRequest(ImportCrlReq r, const std::string &name) {
    r.set_filename(name);
    const certtest::Bytes crl = pkiBytes("inter.crl");
    r.set_crl(std::string(crl.begin(), crl.end()));
    return r;
}

TEST_F(CertServiceTest, CrlImportExportInfoListAndDelete) {
    // With ".crl" this makes 28 characters, the longest name accepted. The added "x" below makes
    // 29, which answers 0x4018.
    const std::string longest(24, 'n');
    ASSERT_EQ(call<Ack>(&Stub::ImportCRL, crlRequest(request<ImportCrlReq>(), longest + ".crl")).ret(), 0u);
    EXPECT_EQ(call<Ack>(&Stub::ImportCRL, crlRequest(request<ImportCrlReq>(), longest + "x.crl")).ret(),
              0x4018u);
    ASSERT_EQ(call<Ack>(&Stub::ImportCRL, crlRequest(request<ImportCrlReq>(), "a.crl")).ret(), 0u);

    ListInfoReply list = call<ListInfoReply>(&Stub::ListCRL, request<GeneralRequest>());
    EXPECT_EQ(list.ret(), 0);
    EXPECT_NE(list.listcontent().find("C-CRL-a.crl\n"), std::string::npos) << list.listcontent();

    auto exportBare = request<ExportCrlReq>();
    // Import and delete take the bare name, but export and info take the name as listed, with its
    // C-CRL- prefix. The bare name therefore finds nothing here.
    exportBare.set_filename("a.crl");
    ExportCrlReply bare = call<ExportCrlReply>(&Stub::ExportCRL, exportBare);
    EXPECT_EQ(bare.ret(), 0x400Du);
    EXPECT_TRUE(bare.filecontent().empty());
    auto exportListed = request<ExportCrlReq>();
    exportListed.set_filename("C-CRL-a.crl");
    ExportCrlReply listed = call<ExportCrlReply>(&Stub::ExportCRL, exportListed);
    EXPECT_EQ(listed.ret(), 0u);
    const certtest::Bytes crl = pkiBytes("inter.crl");
    // The export must give back the imported bytes unchanged.
    EXPECT_EQ(listed.filecontent(), std::string(crl.begin(), crl.end()));

    auto info = request<InfoCrlReq>();
    info.set_filename("C-CRL-a.crl");
    InfoCrlReply text = call<InfoCrlReply>(&Stub::InfoCRL, info);
    EXPECT_EQ(text.ret(), 0);
    // The issuer's name appears only if the stored CRL was parsed and printed as text.
    EXPECT_NE(text.crlcontent().find("Store Test Inter"), std::string::npos);

    auto del = request<DelCrlReq>();
    del.set_filename("a.crl");
    EXPECT_EQ(call<Ack>(&Stub::DelCRL, del).ret(), 0u);
    // Uses the same request that succeeded above, so the new answer is due to the delete.
    EXPECT_EQ(call<ExportCrlReply>(&Stub::ExportCRL, exportListed).ret(), 0x400Du);
    EXPECT_EQ(call<InfoCrlReply>(&Stub::InfoCRL, info).crlcontent(), "");
}

// CRL names as clients send them: anything that can be a file name on the key
// and a line of the listing is taken; what cannot is refused by the import and
// the info call before the key is asked, and nothing is stored. A delete of a
// name that could never be stored finds no such CRL (0x5002).
TEST_F(CertServiceTest, CrlNamesAllowedAndRefused) {
    struct Case {
        std::string name;
        uint32_t expected;
    };
    // The length counts the name without its prefix: 28 characters pass and 29 answer 0x4018. ".."
    // is allowed because it is stored as "C-CRL-..", an ordinary file name. The NUL case passes
    // its length of 5, as the string would otherwise end at the NUL and be a plain "nul".
    const std::vector<Case> cases = {
        {"ca (1).crl", 0},
        {"a b.crl", 0},
        {"a+b.crl", 0},
        {"x~", 0},
        {"..", 0},
        {std::string(28, 'm'), 0},
        {"", 0x1001},
        {std::string(29, 'm'), 0x4018},
        {"a/b.crl", 0x1001},
        {"../x", 0x1001},
        {"line\nfeed", 0x1001},
        {"tab\tstop", 0x1001},
        {std::string("nul\0x", 5), 0x1001},
        {"del\x7f", 0x1001},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        // The info call needs this prefixed form, while import and delete are given the bare name.
        const std::string stored = CRL_FILE_PREFIX + c.name;
        auto del = request<DelCrlReq>();
        del.set_filename(c.name);
        auto info = request<InfoCrlReq>();
        info.set_filename(stored);
        EXPECT_EQ(call<Ack>(&Stub::ImportCRL, crlRequest(request<ImportCrlReq>(), c.name)).ret(),
                  c.expected);
        ListInfoReply list = call<ListInfoReply>(&Stub::ListCRL, request<GeneralRequest>());
        if (c.expected != 0) {
            EXPECT_EQ(list.listcontent(), "");
            // An empty name counts as a missing argument and answers 0x1001, before any CRL is
            // looked for.
            EXPECT_EQ(call<Ack>(&Stub::DelCRL, del).ret(), c.name.empty() ? 0x1001u : 0x5002u);
            // An empty name would make the info request ask for the prefix alone. The info call
            // with a truly empty name is tested after the loop.
            if (!c.name.empty()) {
                EXPECT_EQ(static_cast<uint32_t>(call<InfoCrlReply>(&Stub::InfoCRL, info).ret()),
                          c.expected);
            }
            continue;
        }
        // Compares the whole listing, which works because each accepted case deletes its CRL
        // before the next one starts.
        EXPECT_EQ(list.listcontent(), stored + "\n");
        EXPECT_EQ(call<InfoCrlReply>(&Stub::InfoCRL, info).ret(), 0);
        EXPECT_EQ(call<Ack>(&Stub::DelCRL, del).ret(), 0u);
        EXPECT_TRUE(certStore.crlMap.empty());
    }
    auto bare = request<InfoCrlReq>();
    bare.set_filename("");
    EXPECT_EQ(call<InfoCrlReply>(&Stub::InfoCRL, bare).ret(), 0x1001);
}

TEST_F(CertServiceTest, CrlRequestsRefusedBeforeTheStore) {
    // Put straight into the cache to reach the limit without imports.
    for (int i = 0; i < 3; ++i) {
        certStore.crlMap[std::string(CRL_FILE_PREFIX) + "c" + std::to_string(i)] = pkiBytes("inter.crl");
    }
    // Three stored: every import is refused, also one replacing a stored CRL.
    EXPECT_EQ(call<Ack>(&Stub::ImportCRL, crlRequest(request<ImportCrlReq>(), "new")).ret(), 0x4017u);
    EXPECT_EQ(call<Ack>(&Stub::ImportCRL, crlRequest(request<ImportCrlReq>(), "c0")).ret(), 0x4017u);
    // The store is still full here, yet the bad requests below answer 0x1001 and not 0x4017: the
    // arguments are checked before the stored CRLs are counted.
    ImportCrlReq empty = request<ImportCrlReq>();
    empty.set_filename("x");
    EXPECT_EQ(call<Ack>(&Stub::ImportCRL, empty).ret(), 0x1001u);
    ImportCrlReq huge = request<ImportCrlReq>();
    huge.set_filename("x");
    // One byte more than the 1 MiB a CRL may have.
    huge.set_crl(std::string(1024 * 1024 + 1, '\x30'));
    EXPECT_EQ(call<Ack>(&Stub::ImportCRL, huge).ret(), 0x1001u);
    EXPECT_EQ(call<Ack>(&Stub::ImportCRL, crlRequest(request<ImportCrlReq>(), "")).ret(), 0x1001u);
    EXPECT_EQ(call<Ack>(&Stub::DelCRL, request<DelCrlReq>()).ret(), 0x1001u);
    auto traversal = request<DelCrlReq>();
    traversal.set_filename("../c0");
    EXPECT_NE(call<Ack>(&Stub::DelCRL, traversal).ret(), 0u);
    // Neither the refused imports nor the refused deletes may have replaced or removed a stored
    // CRL.
    EXPECT_EQ(certStore.crlMap.size(), 3u);
}

// Takes one slot through import, export and delete, and checks that a refused import and an empty
// slot leave it alone.
TEST_F(CertServiceTest, TrustedCaSlotsImportExportDelete) {
    auto import = request<ImportTrustedCertReq>();
    import.set_certname(TRUSTED_DEVICE_ROOT);
    import.set_certcontent(pkiText("root.pem"));
    ASSERT_EQ(call<Ack>(&Stub::ImportTrustedCert, import).ret(), 0u);
    // A leaf is no CA and is refused.
    import.set_certcontent(pkiText("leaf.pem"));
    EXPECT_NE(call<Ack>(&Stub::ImportTrustedCert, import).ret(), 0u);

    auto exp = request<ExportTrustedCertReq>();
    exp.set_certname(TRUSTED_DEVICE_ROOT);
    ExportTrustedCertReply got = call<ExportTrustedCertReply>(&Stub::ExportTrustedCert, exp);
    EXPECT_EQ(got.ret(), 0);
    // Still the root, so the refused leaf did not overwrite the certificate already in the slot.
    EXPECT_EQ(got.certcontent(), pkiText("root.pem"));
    // This slot was never filled, and must answer 0x400A rather than the certificate of the other
    // slot.
    exp.set_certname(TRUSTED_ROOT_CA);
    got = call<ExportTrustedCertReply>(&Stub::ExportTrustedCert, exp);
    EXPECT_EQ(got.ret(), 0x400A);
    EXPECT_TRUE(got.certcontent().empty());

    auto del = request<DeleteTrustedCertReq>();
    del.set_certname(TRUSTED_DEVICE_ROOT);
    EXPECT_EQ(call<Ack>(&Stub::DelTrustedCert, del).ret(), 0u);
    EXPECT_TRUE(certStore.trustedCertMap.empty());
    // A slot value outside the three names no file.
    del.set_certname(static_cast<TrustedCertName>(7));
    EXPECT_NE(call<Ack>(&Stub::DelTrustedCert, del).ret(), 0u);
}

// A CRL name is the caller's text: where a record names it, a name holding
// quotes or "=" is written in hex and never reads as a field of the record.
TEST_F(CertServiceTest, CrlNamesInRecordsNeverReadAsFields) {
    // Holds spaces, quotes and "=", so written as it stands it would look like two more fields. No
    // such CRL is stored, so the delete fails and its record has to name it.
    const std::string name = "x exe=\"/x\" res=success";
    auto del = request<DelCrlReq>();
    del.set_filename(name);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(call<Ack>(&Stub::DelCRL, del).ret(), static_cast<uint32_t>(ERR_STORE_DELETE));
    const std::string records = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(records.find("Failed to delete CRL from application '" +
                           encodeLogText(name.c_str()) + "'\n"),
              std::string::npos)
        << records;
    // Searches all captured output, so no other record of the call may carry the raw name either.
    EXPECT_EQ(records.find("exe="), std::string::npos) << records;
}

// Several calls at once against a limit: each one counts and adds in one
// step, so exactly the room left is filled, in the cache and on the key.
constexpr int CONCURRENT_CALLERS = 8;

// Runs call(0) to call(7) on threads of their own and returns the answers by index. The vector has
// its full size before any thread starts and each thread writes only its own element, so no lock
// is needed. Joining before the return keeps the references to answers and call valid. The index
// is captured by value, since the loop changes it.
template <class Call>
std::vector<uint32_t> atOnce(Call call) {
    std::vector<uint32_t> answers(CONCURRENT_CALLERS);
    std::vector<std::thread> callers;
    for (int i = 0; i < CONCURRENT_CALLERS; ++i) {
        callers.emplace_back([&answers, &call, i] { answers[i] = call(i); });
    }
    for (std::thread &caller : callers) caller.join();
    return answers;
}

// std::count gives a signed number; the cast lets it be compared with the unsigned limits.
size_t countOf(const std::vector<uint32_t> &answers, uint32_t code) {
    return static_cast<size_t>(std::count(answers.begin(), answers.end(), code));
}

TEST_F(CertServiceTest, ConcurrentCrlImportsStopAtTheLimit) {
    // The key is shared by the cases: start from one that holds no CRL
    // another case left, as the store does.
    certtest::removeStoreFiles();
    // Takes one place first, so with a limit of three, two of the eight callers succeed and six
    // answer 0x4017.
    ASSERT_EQ(call<Ack>(&Stub::ImportCRL, crlRequest(request<ImportCrlReq>(), "first")).ret(), 0u);
    const std::vector<uint32_t> answers = atOnce([this](int i) {
        // Each caller uses its own name, so every success adds a CRL and none replaces another.
        return call<Ack>(&Stub::ImportCRL, crlRequest(request<ImportCrlReq>(), "c" + std::to_string(i)))
            .ret();
    });
    EXPECT_EQ(countOf(answers, 0), MAX_CRL_COUNT - 1);
    EXPECT_EQ(countOf(answers, 0x4017), CONCURRENT_CALLERS - (MAX_CRL_COUNT - 1));
    EXPECT_EQ(certStore.crlMap.size(), MAX_CRL_COUNT);
    size_t onKey = 0;
    for (const std::string &name : certtest::fileNames()) {
        // Searching backwards from position 0 can match only at the start, so this counts names
        // that begin with the prefix and passes over other files, such as the lists.
        if (name.rfind(CRL_FILE_PREFIX, 0) == 0) ++onKey;
    }
    EXPECT_EQ(onKey, MAX_CRL_COUNT);
    ListInfoReply list = call<ListInfoReply>(&Stub::ListCRL, request<GeneralRequest>());
    // Each listed CRL ends with a line feed, so counting those counts the CRLs.
    EXPECT_EQ(std::count(list.listcontent().begin(), list.listcontent().end(), '\n'),
              static_cast<long>(MAX_CRL_COUNT));
}

TEST_F(CertServiceTest, ConcurrentListAddsStopAtTheLimit) {
    struct Target {
        NameList &list;
        grpc::Status (Stub::*add)(grpc::ClientContext *, const AddToListReq &, Ack *);
        uint32_t fullCode;
        const char *file;
    };
    for (const Target &t : {Target{certStore.whiteList, &Stub::AddWhiteList, 0x4013, WHITE_LIST_FILE},
                            Target{certStore.trustedList, &Stub::AddTrustList, 0x4014,
                                   TRUSTED_LIST_FILE}}) {
        SCOPED_TRACE(t.file);
        // Leaves room for two: with 126 of 128 names present, two of the eight callers succeed and
        // six get the list's full code.
        t.list = names(MAX_LIST_COUNT - 2);
        const std::vector<uint32_t> answers = atOnce([this, &t](int i) {
            auto r = request<AddToListReq>();
            r.set_element("concurrent-" + std::to_string(i) + ".example");
            return call<Ack>(t.add, r).ret();
        });
        EXPECT_EQ(countOf(answers, 0), 2u);
        EXPECT_EQ(countOf(answers, t.fullCode), static_cast<size_t>(CONCURRENT_CALLERS - 2));
        EXPECT_EQ(t.list.size(), MAX_LIST_COUNT);
        certtest::Bytes stored;
        ASSERT_TRUE(certtest::getFile(t.file, stored));
        // The first 126 names were put only into the cache, so finding the full count in the file
        // shows that an add writes the whole list and not just the new name. It also shows that
        // the last write was not an older, shorter state.
        EXPECT_EQ(splitListFile(stored).size(), MAX_LIST_COUNT);
    }
}

}  // namespace
