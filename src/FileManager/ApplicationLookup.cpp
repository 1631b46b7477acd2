/*
 * Asks the key for its application names and looks for the daemon's own among them.
 * SKF_EnumApplication is called twice, first for the size and then for the list, which
 * enumStrSplit cuts into names.
 */
#include "FileManager/ApplicationLookup.h"

#include "KeyManager/DeviceHandles.h"
#include "Logger/Logger.h"
#include "util/Constants.h"
#include "util/WipeGuard.h"

namespace {
// No key lists more names than this; a longer answer is taken for a faulty one.
constexpr ULONG kMaxNameListSize = 1u << 20;
}  // namespace

// The five bytes "A", 0, "B", 0, 0 give A and B; the last zero ends the list.
std::vector<std::string> enumStrSplit(const char *list, size_t size) {
    std::vector<std::string> names;
    if (list == nullptr) return names;
    std::string name;
    WipeGuard wipeName(name);
    for (size_t i = 0; i < size; ++i) {
        if (list[i] != '\0') {
            name.push_back(list[i]);
            continue;
        }
        if (!name.empty()) {
            names.push_back(name);
            name.clear();
        }
        // The check on i keeps a leading zero from ending the list and from reading before its
        // start.
        if (i > 0 && list[i - 1] == '\0') break;
    }
    return names;
}

ResultCode listApplications(std::vector<std::string> &names, DEVHANDLE device) {
    if (device == nullptr) {
        QLOG(INIT, "No %s available.", "device");
        return ERR_NO_DEVICE;
    }
    ULONG size = 0;
    ULONG rv = SKF_EnumApplication(device, nullptr, &size);
    if (rv != SAR_OK) {
        QLOG(INIT, "SKF_EnumApplication Error, rv=0x%08x.", rv);
        return rv;
    }
    if (size == 0) {
        QLOG(INIT, "No applications found.");
        return SAR_FAIL;
    }
    // The size comes from the key, so it is bounded before memory is allocated for it.
    if (size > kMaxNameListSize) {
        QLOG(INIT, "SKF_EnumApplication Error, rv=0x%08x.", static_cast<unsigned>(SAR_FAIL));
        return SAR_FAIL;
    }
    // A spare zero byte ends a list that the key did not end itself.
    std::vector<char> list(size + 1, '\0');
    WipeGuard wipeList(list.data(), list.size());
    rv = SKF_EnumApplication(device, reinterpret_cast<LPSTR>(list.data()), &size);
    if (rv != SAR_OK) {
        QLOG(INIT, "SKF_EnumApplication Error, rv=0x%08x.", rv);
        return rv;
    }
    // Splits list.size() bytes, not size, to include the spare zero; otherwise an unterminated
    // last name would be dropped. names is unchanged on the failures above.
    for (std::string &name : enumStrSplit(list.data(), list.size()))
        names.push_back(std::move(name));
    return SAR_OK;
}

bool isInitialized() {
    DEVHANDLE device = deviceHandles.hDev.load();
    if (device == nullptr) {
        QLOG(INFO, "No %s available.", "device");
        return false;
    }
    std::vector<std::string> names;
    // A failed listing answers false, just like a missing application, so callers cannot tell them
    // apart.
    if (listApplications(names, device) != SAR_OK) return false;
    for (const std::string &name : names) {
        if (name == APPLICATION_NAME) return true;
    }
    return false;
}
