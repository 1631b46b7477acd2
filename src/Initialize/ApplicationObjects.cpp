/*
 * Lists the key's containers and files, looks objects up by name and removes the workspace
 * application. Both listings go through one helper that asks for the size, fetches the names and
 * splits them. objectExists searches a fresh listing on every call, and deleteApplication asks it
 * first, then clears the shared handles only after the key reports the deletion done.
 */
#include "Initialize/ApplicationObjects.h"

#include "FileManager/ApplicationLookup.h"
#include "Logger/Logger.h"
#include "util/Constants.h"
#include "util/WipeGuard.h"

namespace {

// No key lists more names than this; a longer answer is taken for a faulty one.
constexpr ULONG MAX_NAME_LIST_SIZE = 1u << 20;

using EnumCall = ULONG (*)(HAPPLICATION, LPSTR, ULONG *);

// The two-call enumeration pattern, sized by what the key reports.
ResultCode listNames(EnumCall call, const char *callName, HAPPLICATION application,
                     bool emptyIsError, const char *emptyMessage, std::vector<std::string> &names) {
    if (application == nullptr) {
        QLOG(INIT, "No %s available.", "application");
        return ERR_NO_APPLICATION;
    }
    ULONG size = 0;
    // The null buffer makes this a size query; the names come with the second call.
    ULONG rv = call(application, nullptr, &size);
    if (rv != SAR_OK) {
        QLOG(INIT, "%s Error, rv=0x%08x.", callName, rv);
        return rv;
    }
    if (size == 0) {
        // An empty answer differs by caller: containers give SAR_OK with names untouched, files
        // give SAR_FAIL, which inspectApplication reads as a half-made key.
        if (!emptyIsError) return SAR_OK;
        QLOG(INIT, "%s", emptyMessage);
        return SAR_FAIL;
    }
    // Checked before the allocation, which keeps the buffer bounded and the size + 1 below from
    // wrapping to 0.
    if (size > MAX_NAME_LIST_SIZE) {
        QLOG(INIT, "%s Error, rv=0x%08x.", callName, static_cast<unsigned>(SAR_FAIL));
        return SAR_FAIL;
    }
    // One spare zero byte, so that a list the key did not terminate still ends.
    std::vector<uint8_t> list(size + 1, 0);
    // Declared after list, so it is destroyed first, while the buffer still exists.
    WipeGuard wipeList(list);
    // size still holds the reported length, one less than the buffer: for 10 reported bytes the
    // buffer has 11, and the key is never offered the last one.
    rv = call(application, reinterpret_cast<LPSTR>(list.data()), &size);
    if (rv != SAR_OK) {
        QLOG(INIT, "%s Error, rv=0x%08x.", callName, rv);
        return rv;
    }
    for (std::string &name :
         enumStrSplit(reinterpret_cast<const char *>(list.data()), list.size())) {
        names.push_back(std::move(name));
    }
    return SAR_OK;
}

}  // namespace

ResultCode listContainers(std::vector<std::string> &names, HAPPLICATION application) {
    return listNames(&SKF_EnumContainer, "SKF_EnumContainer", application, false, "", names);
}

ResultCode listFiles(std::vector<std::string> &names, HAPPLICATION application) {
    return listNames(&SKF_EnumFiles, "SKF_EnumFiles", application, true,
                     "No files were found in application.", names);
}

bool objectExists(int kind, const std::string &name, const DeviceHandles &handles) {
    std::vector<std::string> names;
    ResultCode rv = SAR_FAIL;
    // The kind arrives as a plain int, so a value outside the enum is possible and ends in default
    // as "not there".
    switch (static_cast<ObjectKind>(kind)) {
        case ObjectKind::APPLICATION: {
            rv = listApplications(names, handles.hDev.load());
            break;
        }
        case ObjectKind::CONTAINER:
            rv = listContainers(names, handles.hApp.load());
            break;
        case ObjectKind::FILE:
            rv = listFiles(names, handles.hApp.load());
            break;
        default:
            return false;
    }
    if (rv != SAR_OK) return false;
    for (const std::string &listed : names) {
        if (listed == name) return true;
    }
    return false;
}

ResultCode deleteApplication() {
    DEVHANDLE device = deviceHandles.hDev.load();
    if (device == nullptr) {
        QLOG(INIT, "No %s available.", "device");
        return ERR_NO_DEVICE;
    }
    if (!objectExists(static_cast<int>(ObjectKind::APPLICATION), APPLICATION_NAME, deviceHandles)) {
        QLOG(INIT, "The specified application %s does not exist.", APPLICATION_NAME);
        return SAR_OK;
    }
    // The cast only fits the name to the LPSTR parameter.
    ULONG rv = SKF_DeleteApplication(device, reinterpret_cast<LPSTR>(const_cast<char *>(APPLICATION_NAME)));
    if (rv != SAR_OK) {
        QLOG(INIT, "SKF_DeleteApplication Error, rv=0x%08x.", rv);
        return rv;
    }
    QLOG(INIT, "Delete application %s successfully.", APPLICATION_NAME);
    // The handles name an application that is gone; the key answers every
    // later use of them with an error, so they are dropped, not closed.
    deviceHandles.hApp = nullptr;
    deviceHandles.hAdminCntr = nullptr;
    deviceHandles.hUserCntr = nullptr;
    return SAR_OK;
}
