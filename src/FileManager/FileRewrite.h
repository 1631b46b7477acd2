// Replacing files in the key application so that a crash, a pulled key or a
// failed call at any moment leaves what readers see either as it was or as it
// was meant to become. The key writes each call as a whole but has no rename,
// and a created file holds whatever the key fills new files with (zero bytes
// on some keys, 0xFF on others) until it is written. Keys are small, so a
// nearly full key is an everyday state: every change says how much room it
// needs, and a change that does not find it fails with the old content kept.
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
//   rewrite needs free room for the larger of the old and the new content (a
//   first write twice the new one; an erase none). A change of a single byte
//   (a try counter going down or back up) is written in place instead: one
//   byte changes at once on any key, so it needs no copy and no room at all.
//
// - Replaced files (CRLs, trusted CA certificates), content an administrator
//   imports, possibly large, with no format of their own. Beside NAME two
//   names of its length are kept while it changes (NAME may already be as
//   long as a key allows; so replaced files differ in more than their first
//   character): a copy, NAME with its first character made '+', and a mark,
//   the same with '~'. A replacement writes the copy with the old content,
//   then the mark; while the mark and the copy stand, readers take the copy;
//   NAME is then deleted and written anew, and the mark and the copy go. It
//   needs free room for the larger of the two contents and the one byte of the
//   mark (a first import its content and the mark). A key without that room
//   gets the older way, which needs room for what the new content adds to the
//   old and the mark: NAME is deleted, then written under the mark alone, and
//   readers take a file with a mark but no copy as absent (or, for a kind
//   whose content can be checked, as what it holds when that is whole); a
//   write that does not fit then puts the old content back.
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

// The names of the copy a rewrite keeps, and of the copy and the mark a
// replacement keeps.
std::string rewriteCopyName(const std::string &name);
std::string replaceCopyName(const std::string &name);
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
// Removes a copy that stands beside a whole file (what a change cut short
// after its new content was written leaves), so that it takes no room.
ResultCode settleRewrittenFile(const std::string &name, HAPPLICATION application,
                               ContentCheck check);

// What readers see of a replaced file once a change returns, whatever its
// result: the content from before, the new content, nothing although there
// was content before, or (the key could not be read) not known.
enum class ReplaceOutcome { Unchanged, Replaced, Removed, Unknown };

// Replaces (or creates) the file with content. whole (may be null) judges a
// file that stands beside a mark alone; without it such a file is absent. On
// failure failed names the step and outcome what readers see now.
ResultCode replaceModuleFile(const std::string &name, const std::vector<uint8_t> &content,
                             uint32_t readRights, uint32_t writeRights, HAPPLICATION application,
                             ContentCheck whole, ChangeStep *failed = nullptr,
                             ReplaceOutcome *outcome = nullptr);
// Removes the file with its copy and mark. When readers saw no content the
// key's code for a missing file comes back (leftovers are removed all the same).
ResultCode removeReplacedFile(const std::string &name, HAPPLICATION application,
                              ContentCheck whole, ReplaceOutcome *outcome = nullptr);
// The content readers see; SAR_FILE_NOT_EXIST when there is none.
ResultCode readReplacedFile(const std::string &name, std::vector<uint8_t> &content,
                            HAPPLICATION application, ContentCheck whole);
// Leaves the file alone under its name, with what readers saw: a change cut
// short is finished from its copy, a stale copy or a mark beside a whole file
// goes, and a file whose write was cut short goes with its mark
// (incompleteRemoved, may be null, then set).
ResultCode settleReplacedFile(const std::string &name, HAPPLICATION application,
                              ContentCheck whole, bool *incompleteRemoved = nullptr);
// The replaced files whose names begin with prefix that a listing of the
// application shows under any of their three names, in listing order.
std::vector<std::string> replacedFilesInListing(const std::string &prefix,
                                                const std::vector<std::string> &files);
