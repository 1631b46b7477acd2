// Who may call what: every call but chain verification checks the session;
// reading is open to both roles, changing trust is the administrator's.
#include <functional>
#include <vector>

#include "CertServiceFixture.h"
#include "manager/Manager.h"
#include "manager/ModuleState.h"
#include "cert/CertStore.h"
#include "util/Constants.h"

namespace {

using Caller = std::function<uint32_t(uint32_t sid, const std::string &token)>;

// Puts only the session id and token into the request; the other fields keep their protobuf
// defaults until the caller sets them.
template <class Request>
Request identified(uint32_t sid, const std::string &token) {
    Request r;
    r.set_sid(sid);
    r.set_token(token);
    return r;
}

struct GateCase {
    const char *name;
    Caller call;
    // False means a user must get 11. True only means the answer is not 11, since a bare request
    // may still be refused for its content.
    bool userAllowed;
};

// Turns a stub method into a Caller that builds a new request per call, so the same case can run
// with different ids and tokens. Reply and Request must be named, as only Method is deduced.
// Without a fill the std::function is empty and is skipped. The cast gives every reply's ret one
// type to compare.
template <class Reply, class Request, class Method>
Caller caller(Method method, std::function<void(Request &)> fill = nullptr) {
    return [method, fill](uint32_t sid, const std::string &token) {
        Request r = identified<Request>(sid, token);
        if (fill) fill(r);
        return static_cast<uint32_t>(call<Reply>(method, r).ret());
    };
}

using Stub = CertService::Stub;

// Built on first use and then kept, so the index range, the test names and the test body all read
// the same table.
const std::vector<GateCase> &gateCases() {
    static const std::vector<GateCase> cases = {
        {"AddWhiteList", caller<Ack, AddToListReq>(&Stub::AddWhiteList,
                                                   [](AddToListReq &r) { r.set_element("a"); }),
         false},
        {"AddTrustList", caller<Ack, AddToListReq>(&Stub::AddTrustList,
                                                   [](AddToListReq &r) { r.set_element("a"); }),
         false},
        {"DelWhiteList", caller<Ack, DelFromListReq>(&Stub::DelWhiteList,
                                                     [](DelFromListReq &r) { r.set_element("a"); }),
         false},
        {"DelTrustList", caller<Ack, DelFromListReq>(&Stub::DelTrustList,
                                                     [](DelFromListReq &r) { r.set_element("a"); }),
         false},
        {"ListWhiteList", caller<ListInfoReply, GeneralRequest>(&Stub::ListWhiteList), true},
        {"ListTrustList", caller<ListInfoReply, GeneralRequest>(&Stub::ListTrustList), true},
        {"ImportCRL", caller<Ack, ImportCrlReq>(&Stub::ImportCRL,
                                                [](ImportCrlReq &r) {
                                                    r.set_filename("a.crl");
                                                    // Need not be a real CRL: the administrator's call
                                                    // is only required to answer something other than
                                                    // 11.
                                                    r.set_crl("x");
                                                }),
         false},
        {"DelCRL", caller<Ack, DelCrlReq>(&Stub::DelCRL,
                                          [](DelCrlReq &r) { r.set_filename("a.crl"); }),
         false},
        {"ExportCRL", caller<ExportCrlReply, ExportCrlReq>(&Stub::ExportCRL), true},
        {"InfoCRL", caller<InfoCrlReply, InfoCrlReq>(&Stub::InfoCRL), true},
        {"ListCRL", caller<ListInfoReply, GeneralRequest>(&Stub::ListCRL), true},
        {"ImportTrustedCert", caller<Ack, ImportTrustedCertReq>(&Stub::ImportTrustedCert), false},
        {"ExportTrustedCert",
         caller<ExportTrustedCertReply, ExportTrustedCertReq>(&Stub::ExportTrustedCert), false},
        {"DelTrustedCert", caller<Ack, DeleteTrustedCertReq>(&Stub::DelTrustedCert), false},
    };
    return cases;
}

// The parameter is an index into gateCases(), so each service call becomes a test of its own with
// a new session from SetUp.
class GateTest : public CertServiceTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(GateTest, SessionAndRoleRules) {
    const GateCase &c = gateCases()[GetParam()];
    SCOPED_TRACE(c.name);
    // The token is the valid one here, so only the session id can cause the refusal.
    EXPECT_EQ(c.call(sid_ + 1000, token_), 5u) << "unknown session";
    EXPECT_EQ(c.call(sid_, "not-the-token"), 15u) << "wrong token";
    // The session stays open with its correct token, yet without a role it gets the same answer as
    // a wrong token.
    setRole(ROLE_NONE);
    EXPECT_EQ(c.call(sid_, token_), 15u) << "opened but not logged in";
    setRole(ROLE_USER);
    if (c.userAllowed) {
        EXPECT_NE(c.call(sid_, token_), 11u) << "a user may read";
    } else {
        EXPECT_EQ(c.call(sid_, token_), 11u) << "a user may not change trust";
    }
    setRole(ROLE_ADMIN);
    EXPECT_NE(c.call(sid_, token_), 11u);
    // Changed last, when session, token and role are all right, so that 6 can come only from the
    // module state.
    Manager::setState(STATE_UNINITIALIZED);
    EXPECT_EQ(c.call(sid_, token_), 6u) << "module not ready";
}

// The end of the range is excluded, so the indexes run from 0 to the last case. A new table entry
// is picked up by itself, but its name must be unique and free of spaces, as it becomes part of
// the test's name.
INSTANTIATE_TEST_SUITE_P(Calls, GateTest, ::testing::Range<size_t>(0, gateCases().size()),
                         [](const ::testing::TestParamInfo<size_t> &param) {
                             return std::string(gateCases()[param.param].name);
                         });

// A refused user leaves the store as it was.
TEST_F(CertServiceTest, UserRefusalChangesNothing) {
    // Both entries are put straight into the cache and do exist, so the 11 below comes from the
    // role and not from a missing entry.
    certStore.whiteList = {"kept.example"};
    certStore.crlMap[std::string(CRL_FILE_PREFIX) + "a.crl"] = certtest::pkiBytes("inter.crl");
    setRole(ROLE_USER);
    auto del = request<DelFromListReq>();
    del.set_element("kept.example");
    EXPECT_EQ(call<Ack>(&CertService::Stub::DelWhiteList, del).ret(), 11u);
    auto delCrl = request<DelCrlReq>();
    delCrl.set_filename("a.crl");
    EXPECT_EQ(call<Ack>(&CertService::Stub::DelCRL, delCrl).ret(), 11u);
    EXPECT_EQ(certStore.whiteList, NameList{"kept.example"});
    EXPECT_EQ(certStore.crlMap.size(), 1u);
}

}  // namespace
