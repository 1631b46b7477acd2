/*
 * Answers the certificate calls by passing each request through the same steps: a session check,
 * the service's own limits, one call into the certificate store, a log record and the result code
 * in ret. A step runs only while the code so far is 0, so the first refusal is what the client
 * reads, and a listing or exported content is set only on success. The handlers keep no state of
 * their own; what calls share is certStore, whose lists and maps are read here under the mutex
 * that belongs to each. Chain verification is the exception to the session check and relies on
 * size bounds instead.
 */
#include "server/CertServiceImpl.h"

#include <mutex>
#include <string>
#include <vector>

#include "Logger/Logger.h"
#include "cert/CertCheck.h"
#include "cert/CertLimits.h"
#include "cert/CertStore.h"
#include "cert/CrlManagement.h"
#include "manager/ModuleState.h"
#include "server/SessionCheck.h"
#include "util/Constants.h"
#include "util/ResultCode.h"

namespace {

// Reading the store is open to every logged-in role. Changing what the module
// trusts is the administrator's: a name added to a list widens what passes, the
// last name removed lifts the list's restriction altogether, and a CRL deleted
// or replaced under its name withdraws revocations.
constexpr RoleRule READ_RULE = RoleRule::ANY_LOGGED_IN;
// The trusted CA handlers name RoleRule::ADMIN_ONLY themselves, so changing this constant moves
// the list and CRL handlers but not those three.
constexpr RoleRule CHANGE_RULE = RoleRule::ADMIN_ONLY;

// The request messages share no base class that offers sid and token, hence the template: it
// accepts whatever message has both fields. It returns 0 when the session may go on, otherwise the
// code the handler puts in ret unchanged.
template <class Request>
uint32_t gate(const Request &request, RoleRule rule) {
    return validateSession(request.sid(), request.token(), STATE_SELF_TEST, rule);
}

// Takes the lock for the count alone and gives it back on return, so the mutex is free again when
// addToList passes it on to addCert. The number is a snapshot: another call may change the list as
// soon as this one returns.
size_t countUnder(const NameList &list, std::mutex &mutex) {
    std::lock_guard<std::mutex> lock(mutex);
    return list.size();
}

// The same count for the store's maps; for a NameList the plain function above is preferred by
// overload resolution.
template <class Map>
size_t countUnder(const Map &map, std::mutex &mutex) {
    std::lock_guard<std::mutex> lock(mutex);
    return map.size();
}

// The service's limits, then the store's add; only the add's own outcome is
// logged as the list call's success or failure (listName: "white", "trusted").
uint32_t addToList(const std::string &element, NameList &list, std::mutex &mutex,
                   const char *fileName, uint32_t fullCode, const char *listName) {
    // The count is compared before the add, so a limit of 100 lets the call that sees 99 names
    // through and refuses the one that sees 100. This test comes first: on a full list even a name
    // that is too long is answered with fullCode, the code of the list concerned.
    if (countUnder(list, mutex) >= MAX_LIST_COUNT) {
        QLOG(CERT, "%s list no more than %d.", listName, static_cast<int>(MAX_LIST_COUNT));
        return fullCode;
    }
    // The length is counted in bytes, not characters, so a name in UTF-8 with two bytes a letter
    // reaches the limit at half as many letters. A name of exactly MAX_CN_LENGTH bytes passes.
    if (element.size() > MAX_CN_LENGTH) {
        QLOG(CERT, "CN length no more than %d.", static_cast<int>(MAX_CN_LENGTH));
        return ERR_CN_TOO_LONG;
    }
    // The store gets the list together with its mutex and its file name; these three must belong
    // to the same list, or one list would be changed under the other's lock or written to the
    // other's file.
    const uint32_t rv = addCert(element, list, mutex, fileName);
    if (rv != 0) {
        QLOG(CERT, "add to %s list failed: 0x%08x.", listName, rv);
    } else {
        QLOG(CERT, "add to %s list success.", listName);
    }
    return rv;
}

// A list the store could not read from the key is not shown as if it were
// the key's: the listing answers the code that kept it from loading.
std::string joinUnder(const NameList &list, std::mutex &mutex, const ResultCode &loadResult,
                      uint32_t &rv) {
    std::string text;
    std::lock_guard<std::mutex> lock(mutex);
    // loadResult comes by reference so that it is read here, with the lock already held, together
    // with the list it describes. Passed by value it would be read before the lock was taken.
    if (loadResult != RESULT_OK) {
        rv = loadResult;
        return text;
    }
    // rv is set on both ways out, so a caller must look at it rather than at the text: an empty
    // string comes back for a failed load and says nothing about the list.
    rv = joinList(list, text);
    return text;
}

// A CRL name from a client becomes part of a file name on the key and a line
// of the CRL listing: it must not be empty, longer than longest (0x4018), or
// hold a '/', a control character or a zero byte. Anything else goes to the
// key as it is.
uint32_t checkCrlName(const std::string &name, size_t longest) {
    // The checks go from cheap to thorough, and their order decides the code: a name that is both
    // too long and holds a '/' is answered as too long. Only that refusal is logged here.
    if (name.empty()) return ERR_BAD_PARAM;
    if (name.size() > longest) {
        QLOG(CERT, "File name length no more than %d.", static_cast<int>(longest));
        return ERR_FILE_NAME_TOO_LONG;
    }
    for (char c : name) {
        // Where char is signed, a byte such as 0xC3, the first of a UTF-8 letter, would be -61 and
        // count as smaller than 0x20. As an unsigned value it is 195 and passes, so names outside
        // ASCII are accepted, while a tab (0x09) or a zero byte is refused.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '/' || byte < 0x20 || byte == 0x7F) return ERR_BAD_PARAM;
    }
    return 0;
}

// Stored CRL file names carry the prefix in front of the bare name.
const size_t MAX_STORED_CRL_NAME_LENGTH =
    std::char_traits<char>::length(CRL_FILE_PREFIX) + MAX_CERT_FILE_NAME_LENGTH;

// A chain request needs no session, so its size is bounded here before
// anything is parsed.
bool chainRequestBounded(const VerifyCertChainReq &request) {
    // The number of intermediates is tested before the loop, which therefore runs at most
    // MAX_INTERMEDIATE_CERTS times. Together the tests limit the text passed on to (1 +
    // MAX_INTERMEDIATE_CERTS) * MAX_CERT_PEM_TEXT bytes. Empty texts are within the bounds and are
    // left to the verification to judge.
    if (request.cert().size() > MAX_CERT_PEM_TEXT) return false;
    if (static_cast<size_t>(request.middlecerts_size()) > MAX_INTERMEDIATE_CERTS) return false;
    for (const std::string &text : request.middlecerts()) {
        if (text.size() > MAX_CERT_PEM_TEXT) return false;
    }
    return true;
}

}  // namespace

grpc::Status CertServiceImpl::AddWhiteList(grpc::ServerContext *, const AddToListReq *request,
                                           Ack *reply) {
    // The pattern of the handlers below: rv starts as the session's verdict, the store is called
    // only when that is 0, and ret is set on the way out whatever happened. The gRPC status stays
    // OK for a refusal too, so a client has to read ret to learn the outcome.
    return guardedCall("AddWhiteList", [&] {
        uint32_t rv = gate(*request, CHANGE_RULE);
        if (rv == 0) {
            rv = addToList(request->element(), certStore.whiteList, certStore.whiteListMutex,
                           WHITE_LIST_FILE, ERR_WHITE_LIST_FULL, "white");
        }
        reply->set_ret(rv);
        return grpc::Status::OK;
    });
}

grpc::Status CertServiceImpl::AddTrustList(grpc::ServerContext *, const AddToListReq *request,
                                           Ack *reply) {
    return guardedCall("AddTrustList", [&] {
        uint32_t rv = gate(*request, CHANGE_RULE);
        if (rv == 0) {
            // The list, its mutex, its file and its full code all change together from the white
            // list's handler; only the logic in addToList is shared.
            rv = addToList(request->element(), certStore.trustedList, certStore.trustedListMutex,
                           TRUSTED_LIST_FILE, ERR_TRUSTED_LIST_FULL, "trusted");
        }
        reply->set_ret(rv);
        return grpc::Status::OK;
    });
}

grpc::Status CertServiceImpl::DelWhiteList(grpc::ServerContext *, const DelFromListReq *request,
                                           Ack *reply) {
    return guardedCall("DelWhiteList", [&] {
        uint32_t rv = gate(*request, CHANGE_RULE);
        if (rv == 0) {
            // Removal has no limits of its own to check: the element goes to the store as it came,
            // and a name the list could not hold is the store's to answer.
            rv = delListElement(request->element(), certStore.whiteList,
                                certStore.whiteListMutex, WHITE_LIST_FILE);
            if (rv != 0) {
                QLOG(CERT, "delete white list failed: 0x%08x.", rv);
            } else {
                QLOG(CERT, "delete white list success.");
            }
        }
        reply->set_ret(rv);
        return grpc::Status::OK;
    });
}

grpc::Status CertServiceImpl::DelTrustList(grpc::ServerContext *, const DelFromListReq *request,
                                           Ack *reply) {
    return guardedCall("DelTrustList", [&] {
        uint32_t rv = gate(*request, CHANGE_RULE);
        if (rv == 0) {
            rv = delListElement(request->element(), certStore.trustedList,
                                certStore.trustedListMutex, TRUSTED_LIST_FILE);
            if (rv != 0) {
                QLOG(CERT, "delete trusted list failed: 0x%08x.", rv);
            } else {
                QLOG(CERT, "delete trusted list success.");
            }
        }
        reply->set_ret(rv);
        return grpc::Status::OK;
    });
}

grpc::Status CertServiceImpl::ListWhiteList(grpc::ServerContext *, const GeneralRequest *request,
                                            ListInfoReply *reply) {
    return guardedCall("ListWhiteList", [&] {
        uint32_t rv = gate(*request, READ_RULE);
        if (rv == 0) {
            // joinUnder overwrites rv, which is 0 at this point, with the load's code or the
            // join's. The text is moved into the reply only after rv has been tested, so a failed
            // listing carries a code and no content.
            std::string text = joinUnder(certStore.whiteList, certStore.whiteListMutex,
                                         certStore.whiteListLoad, rv);
            if (rv != 0) {
                QLOG(CERT, "list white list failed: 0x%08x.", rv);
            } else {
                QLOG(CERT, "list white list success.");
                reply->set_listcontent(std::move(text));
            }
        }
        // This reply's code is passed as int32_t, where an Ack takes rv as it is. A code such as
        // 0x5002 arrives as 20482; one with the top bit set would read as a negative number.
        reply->set_ret(static_cast<int32_t>(rv));
        return grpc::Status::OK;
    });
}

grpc::Status CertServiceImpl::ListTrustList(grpc::ServerContext *, const GeneralRequest *request,
                                            ListInfoReply *reply) {
    return guardedCall("ListTrustList", [&] {
        uint32_t rv = gate(*request, READ_RULE);
        if (rv == 0) {
            std::string text = joinUnder(certStore.trustedList, certStore.trustedListMutex,
                                         certStore.trustedListLoad, rv);
            if (rv != 0) {
                QLOG(CERT, "list trusted list failed: 0x%08x.", rv);
            } else {
                QLOG(CERT, "list trusted list success.");
                reply->set_listcontent(std::move(text));
            }
        }
        reply->set_ret(static_cast<int32_t>(rv));
        return grpc::Status::OK;
    });
}

grpc::Status CertServiceImpl::ImportCRL(grpc::ServerContext *, const ImportCrlReq *request,
                                        Ack *reply) {
    return guardedCall("ImportCRL", [&] {
        uint32_t rv = gate(*request, CHANGE_RULE);
        if (rv != 0) {
            reply->set_ret(rv);
            return grpc::Status::OK;
        }
        const std::string &name = request->filename();
        const std::string &crl = request->crl();
        // A CRL larger than the checks decode could never revoke anything.
        rv = name.empty() || crl.empty() || crl.size() > MAX_CRL_DER
                 ? ERR_BAD_PARAM
                 : checkCrlName(name, MAX_CERT_FILE_NAME_LENGTH);
        // A name or CRL refused above skips the store and its success and failure records; ret
        // alone tells the client, apart from the record checkCrlName writes for a name that is too
        // long.
        if (rv == 0) {
            // The store counts its CRLs in the same step as it writes one and
            // logs a refusal for a full store itself.
            rv = importCRL(name, std::vector<uint8_t>(crl.begin(), crl.end()));
            if (rv == 0) {
                QLOG(CERT, "import crl success.");
            } else if (rv != ERR_CRL_COUNT) {
                QLOG(CERT, "import crl failed: 0x%08x.", rv);
            }
        }
        reply->set_ret(rv);
        return grpc::Status::OK;
    });
}

grpc::Status CertServiceImpl::DelCRL(grpc::ServerContext *, const DelCrlReq *request, Ack *reply) {
    return guardedCall("DelCRL", [&] {
        uint32_t rv = gate(*request, CHANGE_RULE);
        // The name rules belong to the import: a name that could never be
        // stored is simply not found (0x5002).
        if (rv == 0 && request->filename().empty()) rv = ERR_BAD_PARAM;
        if (rv == 0) {
            rv = delCRL(request->filename());
            if (rv != 0) {
                QLOG(CERT, "delete crl failed: 0x%08x.", rv);
            } else {
                QLOG(CERT, "delete crl success.");
            }
        }
        reply->set_ret(rv);
        return grpc::Status::OK;
    });
}

grpc::Status CertServiceImpl::ExportCRL(grpc::ServerContext *, const ExportCrlReq *request,
                                        ExportCrlReply *reply) {
    return guardedCall("ExportCRL", [&] {
        uint32_t rv = gate(*request, READ_RULE);
        if (rv == 0) {
            std::vector<uint8_t> content;
            rv = exportCRL(request->filename(), content);
            if (rv != 0) {
                QLOG(CERT, "export the crl files failed: 0x%08x.", rv);
            } else {
                QLOG(CERT, "export the crl files success.");
                // The string is built from the range, not from a C string, so the zero bytes that
                // binary content may hold do not cut it short.
                reply->set_filecontent(std::string(content.begin(), content.end()));
            }
        }
        reply->set_ret(rv);
        return grpc::Status::OK;
    });
}

grpc::Status CertServiceImpl::InfoCRL(grpc::ServerContext *, const InfoCrlReq *request,
                                      InfoCrlReply *reply) {
    return guardedCall("InfoCRL", [&] {
        uint32_t rv = gate(*request, READ_RULE);
        // Information is asked for by the stored name, so the limit is the import's plus the
        // length of CRL_FILE_PREFIX. With the import's own limit here, a CRL imported under the
        // longest allowed name could not be looked up by its stored name.
        if (rv == 0) rv = checkCrlName(request->filename(), MAX_STORED_CRL_NAME_LENGTH);
        if (rv == 0) {
            std::string text;
            rv = infoCRL(request->filename(), text);
            if (rv != 0) {
                QLOG(CERT, "info the crl files failed: 0x%08x.", rv);
            } else {
                QLOG(CERT, "info the crl files success.");
                reply->set_crlcontent(std::move(text));
            }
        }
        reply->set_ret(static_cast<int32_t>(rv));
        return grpc::Status::OK;
    });
}

grpc::Status CertServiceImpl::ListCRL(grpc::ServerContext *, const GeneralRequest *request,
                                      ListInfoReply *reply) {
    return guardedCall("ListCRL", [&] {
        uint32_t rv = gate(*request, READ_RULE);
        if (rv == 0) {
            // The map is copied under the lock and the listing is made from the copy. Building the
            // text takes as long as it needs without holding up calls that want crlMutex, and it
            // describes one moment even if a CRL is imported or deleted meanwhile.
            CrlBytesMap copy;
            {
                std::lock_guard<std::mutex> lock(certStore.crlMutex);
                copy = certStore.crlMap;
            }
            std::string text;
            rv = listCRL(copy, text);
            if (rv != 0) {
                QLOG(CERT, "list the crl files failed: 0x%08x.", rv);
            } else {
                QLOG(CERT, "list the crl files success.");
                reply->set_listcontent(std::move(text));
            }
        }
        reply->set_ret(static_cast<int32_t>(rv));
        return grpc::Status::OK;
    });
}

grpc::Status CertServiceImpl::ImportTrustedCert(grpc::ServerContext *,
                                                const ImportTrustedCertReq *request, Ack *reply) {
    return guardedCall("ImportTrustedCert", [&] {
        uint32_t rv = gate(*request, RoleRule::ADMIN_ONLY);
        if (rv != 0) {
            reply->set_ret(rv);
            return grpc::Status::OK;
        }
        if (countUnder(certStore.trustedCertMap, certStore.trustedCertMutex) > MAX_CA_COUNT) {
            QLOG(CERT, "trusted CA cert count no more than %d.", static_cast<int>(MAX_CA_COUNT));
            reply->set_ret(ERR_CA_COUNT);
            return grpc::Status::OK;
        }
        // The size is tested before the text is handed over to be parsed; a text of exactly
        // MAX_CERT_PEM_TEXT bytes still passes. The refusal shares the failure record below with
        // the store's own errors.
        if (request->certcontent().size() > MAX_CERT_PEM_TEXT) {
            rv = ERR_BAD_PARAM;
        } else {
            rv = importTrustedCert(trustedSlotFileName(request->certname()),
                                   request->certcontent());
        }
        if (rv != 0) {
            QLOG(CERT, "import trusted ca cert failed: 0x%08x.", rv);
        } else {
            QLOG(CERT, "import trusted ca cert success.");
        }
        reply->set_ret(rv);
        return grpc::Status::OK;
    });
}

grpc::Status CertServiceImpl::ExportTrustedCert(grpc::ServerContext *,
                                                const ExportTrustedCertReq *request,
                                                ExportTrustedCertReply *reply) {
    return guardedCall("ExportTrustedCert", [&] {
        // Exporting changes nothing, yet it asks for the administrator like the import and the
        // deletion of a trusted CA; READ_RULE does not apply to these slots.
        uint32_t rv = gate(*request, RoleRule::ADMIN_ONLY);
        if (rv == 0) {
            std::string text;
            rv = exportTrustedCert(trustedSlotFileName(request->certname()), text);
            if (rv != 0) {
                QLOG(CERT, "export trusted CA cert failed: 0x%08x.", rv);
            } else {
                QLOG(CERT, "export trusted CA cert success.");
                reply->set_certcontent(std::move(text));
            }
        }
        reply->set_ret(static_cast<int32_t>(rv));
        return grpc::Status::OK;
    });
}

grpc::Status CertServiceImpl::DelTrustedCert(grpc::ServerContext *,
                                             const DeleteTrustedCertReq *request, Ack *reply) {
    return guardedCall("DelTrustedCert", [&] {
        uint32_t rv = gate(*request, RoleRule::ADMIN_ONLY);
        if (rv == 0) {
            // Import, export and deletion all derive the file name with trustedSlotFileName, which
            // is what makes them meet at the same slot for the same certname.
            rv = delTrustedCert(trustedSlotFileName(request->certname()));
            if (rv != 0) {
                QLOG(CERT, "delete trusted CA cert failed: 0x%08x.", rv);
            } else {
                QLOG(CERT, "delete trusted CA cert success.");
            }
        }
        reply->set_ret(rv);
        return grpc::Status::OK;
    });
}

grpc::Status CertServiceImpl::VerifyCertificateChain(grpc::ServerContext *,
                                                     const VerifyCertChainReq *request,
                                                     Ack *reply) {
    return guardedCall("VerifyCertificateChain", [&] {
        // The refusal is the starting value: a request out of bounds skips the verification and
        // leaves with ERR_BAD_PARAM, logged like a chain that failed.
        uint32_t rv = ERR_BAD_PARAM;
        if (chainRequestBounded(*request)) {
            // The texts are copied in the order the client sent them, and only after the bounds
            // have held, so the copy is limited as well.
            const PemList intermediates(request->middlecerts().begin(),
                                        request->middlecerts().end());
            rv = verifyCertificateChain(request->cert(), intermediates, false, false, true);
        }
        if (rv != 0) {
            QLOG(CERT, "verify cert chain failed: 0x%08x.", rv);
        } else {
            QLOG(CERT, "verify cert chain success.");
        }
        reply->set_ret(rv);
        return grpc::Status::OK;
    });
}
