#include "FileManager/ApplicationLookup.h"

#include <cstring>

#include "KeyManager/DeviceHandles.h"
#include "Logger/Logger.h"
#include "util/Constants.h"

namespace {
// No key lists more names than this; a longer answer is taken for a faulty one.
constexpr ULONG kMaxNameListSize = 1u << 20;
}  // namespace

std::vector<std::string> enumStrSplit(const char *list, size_t size) {
    std::vector<std::string> names;
    size_t start = 0;
    while (list != nullptr && start < size && list[start] != '\0') {
        const void *end = memchr(list + start, '\0', size - start);
        size_t length = end != nullptr ? static_cast<size_t>(static_cast<const char *>(end) -
                                                             (list + start))
                                       : size - start;
        names.emplace_back(list + start, length);
        start += length + 1;
    }
    return names;
}

ULONG listApplications(DEVHANDLE device, std::vector<std::string> &names) {
    names.clear();
    ULONG size = 0;
    ULONG rv = SKF_EnumApplication(device, nullptr, &size);
    if (rv != SAR_OK) return rv;
    if (size == 0) return SAR_OK;
    if (size > kMaxNameListSize) return SAR_FAIL;
    std::vector<char> list(size + 1, '\0');
    rv = SKF_EnumApplication(device, reinterpret_cast<LPSTR>(list.data()), &size);
    if (rv != SAR_OK) return rv;
    names = enumStrSplit(list.data(), size < list.size() ? size : list.size());
    return SAR_OK;
}

bool isInitialized() {
    DEVHANDLE device = deviceHandles.hDev.load();
    if (device == nullptr) {
        QLOG(INFO, "No %s available.", "device");
        return false;
    }
    std::vector<std::string> names;
    if (listApplications(device, names) != SAR_OK) return false;
    for (const std::string &name : names) {
        if (name == APPLICATION_NAME) return true;
    }
    return false;
}
