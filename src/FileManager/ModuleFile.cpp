/*
 * Reads, writes, deletes and inspects files in a key application through SKF calls, and loads
 * files of the host into memory. Each key function passes its handle and name through one shared
 * check, then makes its SKF calls, logs a failure and hands the key's code back. Creating a file
 * and filling it are separate key calls, so keeping old content through a failure is left to the
 * callers. Nothing is remembered between calls.
 */
#include "FileManager/ModuleFile.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "Logger/Logger.h"
#include "util/WipeGuard.h"

namespace {

// The SKF calls take a non-const string pointer. The result borrows the buffer of name, so it may
// be used only while name lives unchanged.
LPSTR keyText(const std::string &name) {
    return reinterpret_cast<LPSTR>(const_cast<char *>(name.c_str()));
}

// The common checks before any key call.
ResultCode checkArguments(const std::string &name, HAPPLICATION application) {
    if (application == nullptr) {
        QLOG(INFO, "No %s available.", "application");
        return ERR_NO_APPLICATION;
    }
    // The key gets a C string that ends at the first zero byte: a name of "ab", a zero byte and
    // "c" would act on the file "ab". Only the length is logged, since %s would stop there too.
    if (name.find('\0') != std::string::npos) {
        QLOG(INFO, "Invalid file name, %zu bytes.", name.size());
        return ERR_BAD_PARAM;
    }
    return RESULT_OK;
}

// unique_ptr does not call its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
};

// Governs only the log line on success; failures are logged either way.
enum class Announce { Yes, No };

ResultCode createChecked(const std::string &name, ULONG size, uint32_t readRights,
                         uint32_t writeRights, HAPPLICATION application) {
    ULONG rv = SKF_CreateFile(application, keyText(name), size, readRights, writeRights);
    if (rv != SAR_OK) QLOG(INFO, "Create file %s failed, rv=0x%08x.", name.c_str(), rv);
    return rv;
}

ResultCode write(const std::string &name, const std::vector<uint8_t> &content, uint32_t readRights,
                 uint32_t writeRights, HAPPLICATION application, Announce announce) {
    ResultCode rv = checkArguments(name, application);
    if (rv != RESULT_OK) return rv;
    // Checked before the create call, so content that is too large leaves no file behind.
    if (content.size() > MAX_MODULE_FILE_SIZE) {
        QLOG(INFO, "Create file %s failed, rv=0x%08x.", name.c_str(), SAR_INDATALENERR);
        return SAR_INDATALENERR;
    }
    ULONG size = static_cast<ULONG>(content.size());
    rv = createChecked(name, size, readRights, writeRights, application);
    if (rv != SAR_OK) return rv;
    // Empty content is valid: the file is created with size 0 and no write call is made.
    if (size > 0) {
        rv = SKF_WriteFile(application, keyText(name), 0, const_cast<BYTE *>(content.data()),
                           size);
        // The file created above stays on the key when this write fails; the caller has to delete
        // it or recognise it as incomplete.
        if (rv != SAR_OK) {
            QLOG(INFO, "Write file %s failed, rv=0x%08x.", name.c_str(), rv);
            return rv;
        }
    }
    if (announce == Announce::Yes) QLOG(INFO, "File %s has been saved", name.c_str());
    return RESULT_OK;
}

}  // namespace

ResultCode writeModuleFile(const std::string &name, const std::vector<uint8_t> &content,
                           uint32_t readRights, uint32_t writeRights, HAPPLICATION application) {
    return write(name, content, readRights, writeRights, application, Announce::Yes);
}

// Changes bytes of an existing file without creating it: offset 4 with one byte touches only the
// fifth byte. Whether the range fits the file is left to the key.
ResultCode overwriteModuleFile(const std::string &name, uint32_t offset,
                               const std::vector<uint8_t> &bytes, HAPPLICATION application) {
    ResultCode rv = checkArguments(name, application);
    if (rv != RESULT_OK) return rv;
    // Unlike a whole write, an overwrite with no bytes is refused.
    if (bytes.empty() || bytes.size() > MAX_MODULE_FILE_SIZE) {
        QLOG(INFO, "Write file %s failed, rv=0x%08x.", name.c_str(), SAR_INDATALENERR);
        return SAR_INDATALENERR;
    }
    rv = SKF_WriteFile(application, keyText(name), offset, const_cast<BYTE *>(bytes.data()),
                       static_cast<ULONG>(bytes.size()));
    if (rv != SAR_OK) {
        QLOG(INFO, "Write file %s failed, rv=0x%08x.", name.c_str(), rv);
        return rv;
    }
    QLOG(INFO, "File %s has been saved", name.c_str());
    return RESULT_OK;
}

ResultCode writeModuleFileCopy(const std::string &name, const std::vector<uint8_t> &content,
                               uint32_t readRights, uint32_t writeRights,
                               HAPPLICATION application) {
    return write(name, content, readRights, writeRights, application, Announce::No);
}

// Reserves the file without writing it; overwriteModuleFile can fill it afterwards.
ResultCode createModuleFile(const std::string &name, uint32_t size, uint32_t readRights,
                            uint32_t writeRights, HAPPLICATION application) {
    ResultCode rv = checkArguments(name, application);
    if (rv != RESULT_OK) return rv;
    return createChecked(name, size, readRights, writeRights, application);
}

// On a key error exists is 0 as well, so the result must be checked before 0 is taken to mean
// absent. Bad arguments leave exists untouched.
ResultCode moduleFileExists(const std::string &name, int &exists, HAPPLICATION application) {
    ResultCode rv = checkArguments(name, application);
    if (rv != RESULT_OK) return rv;
    exists = 0;
    FILEATTRIBUTE attributes{};
    rv = SKF_GetFileInfo(application, keyText(name), &attributes);
    if (rv == SAR_OK) {
        exists = 1;
        return RESULT_OK;
    }
    if (rv == SAR_FILE_NOT_EXIST) return RESULT_OK;
    QLOG(INFO, "Get file %s failed, rv=0x%08x.", name.c_str(), rv);
    return rv;
}

// Here a missing file is an error, and both rights keep their former values on failure.
ResultCode moduleFileRights(const std::string &name, uint32_t &readRights, uint32_t &writeRights,
                            HAPPLICATION application) {
    ResultCode rv = checkArguments(name, application);
    if (rv != RESULT_OK) return rv;
    FILEATTRIBUTE attributes{};
    rv = SKF_GetFileInfo(application, keyText(name), &attributes);
    if (rv != SAR_OK) {
        QLOG(INFO, "Get file %s failed, rv=0x%08x.", name.c_str(), rv);
        return rv;
    }
    readRights = attributes.ReadRights;
    writeRights = attributes.WriteRights;
    return RESULT_OK;
}

namespace {

// The key's code for a missing file is returned and logged like any other failure; callers that
// tolerate absence must test for it.
ResultCode remove(const std::string &name, HAPPLICATION application, Announce announce) {
    ResultCode rv = checkArguments(name, application);
    if (rv != RESULT_OK) return rv;
    rv = SKF_DeleteFile(application, keyText(name));
    if (rv != SAR_OK) {
        QLOG(INFO, "Delete file %s failed, rv=0x%08x.", name.c_str(), rv);
    } else if (announce == Announce::Yes) {
        QLOG(INFO, "%s has been deleted.", name.c_str());
    }
    return rv;
}

}  // namespace

ResultCode deleteModuleFile(const std::string &name, HAPPLICATION application) {
    return remove(name, application, Announce::Yes);
}

ResultCode deleteModuleFileCopy(const std::string &name, HAPPLICATION application) {
    return remove(name, application, Announce::No);
}

// content changes only after the whole read has succeeded, so a failure leaves the caller's old
// bytes in place.
ResultCode readModuleFile(const std::string &name, std::vector<uint8_t> &content,
                          HAPPLICATION application) {
    ResultCode rv = checkArguments(name, application);
    if (rv != RESULT_OK) return rv;
    FILEATTRIBUTE attributes{};
    rv = SKF_GetFileInfo(application, keyText(name), &attributes);
    if (rv != SAR_OK) {
        QLOG(INFO, "SKF_GetFileInfo Error, rv=0x%08x, file name is: %s", rv, name.c_str());
        return rv;
    }
    // Bounds the allocation below, whose size comes from the key.
    if (attributes.FileSize > MAX_MODULE_FILE_SIZE) {
        QLOG(INFO, "SKF_GetFileInfo Error, rv=0x%08x, file name is: %s", SAR_INDATALENERR,
             name.c_str());
        return SAR_INDATALENERR;
    }
    std::vector<uint8_t> buffer(attributes.FileSize, 0);
    // Declared after buffer, so it is destroyed first, while the bytes still exist, on the error
    // return too.
    WipeGuard wipeBuffer(buffer);
    if (!buffer.empty()) {
        ULONG length = attributes.FileSize;
        rv = SKF_ReadFile(application, keyText(name), 0, attributes.FileSize, buffer.data(),
                          &length);
        if (rv != SAR_OK) {
            QLOG(INFO, "SKF_ReadFile Error, rv=0x%08x.", rv);
            return rv;
        }
    }
    QLOG(INFO, "The file %s was read.", name.c_str());
    // Wiped before assign, which may free the old storage or, when 10 bytes replace 100, leave the
    // other 90 in memory.
    secureWipe(content);
    content.assign(buffer.begin(), buffer.end());
    return RESULT_OK;
}
// An empty file counts as a failure here, unlike in readModuleFile, and content is touched only on
// success.
ResultCode readLocalFile(const std::string &path, std::string &content) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        QLOG(INFO, "Failed to open file: %s", path.c_str());
        return SAR_FAIL;
    }
    std::string text;
    char chunk[4096];
    WipeGuard wipeChunk(chunk);
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
        // Tested before appending, so text never exceeds the limit; a file of exactly that size
        // passes.
        if (text.size() + n > MAX_MODULE_FILE_SIZE) {
            QLOG(INFO, "Failed to open file: %s", path.c_str());
            secureWipe(text);
            return SAR_FAIL;
        }
        text.append(chunk, n);
    }
    // fread returns 0 at the end and on an error alike; without this test a partial read would
    // pass as the whole file.
    if (std::ferror(file.get())) {
        QLOG(INFO, "Failed to open file: %s", path.c_str());
        secureWipe(text);
        return SAR_FAIL;
    }
    if (text.empty()) {
        QLOG(INFO, "Nothing is read from the file: %s", path.c_str());
        return SAR_FAIL;
    }
    // After the swap text holds the caller's former content, which is what gets wiped.
    content.swap(text);
    secureWipe(text);
    return RESULT_OK;
}
