// Replacing files in the key application so that a crash, a pulled key or a
// failed call at any moment leaves what readers see either as it was or as it
// was meant to become. The key writes each call as a whole but has no rename,
// and a created file holds whatever the key fills new files with (zero bytes
// on some keys, 0xFF on others) until it is written.
//
// Two ways, for two kinds of file:
//
// - Rewritten files (PIN archives, account files, the certificate lists),
//   whose loss locks people out. Beside the file NAME a copy NAME~ is kept
//   while it changes, and every such file has a format a reader can check
//   (a ContentCheck): readers take NAME when it holds its format, else NAME~
//   when that does, else NAME as it stands (a file in another form, as a
//   hand edit leaves it, that no rewrite ever left), else nothing. Written in
//   an order such that NAME only lacks its format while NAME~ holds it, a
//   rewrite needs room for one extra copy of the file at the most.
//
// - Replaced files (CRLs, trusted CA certificates), content an administrator
//   can import again, possibly large: deleted, then written anew, with no
//   copy. While one is being written a mark exists, NAME with its first
//   character made '~' (as long as NAME, which may already be as long as a
//   key allows; so replaced files differ in more than their first character),
//   and readers take a file with a mark as absent: a cut-short write leaves
//   it absent.
//
// The caller holds a login that may write the files and serialises changes of
// one file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "skf/skf.h"
#include "util/ResultCode.h"

// Whether bytes hold a whole file of one format (its writer's rule).
using ContentCheck = bool (*)(const std::vector<uint8_t> &content);

// The step of a change that failed, for the callers' own records.
enum class ChangeStep {
    Inspect,    // reading what is there
    DeleteOld,  // deleting the file under its own name
    Write,      // any other step: copies, marks, the new file
};

// The name of the copy a rewrite keeps, and of the mark a replacement keeps.
std::string rewriteCopyName(const std::string &name);
std::string replaceMarkName(const std::string &name);

// Replaces (or creates) the file with content, which must pass check. On
// failure failed (may be null) names the step, and readers see the old
// content (or none, as before).
ResultCode rewriteModuleFile(const std::string &name, const std::vector<uint8_t> &content,
                             uint32_t readRights, uint32_t writeRights, HAPPLICATION application,
                             ContentCheck check, ChangeStep *failed = nullptr);
// Removes the file and its copy in an order that never lets an older content
// show again; a missing file is no error.
ResultCode eraseModuleFile(const std::string &name, HAPPLICATION application, ContentCheck check);

// Whether readRewrittenFile logs a file that has no copy at all as the key's
// read would.
enum class IfMissing { Quiet, Log };
// The content readers see (see above); SAR_FILE_NOT_EXIST when there is none.
ResultCode readRewrittenFile(const std::string &name, std::vector<uint8_t> &content,
                             HAPPLICATION application, ContentCheck check,
                             IfMissing ifMissing = IfMissing::Quiet);
// exists = 1 when readRewrittenFile would find content.
ResultCode rewrittenFileExists(const std::string &name, int &exists, HAPPLICATION application,
                               ContentCheck check);

// Deletes the file if it is there, then writes content under the mark.
ResultCode replaceModuleFile(const std::string &name, const std::vector<uint8_t> &content,
                             uint32_t readRights, uint32_t writeRights, HAPPLICATION application,
                             ChangeStep *failed = nullptr);
// Deletes the file (its absence is the key's failure, passed on), then any mark.
ResultCode removeReplacedFile(const std::string &name, HAPPLICATION application);
// The file's content; SAR_FILE_NOT_EXIST also while it carries a mark.
ResultCode readReplacedFile(const std::string &name, std::vector<uint8_t> &content,
                            HAPPLICATION application);
// Whether a listing of the application's files shows name with a mark.
bool markedInListing(const std::string &name, const std::vector<std::string> &files);
