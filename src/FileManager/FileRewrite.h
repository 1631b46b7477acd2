// Rewriting a whole file in the key application so that a crash or a pulled
// key at any moment leaves either the old or the new content readable.
//
// The key writes each call atomically but has no rename, and a rewrite needs
// three calls (delete, create, write). So the old content is first saved under
// a backup name (the file name followed by '~', a character no valid file
// name holds), then the file is deleted, created and written, and only then
// is the backup removed. Readers take the file when it holds its content and
// otherwise the backup. A file whose bytes are all zero was created but never
// written (the key zero-fills new files): it counts as missing. So the
// rewritten formats must never be empty or all zero, which holds for account
// records and PIN archives.
//
// The caller holds a login that may write the file and serialises rewrites of
// one file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "skf/skf.h"
#include "util/ResultCode.h"

// The name under which a rewrite keeps the old content.
std::string backupFileName(const std::string &name);

// Replaces (or creates) the file with content (at least one byte not zero).
// On failure the old content (or the old absence) is what readers see.
ResultCode rewriteModuleFile(const std::string &name, const std::vector<uint8_t> &content,
                             uint32_t readRights, uint32_t writeRights, HAPPLICATION application);
// Removes the file and any backup of it; a missing file is no error.
ResultCode eraseModuleFile(const std::string &name, HAPPLICATION application);
// The file's content, or its backup's when a rewrite was cut short.
// SAR_FILE_NOT_EXIST when neither holds content.
ResultCode readRewrittenFile(const std::string &name, std::vector<uint8_t> &content,
                             HAPPLICATION application);
// exists = 1 when readRewrittenFile would find content.
ResultCode rewrittenFileExists(const std::string &name, int &exists, HAPPLICATION application);
