// Files of an application, guarded by their read and write rights.
#include <vector>

#include "Wall.h"

using namespace skft;

namespace {

// Turns a caller's name into bytes for the entry points that take one. It tells two failures
// apart: a name that cname refuses or that is empty gives SAR_INVALIDPARAMERR, while one longer
// than kMaxFileName gives SAR_NAMELENERR. The output is meaningful only on SAR_OK.
ULONG fileName(LPSTR s, Bytes *name) {
    if (!cname(s, kMaxFileName, name)) return SAR_INVALIDPARAMERR;
    if (name->empty()) return SAR_INVALIDPARAMERR;
    if (name->size() > kMaxFileName) return SAR_NAMELENERR;
    return SAR_OK;
}

}  // namespace

// Arguments are checked before the key state is opened, so a bad name or rights value never
// reaches writeKey. Inside, the create right is tested before the name is looked up, so a caller
// without that right gets the same answer whether or not the file exists.
SKF_EXPORT ULONG SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                                ULONG ulReadRights, ULONG ulWriteRights) {
    return wall([&]() -> ULONG {
        std::shared_ptr<AppObj> a;
        if (ULONG rv = resolve(hApplication, HType::App, "SKF_CreateFile", &a)) return rv;
        Bytes name;
        if (ULONG rv = fileName(szFileName, &name)) return rv;
        // Rights are matched against an 8-bit role mask, so anything above one byte is refused:
        // 0xFF passes, 0x100 does not.
        if (ulReadRights > 0xFF || ulWriteRights > 0xFF) return SAR_INVALIDPARAMERR;
        uint8_t roles = rolesOf(*a->conn, a->appUid);
        return writeKey(*a->conn, [&](KeyState &k, bool &dirty) -> ULONG {
            // The handle object carries only the application's uid, so the application is looked
            // up again in the current state. If it is gone, the handle counts as invalid.
            App *app = k.appByUid(a->appUid);
            if (!app) return SAR_INVALIDHANDLEERR;
            if (!allowed(app->createRights, roles)) return SAR_USER_NOT_LOGGED_IN;
            if (app->findFile(name)) return SAR_FILE_ALREADY_EXIST;
            // The sum is done in 64 bits so that a large size cannot wrap and seem to fit. With
            // space 1000 and 900 used, a size of 100 just fits and 101 gives SAR_NO_ROOM.
            if (app->files.size() >= kMaxFiles || ulFileSize > k.space ||
                uint64_t(k.usedSpace()) + ulFileSize > k.space)
                return SAR_NO_ROOM;
            File f;
            f.name = name;
            f.read = ulReadRights;
            f.write = ulWriteRights;
            // The full size is allocated and filled now. It stays fixed afterwards, because
            // SKF_WriteFile only overwrites bytes inside it.
            f.data.assign(ulFileSize, createdFileFill(a->conn->dir));
            app->files.push_back(std::move(f));
            dirty = true;
            return SAR_OK;
        });
    });
}

SKF_EXPORT ULONG SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
    return wall([&]() -> ULONG {
        std::shared_ptr<AppObj> a;
        if (ULONG rv = resolve(hApplication, HType::App, "SKF_DeleteFile", &a)) return rv;
        Bytes name;
        if (ULONG rv = fileName(szFileName, &name)) return rv;
        uint8_t roles = rolesOf(*a->conn, a->appUid);
        return writeKey(*a->conn, [&](KeyState &k, bool &dirty) -> ULONG {
            App *app = k.appByUid(a->appUid);
            if (!app) return SAR_INVALIDHANDLEERR;
            // Walks with an iterator instead of calling findFile because erase needs the position.
            // The function returns right after the erase, since the iterator is no longer valid
            // then.
            for (auto it = app->files.begin(); it != app->files.end(); ++it) {
                if (it->name != name) continue;
                if (!allowed(it->write, roles)) return SAR_USER_NOT_LOGGED_IN;
                // The content is overwritten before erase gives up the buffer; afterwards it could
                // no longer be reached.
                wipe(it->data.data(), it->data.size());
                app->files.erase(it);
                dirty = true;
                return SAR_OK;
            }
            return SAR_FILE_NOT_EXIST;
        });
    });
}

// Listing asks for no role, so names are visible without a login. The list buffer and the size
// pointer are not checked here but handed to writeNameList as they came.
SKF_EXPORT ULONG SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG *pulSize) {
    return wall([&]() -> ULONG {
        std::shared_ptr<AppObj> a;
        if (ULONG rv = resolve(hApplication, HType::App, "SKF_EnumFiles", &a)) return rv;
        return readKey(*a->conn, [&](const KeyState &k) -> ULONG {
            const App *app = k.appByUid(a->appUid);
            if (!app) return SAR_INVALIDHANDLEERR;
            std::vector<Bytes> names;
            for (const auto &f : app->files) names.push_back(f.name);
            return writeNameList(names, szFileList, pulSize);
        });
    });
}

// Like the listing, this needs no role: size and rights can be read by a caller who may not read
// the content.
SKF_EXPORT ULONG SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName,
                                 FILEATTRIBUTE *pFileInfo) {
    return wall([&]() -> ULONG {
        std::shared_ptr<AppObj> a;
        if (ULONG rv = resolve(hApplication, HType::App, "SKF_GetFileInfo", &a)) return rv;
        Bytes name;
        if (ULONG rv = fileName(szFileName, &name)) return rv;
        if (!pFileInfo) return SAR_INVALIDPARAMERR;
        return readKey(*a->conn, [&](const KeyState &k) -> ULONG {
            const App *app = k.appByUid(a->appUid);
            if (!app) return SAR_INVALIDHANDLEERR;
            const File *f = app->findFile(name);
            if (!f) return SAR_FILE_NOT_EXIST;
            FILEATTRIBUTE info;
            // Zeroing first pads short names with NULs and keeps stray stack bytes out of the
            // structure that is copied to the caller in one piece.
            std::memset(&info, 0, sizeof info);
            // Names longer than the field are cut; the field has no room for a NUL then.
            std::memcpy(info.FileName, f->name.data(), std::min(f->name.size(), sizeof info.FileName));
            info.FileSize = ULONG(f->data.size());
            info.ReadRights = f->read;
            info.WriteRights = f->write;
            std::memcpy(pFileInfo, &info, sizeof info);
            return SAR_OK;
        });
    });
}

// Reads may come up short. For a 100-byte file, offset 90 with size 20 returns 10 bytes, offset
// 100 returns 0 bytes with success, and offset 101 is an error.
SKF_EXPORT ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                              ULONG ulSize, BYTE *pbOutData, ULONG *pulOutLen) {
    return wall([&]() -> ULONG {
        std::shared_ptr<AppObj> a;
        bool corrupt = false;
        if (ULONG rv = resolve(hApplication, HType::App, "SKF_ReadFile", &a, &corrupt)) return rv;
        Bytes name;
        if (ULONG rv = fileName(szFileName, &name)) return rv;
        if (!pulOutLen) return SAR_INVALIDPARAMERR;
        uint8_t roles = rolesOf(*a->conn, a->appUid);
        return readKey(*a->conn, [&](const KeyState &k) -> ULONG {
            const App *app = k.appByUid(a->appUid);
            if (!app) return SAR_INVALIDHANDLEERR;
            const File *f = app->findFile(name);
            if (!f) return SAR_FILE_NOT_EXIST;
            if (!allowed(f->read, roles)) return SAR_USER_NOT_LOGGED_IN;
            if (ulOffset > f->data.size()) return SAR_INVALIDPARAMERR;
            // The offset check above keeps this subtraction from wrapping below zero.
            std::size_t n = std::min<std::size_t>(ulSize, f->data.size() - ulOffset);
            // A null buffer asks for the length only. The answer is already clipped to the end of
            // the file, and it comes after the read right was checked.
            if (!pbOutData) {
                *pulOutLen = ULONG(n);
                return SAR_OK;
            }
            // A length of 0 means the caller did not say; trust the buffer.
            if (*pulOutLen != 0 && *pulOutLen < n) {
                *pulOutLen = ULONG(n);
                return SAR_BUFFER_TOO_SMALL;
            }
            if (n) std::memcpy(pbOutData, f->data.data() + ulOffset, n);
            // When resolve raised the corrupt flag, the lowest bit of the first returned byte is
            // flipped. Only the caller's copy changes; the stored file stays intact.
            if (corrupt && n) pbOutData[0] ^= 0x01;
            *pulOutLen = ULONG(n);
            return SAR_OK;
        });
    });
}

SKF_EXPORT ULONG SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                               BYTE *pbData, ULONG ulSize) {
    return wall([&]() -> ULONG {
        std::shared_ptr<AppObj> a;
        if (ULONG rv = resolve(hApplication, HType::App, "SKF_WriteFile", &a)) return rv;
        Bytes name;
        if (ULONG rv = fileName(szFileName, &name)) return rv;
        // A null pointer is accepted together with size 0, which makes the call an empty write.
        if (!pbData && ulSize) return SAR_INVALIDPARAMERR;
        uint8_t roles = rolesOf(*a->conn, a->appUid);
        return writeKey(*a->conn, [&](KeyState &k, bool &dirty) -> ULONG {
            App *app = k.appByUid(a->appUid);
            if (!app) return SAR_INVALIDHANDLEERR;
            File *f = app->findFile(name);
            if (!f) return SAR_FILE_NOT_EXIST;
            if (!allowed(f->write, roles)) return SAR_USER_NOT_LOGGED_IN;
            // Unlike a read, a write is not clipped: it fits whole or nothing is changed. For a
            // 100-byte file at offset 90, 10 bytes pass and 11 give SAR_INDATALENERR. Adding in 64
            // bits stops a huge offset from wrapping into range.
            if (uint64_t(ulOffset) + ulSize > f->data.size()) return SAR_INDATALENERR;
            if (ulSize) std::memcpy(f->data.data() + ulOffset, pbData, ulSize);
            dirty = true;
            return SAR_OK;
        });
    });
}
