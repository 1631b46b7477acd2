#include "cert/CertStore.h"

#include <algorithm>
#include <cstdio>

#include "FileManager/ApplicationLookup.h"
#include "FileManager/FileRewrite.h"
#include "FileManager/ModuleFile.h"
#include "KeyManager/DeviceHandles.h"
#include "Logger/Logger.h"
#include "cert/CertLimits.h"
#include "cert/CertParse.h"
#include "cert/StoreLogin.h"
#include "util/Constants.h"
#include "util/WipeGuard.h"

CertStore certStore;

ResultCode storeAdminLogin(ApplicationLoginScope &login) {
    return ApplicationLoginScope::open(ROLE_ADMIN, deviceHandles.hApp.load(),
                                       ApplicationLoginScope::OnEnd::ClearState, login);
}

namespace {

// The names of the application's files. Its records are those of the
// provisioning's file listing, under INIT.
ResultCode listApplicationFiles(HAPPLICATION application, std::vector<std::string> &names) {
    if (application == nullptr) {
        QLOG(INIT, "No %s available.", "application");
        return ERR_NO_APPLICATION;
    }
    ULONG size = 0;
    ULONG rv = SKF_EnumFiles(application, nullptr, &size);
    if (rv != SAR_OK) {
        QLOG(INIT, "SKF_EnumFiles Error, rv=0x%08x.", rv);
        return rv;
    }
    if (size == 0) return RESULT_OK;
    if (size > MAX_FILE_LIST_BYTES) {
        QLOG(INIT, "File list too long: %lu bytes.", static_cast<unsigned long>(size));
        return ERR_BAD_PARAM;
    }
    std::vector<char> list(size + 2, '\0');
    rv = SKF_EnumFiles(application, reinterpret_cast<LPSTR>(list.data()), &size);
    if (rv != SAR_OK) {
        QLOG(INIT, "SKF_EnumFiles Error, rv=0x%08x.", rv);
        return rv;
    }
    names = enumStrSplit(list.data(), std::min<size_t>(size, list.size() - 2) + 2);
    return RESULT_OK;
}

template <typename Map, typename Value>
ResultCode readIntoMap(const std::string &name, Map &map, Value makeValue, ContentCheck whole) {
    std::vector<uint8_t> content;
    WipeGuard wipe(content);
    ResultCode rv = readReplacedFile(name, content, deviceHandles.hApp.load(), whole);
    if (rv != RESULT_OK) return rv;
    map[name] = makeValue(content);
    return RESULT_OK;
}

bool listed(const std::vector<std::string> &files, const std::string &name) {
    return std::find(files.begin(), files.end(), name) != files.end();
}

// The load result of one of the store's lists, nullptr for any other list.
ResultCode *loadResultOf(const NameList &list) {
    if (&list == &certStore.whiteList) return &certStore.whiteListLoad;
    if (&list == &certStore.trustedList) return &certStore.trustedListLoad;
    return nullptr;
}

// A reload that ends before the lists leaves them as they were, but no longer
// known to be the key's.
void markListsUnloaded(ResultCode why) {
    std::lock_guard<std::mutex> whiteLock(certStore.whiteListMutex);
    std::lock_guard<std::mutex> trustedListLock(certStore.trustedListMutex);
    certStore.whiteListLoad = why;
    certStore.trustedListLoad = why;
}

// A CRL is stored as the administrator gave it; nothing checks it is one.
ResultCode anyStoredCrl(const std::vector<uint8_t> &) { return RESULT_OK; }

ResultCode checkStoredCaText(const std::string &text) {
    return isStoredCaText({text.begin(), text.end()}) ? RESULT_OK : ERR_CERT_UNREADABLE;
}

// Reads one file into a map; a file that the listing shows but that cannot
// be read, or whose content is not what an import writes, is skipped with a
// record. An absent file is no error.
template <typename Map, typename Check>
void loadOptional(const char *what, const std::string &name, Map &map,
                  const std::vector<std::string> &files, Check checkContent) {
    ResultCode rv = readCertFromFile(name, map);
    if (rv == RESULT_OK) {
        rv = checkContent(map[name]);
        if (rv == RESULT_OK) return;
        map.erase(name);
    } else if (rv == SAR_FILE_NOT_EXIST && !listed(files, name)) {
        return;
    }
    QLOG(CERT, "%s %s cannot be read (0x%08x), skipped.", what, name.c_str(), rv);
}

// The caller holds the list's mutex and a login that may write the file.
// Leaves the list as it was when its file is absent or unreadable.
ResultCode loadList(const std::string &fileName, NameList &list, ResultCode &loadResult,
                    HAPPLICATION application) {
    // A copy left beside the whole list by a change cut short only takes room.
    settleRewrittenFile(fileName, application, isWholeListFile);
    int exists = 0;
    ResultCode rv = rewrittenFileExists(fileName, exists, application, isWholeListFile);
    if (rv == RESULT_OK && !exists) {
        QLOG(CERT, "%s not exist", fileName.c_str());
        loadResult = RESULT_OK;
        return RESULT_OK;
    }
    NameList loaded;
    if (rv == RESULT_OK) rv = readVectorFromApplication(fileName, loaded, application);
    if (rv != RESULT_OK) {
        QLOG(CERT, "List %s cannot be read (0x%08x), skipped.", fileName.c_str(), rv);
        loadResult = rv;
        return rv;
    }
    list.swap(loaded);
    loadResult = RESULT_OK;
    return RESULT_OK;
}

// A list that the last reload could not load is read from the key before it
// changes, under the administrator's login (then held by login), so that a
// change never saves memory over what the key holds; while it cannot be read
// it stays as the key has it. The caller holds the list's mutex.
ResultCode loadUnloaded(NameList &list, const std::string &fileName,
                        ApplicationLoginScope &login) {
    ResultCode *loadResult = loadResultOf(list);
    if (loadResult == nullptr || *loadResult == RESULT_OK) return RESULT_OK;
    ResultCode rv = storeAdminLogin(login);
    if (rv != RESULT_OK) return rv;
    if (loadList(fileName, list, *loadResult, deviceHandles.hApp.load()) == RESULT_OK) {
        QLOG(CERT, "%s was read from the key again.", fileName.c_str());
        return RESULT_OK;
    }
    QLOG(CERT, "%s was not loaded from the key (0x%08x), it is not changed.", fileName.c_str(),
         *loadResult);
    return *loadResult;
}

// After a change of list that failed, memory follows what the key holds: a
// failed save keeps the old file (FileManager/FileRewrite.h), and the list is
// read back to be sure. A list that cannot be read back refuses (see
// loadUnloaded) rather than go on with a change the key does not hold.
ResultCode followKeyAfterFailedChange(NameList &list, const NameList &before,
                                      const std::string &fileName, ApplicationLoginScope &login,
                                      ResultCode failure) {
    list = before;
    ResultCode *loadResult = loadResultOf(list);
    if (loadResult == nullptr) return failure;
    ResultCode rv = login.held() ? RESULT_OK : storeAdminLogin(login);
    NameList fromKey;  // an absent file is an empty list
    if (rv == RESULT_OK) rv = loadList(fileName, fromKey, *loadResult, deviceHandles.hApp.load());
    if (rv == RESULT_OK) {
        list.swap(fromKey);
    } else {
        *loadResult = rv;
        QLOG(CERT, "%s cannot be read back after a failed change (0x%08x); it is not used until it is.",
             fileName.c_str(), rv);
    }
    return failure;
}

}  // namespace

bool isStoredCaText(const std::vector<uint8_t> &content) {
    DerBytes der;
    return decodeFirstPemCert(std::string(content.begin(), content.end()), MAX_CA_CERT_DER, der) ==
           PemDecode::Ok;
}

ResultCode readCertFromFile(const std::string &name, CertTextMap &map) {
    return readIntoMap(
        name, map,
        [](const std::vector<uint8_t> &bytes) { return std::string(bytes.begin(), bytes.end()); },
        isStoredCaText);
}

ResultCode readCertFromFile(const std::string &name, CrlBytesMap &map) {
    return readIntoMap(
        name, map, [](const std::vector<uint8_t> &bytes) { return bytes; }, nullptr);
}

NameList splitListFile(const std::vector<uint8_t> &content) {
    NameList lines;
    std::string line;
    for (uint8_t byte : content) {
        if (byte != '\n') {
            line.push_back(static_cast<char>(byte));
        } else if (!line.empty()) {
            lines.push_back(line);
            line.clear();
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

bool isWholeListFile(const std::vector<uint8_t> &content) {
    return !content.empty() && content.back() == '\n' &&
           std::any_of(content.begin(), content.end(), [](uint8_t b) { return b != '\n'; });
}

ResultCode readVectorFromApplication(const std::string &name, NameList &list,
                                     HAPPLICATION application) {
    int exists = 0;
    ResultCode rv = rewrittenFileExists(name, exists, application, isWholeListFile);
    if (rv != RESULT_OK) return rv;
    if (!exists) {
        QLOG(PIN, "File %s not exists.", name.c_str());
        return RESULT_OK;
    }
    std::vector<uint8_t> content;
    WipeGuard wipe(content);
    rv = readRewrittenFile(name, content, application, isWholeListFile);
    if (rv != RESULT_OK) {
        QLOG(PIN, "Cannot read the contents of file %s.", name.c_str());
        return rv;
    }
    NameList lines = splitListFile(content);
    list.insert(list.end(), lines.begin(), lines.end());
    return RESULT_OK;
}

ResultCode initFromUkey() {
    const HAPPLICATION application = deviceHandles.hApp.load();
    std::vector<std::string> files;
    ResultCode rv = listApplicationFiles(application, files);
    if (rv != RESULT_OK) {
        markListsUnloaded(rv);
        return rv;
    }

    std::lock_guard<std::mutex> rootLock(certStore.rootCaMutex);
    std::lock_guard<std::mutex> trustedLock(certStore.trustedCertMutex);
    std::lock_guard<std::mutex> crlLock(certStore.crlMutex);
    certStore.rootCaMap.clear();
    certStore.trustedCertMap.clear();
    certStore.crlMap.clear();

    // Declared after the locks: the login ends before they are released.
    ApplicationLoginScope login;
    rv = storeAdminLogin(login);
    if (rv == RESULT_OK) rv = readCertFromFile(VENDOR_ROOT_CERT_FILE, certStore.rootCaMap);
    if (rv != RESULT_OK) {
        markListsUnloaded(rv);
        return rv;
    }
    // A change cut short is settled first, so that the key holds each file
    // alone under its name with what readers saw, and no leftover takes room.
    for (const char *slot : {TRUSTED_CA_FILE, DEVICE_ROOT_FILE, CIVIL_ROOT_FILE}) {
        settleReplacedFile(slot, application, isStoredCaText);
        loadOptional("Trusted CA file", slot, certStore.trustedCertMap, files, checkStoredCaText);
    }
    for (const std::string &name : replacedFilesInListing(CRL_FILE_PREFIX, files)) {
        // One whose write was cut short is absent until it is imported again.
        bool incomplete = false;
        settleReplacedFile(name, application, nullptr, &incomplete);
        if (incomplete) {
            QLOG(CERT, "CRL file %s was not completely written, skipped.", name.c_str());
            continue;
        }
        loadOptional("CRL file", name, certStore.crlMap, files, anyStoredCrl);
    }

    std::lock_guard<std::mutex> whiteLock(certStore.whiteListMutex);
    std::lock_guard<std::mutex> trustedListLock(certStore.trustedListMutex);
    rv = loadList(WHITE_LIST_FILE, certStore.whiteList, certStore.whiteListLoad, application);
    ResultCode trustedRv =
        loadList(TRUSTED_LIST_FILE, certStore.trustedList, certStore.trustedListLoad, application);
    return rv != RESULT_OK ? rv : trustedRv;
}

void clearCertStore() {
    std::scoped_lock lock(certStore.rootCaMutex, certStore.trustedCertMutex, certStore.crlMutex,
                          certStore.whiteListMutex, certStore.trustedListMutex);
    certStore.rootCaMap.clear();
    certStore.trustedCertMap.clear();
    certStore.crlMap.clear();
    certStore.whiteList.clear();
    certStore.trustedList.clear();
    certStore.whiteListLoad = RESULT_OK;
    certStore.trustedListLoad = RESULT_OK;
}

ResultCode initCert() {
    ResultCode rv = initFromUkey();
    if (rv == RESULT_OK) {
        QLOG(CERT, "Initialize cert successful.");
        return RESULT_OK;
    }
    QLOG(CERT, "Initialize cert failed: %s.", "Initialize from UKEY failed.");
    std::fprintf(stderr, "Initialize cert failed: %s\n", "Initialize from UKEY failed.");
    return rv;
}

namespace {

// The lists lock out what they no longer name when lost, so they are
// rewritten from a copy; CRLs and CA certificates, which an administrator
// imports, are replaced (FileManager/FileRewrite.h).
enum class StoreFile { Replaced, Rewritten };

ResultCode store(const std::string &name, const std::string &content, StoreFile kind,
                 ContentCheck whole = nullptr, ReplaceOutcome *outcome = nullptr) {
    const HAPPLICATION application = deviceHandles.hApp.load();
    ResultCode rv = RESULT_OK;
    if (content.empty()) {
        QLOG(INFO, "Input file content is empty, delete this file.");
        if (kind == StoreFile::Replaced) {
            // An absent file is no failure here.
            removeReplacedFile(name, application, whole, outcome);
            return RESULT_OK;
        }
        // A list that stayed on the key would come back at the next reload.
        rv = eraseModuleFile(name, application, isWholeListFile);
        if (rv != RESULT_OK) QLOG(INFO, "Failed to delete file %s.", name.c_str());
        return rv;
    }
    std::vector<uint8_t> bytes(content.begin(), content.end());
    WipeGuard wipeBytes(bytes);
    ChangeStep failed = ChangeStep::Write;
    rv = kind == StoreFile::Rewritten
             ? rewriteModuleFile(name, bytes, RIGHTS_ANYONE, RIGHTS_ADMIN, application,
                                 isWholeListFile, &failed)
             : replaceModuleFile(name, bytes, RIGHTS_ANYONE, RIGHTS_ADMIN, application, whole,
                                 &failed, outcome);
    if (rv == RESULT_OK || failed == ChangeStep::Inspect) return rv;
    if (failed == ChangeStep::DeleteOld) {
        QLOG(INFO, "Failed to delete file %s.", name.c_str());
        return rv;
    }
    QLOG(INFO, "Failed to record file %s.", name.c_str());
    return ERR_GENERIC;
}

}  // namespace

ResultCode saveFile(const std::string &name, const std::string &content, ContentCheck whole,
                    ReplaceOutcome *outcome) {
    return store(name, content, StoreFile::Replaced, whole, outcome);
}

ResultCode saveList(const std::string &name, const NameList &list) {
    std::string text;
    for (const std::string &element : list) {
        text += element;
        text += '\n';
    }
    return store(name, text, StoreFile::Rewritten);
}

bool containsElement(const NameList &list, const std::string &value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool isStorableListElement(const std::string &element) {
    // A line feed would split the element in two at the next reload.
    return !element.empty() && element.find('\n') == std::string::npos;
}

ResultCode addCert(const std::string &element, NameList &list, std::mutex &mutex,
                   const std::string &fileName) {
    if (!isStorableListElement(element)) return ERR_BAD_PARAM;
    std::lock_guard<std::mutex> lock(mutex);
    ApplicationLoginScope login;
    ResultCode rv = loadUnloaded(list, fileName, login);
    if (rv != RESULT_OK) return rv;
    // Counted under the same lock as the add: adds of several callers at once
    // cannot all see room for one more.
    if (list.size() >= MAX_LIST_COUNT) {
        return fileName == TRUSTED_LIST_FILE ? ERR_TRUSTED_LIST_FULL : ERR_WHITE_LIST_FULL;
    }
    if (containsElement(list, element)) {
        QLOG(CERT, "The cert already exists in the certs!");
        return ERR_LIST_ELEMENT_EXISTS;
    }
    if (!login.held()) rv = storeAdminLogin(login);
    if (rv != RESULT_OK) return rv;
    const NameList before = list;
    list.push_back(element);
    rv = saveList(fileName, list);
    if (rv != RESULT_OK) return followKeyAfterFailedChange(list, before, fileName, login, rv);
    return RESULT_OK;
}

ResultCode delListElement(const std::string &element, NameList &list, std::mutex &mutex,
                          const std::string &fileName) {
    if (element.empty()) return ERR_BAD_PARAM;
    std::lock_guard<std::mutex> lock(mutex);
    ApplicationLoginScope login;
    ResultCode rv = loadUnloaded(list, fileName, login);
    if (rv != RESULT_OK) return rv;
    auto found = std::find(list.begin(), list.end(), element);
    if (found == list.end()) {
        QLOG(CERT, "The cert not found in the certs!");
        return ERR_LIST_ELEMENT_NOT_FOUND;
    }
    const NameList before = list;
    list.erase(found);
    if (!login.held()) rv = storeAdminLogin(login);
    if (rv == RESULT_OK) rv = saveList(fileName, list);
    if (rv != RESULT_OK) return followKeyAfterFailedChange(list, before, fileName, login, rv);
    return RESULT_OK;
}

ResultCode joinList(const NameList &list, std::string &text) {
    text.clear();
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) text += '\n';
        text += list[i];
    }
    return RESULT_OK;
}

ResultCode listCRL(const CrlBytesMap &crls, std::string &text) {
    text.clear();
    for (const auto &entry : crls) {
        text += entry.first;
        text += '\n';
    }
    return RESULT_OK;
}

ResultCode exportTrustedCert(const std::string &fileName, std::string &text) {
    std::lock_guard<std::mutex> lock(certStore.trustedCertMutex);
    auto found = certStore.trustedCertMap.find(fileName);
    if (found == certStore.trustedCertMap.end()) {
        QLOG(CERT, "trusted cert not found");
        return ERR_TRUSTED_CERT_NOT_FOUND;
    }
    text = found->second;
    return RESULT_OK;
}

ResultCode exportCRL(const std::string &fileName, std::vector<uint8_t> &content) {
    std::lock_guard<std::mutex> lock(certStore.crlMutex);
    auto found = certStore.crlMap.find(fileName);
    if (found == certStore.crlMap.end()) {
        QLOG(CERT, "crl not found");
        return ERR_CRL_NOT_FOUND;
    }
    content = found->second;
    return RESULT_OK;
}
