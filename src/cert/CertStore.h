// The certificate store: what the daemon checks certificates against. The key
// application holds the only persistent copy; the store is loaded from it at
// start-up and after provisioning, and every change is written into it.
//
// Lock order: rootCaMutex, trustedCertMutex, crlMutex, whiteListMutex,
// trustedListMutex. Only the reload holds more than one; every reader copies
// or tests under one mutex and parses nothing while holding it. A CRL import
// or deletion holds a change mutex of its own for its whole key write and
// takes crlMutex only briefly inside it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "FileManager/FileRewrite.h"
#include "skf/skf.h"
#include "util/ResultCode.h"

using CertTextMap = std::unordered_map<std::string, std::string>;       // file name -> PEM text
using CrlBytesMap = std::unordered_map<std::string, std::vector<uint8_t>>;  // file name -> content
using NameList = std::vector<std::string>;

struct CertStore {
    CertTextMap rootCaMap;
    std::mutex rootCaMutex;
    CertTextMap trustedCertMap;
    std::mutex trustedCertMutex;
    CrlBytesMap crlMap;
    std::mutex crlMutex;
    NameList whiteList;
    std::mutex whiteListMutex;
    NameList trustedList;
    std::mutex trustedListMutex;
    // 0, or why the last reload did not load the list from the key (under the
    // list's mutex). A list that was not loaded is never saved over the key's,
    // and verification is refused with this code until it is read.
    ResultCode whiteListLoad = RESULT_OK;
    ResultCode trustedListLoad = RESULT_OK;
};

extern CertStore certStore;

// Reloads the store from the key and logs the outcome; start-up and
// provisioning go on whatever it answers.
ResultCode initCert();
// Unreadable CRL, list and trusted CA files are skipped with a record naming
// them; the answer is 0, or the first code that kept something from loading.
ResultCode initFromUkey();
// Empties every member: the key no longer holds the store's files.
void clearCertStore();

// Loads one file of the key application into the map under its name.
ResultCode readCertFromFile(const std::string &name, CertTextMap &map);
ResultCode readCertFromFile(const std::string &name, CrlBytesMap &map);
// Appends the lines of a list file; an absent file is no error.
ResultCode readVectorFromApplication(const std::string &name, NameList &list,
                                     HAPPLICATION application);
// The elements of a list file: one per line feed, text after the last line
// feed is a last element. An empty line is no element: nobody could name it
// to remove it again, and one left alone would be saved as a list that
// refuses every certificate.
NameList splitListFile(const std::vector<uint8_t> &content);
// Whether bytes are a whole list file as saveList writes it: elements each
// ended by a line feed, at least one of them not empty.
bool isWholeListFile(const std::vector<uint8_t> &content);
// Whether bytes are a trusted CA text as an import writes it: its first PEM
// certificate decodes.
bool isStoredCaText(const std::vector<uint8_t> &content);

// Replaces the key file with content (read anyone, write administrator),
// keeping the old content until the new one is whole when the key has room
// for both (FileManager/FileRewrite.h); whole (may be null) judges a file
// whose write may have been cut short, and outcome (may be null) receives what
// the key shows afterwards, whatever the result. Empty content deletes the
// file. 1 when the key refuses the write.
ResultCode saveFile(const std::string &name, const std::string &content,
                    ContentCheck whole = nullptr, ReplaceOutcome *outcome = nullptr);
// The same for a list file, rewritten so that a reload finds the old list or
// the new one whatever happens on the way; an empty list deletes the file.
ResultCode saveList(const std::string &name, const NameList &list);

// White and trusted list changes; the caller names the list, its mutex and its file.
// An add to a list of MAX_LIST_COUNT elements answers the list's full code
// (0x4014 for the trusted list's file, else 0x4013).
ResultCode addCert(const std::string &element, NameList &list, std::mutex &mutex,
                   const std::string &fileName);
ResultCode delListElement(const std::string &element, NameList &list, std::mutex &mutex,
                          const std::string &fileName);
// The elements joined by "\n" (none after the last). The caller holds the list's mutex.
ResultCode joinList(const NameList &list, std::string &text);
// Every stored CRL file name followed by "\n".
ResultCode listCRL(const CrlBytesMap &crls, std::string &text);
ResultCode exportTrustedCert(const std::string &fileName, std::string &text);
ResultCode exportCRL(const std::string &fileName, std::vector<uint8_t> &content);
bool containsElement(const NameList &list, const std::string &value);

// A list file holds no line feed inside an element and no empty element.
bool isStorableListElement(const std::string &element);
