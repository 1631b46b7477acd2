/*
 * Asks the SKF library about keys and PINs and turns its C-style answers into strings, counters
 * and protobuf fields. The PIN query needs the application handle that other code opened and
 * shares through deviceHandles, while the enumeration works without an open key. Filling the
 * module information makes no library call: it copies a DEVINFO the caller has already read.
 * Nothing is remembered between calls.
 */
#include "server/ManagerServiceQueries.h"

#include <cstdio>
#include <cstring>

#include "KeyManager/DeviceHandles.h"
#include "Logger/Logger.h"
#include "util/Constants.h"

namespace {

// A list longer than this is not a list of device names.
constexpr ULONG MAX_DEVICE_LIST = 64 * 1024;

void copyVersion(const VERSION &from, ModuleInfo::VERSION *to) {
    to->set_major(from.major);
    to->set_minor(from.minor);
}

}  // namespace

ResultCode queryPinInfo(ULONG pinType, ULONG *maxRetries, ULONG *remainingRetries,
                        BOOL *defaultPin) {
    // Loaded once into a local, so the null test and the library call use the same handle even if
    // another thread replaces the shared one in between.
    HAPPLICATION application = deviceHandles.hApp.load();
    if (application == nullptr) {
        QLOG(CRYPTO, "No %s available.", "application");
        return ERR_NO_APPLICATION;
    }
    // ULONG is unsigned, so this one comparison leaves just 0 and 1.
    if (pinType > 1) {
        std::fputs("ERR: pin type\n", stderr);
        return ERR_GENERIC;
    }
    // The library's code is dropped here and callers see ERR_GENERIC, whereas listDeviceNames
    // returns the SKF code itself.
    if (SKF_GetPINInfo(application, pinType, maxRetries, remainingRetries, defaultPin) != SAR_OK) {
        std::fputs("ERR: get pin info\n", stderr);
        return ERR_GENERIC;
    }
    return 0;
}

ResultCode listDeviceNames(std::vector<std::string> &out) {
    ULONG size = 0;
    // With a null buffer the call only reports the size needed; the second call below fetches the
    // names.
    ULONG rv = SKF_EnumDev(TRUE, nullptr, &size);
    if (rv != SAR_OK) {
        QLOG(INFO, "SKF_EnumDev Error, rv= 0x%08x", rv);
        return rv;
    }
    if (size == 0) {
        QLOG(INFO, "SKF_EnumDev OK, But listLen is 0");
        out.clear();
        return 0;
    }
    // Checked before the allocation, so a wild size neither claims that much memory nor overflows
    // in size + 1.
    if (size > MAX_DEVICE_LIST) {
        QLOG(INFO, "SKF_EnumDev Error, rv= 0x%08x", static_cast<ULONG>(SAR_INDATALENERR));
        return SAR_INDATALENERR;
    }
    // One byte more than reported, always zero: a list the library did not end
    // still ends inside the buffer.
    std::vector<CHAR> buffer(size + 1, 0);
    rv = SKF_EnumDev(TRUE, buffer.data(), &size);
    if (rv != SAR_OK) {
        QLOG(INFO, "SKF_EnumDev Error, rv= 0x%08x", rv);
        return rv;
    }
    QLOG(INFO, "SKF_EnumDev Ok, rv= 0x%08x", rv);
    // The second call rewrites size, and the keys attached may have changed since the first, so
    // the scan is held to the buffer.
    const size_t used = size < buffer.size() ? size : buffer.size();
    std::vector<std::string> names;
    std::string current;
    bool previousZero = false;
    // Names are separated by a zero and the list ends with two. For A 0 B 0 0, size 5, the zero at
    // index 1 stores A, the one at 3 stores B, and the one at 4 follows another zero and stops the
    // loop.
    for (size_t i = 0; i < used; ++i) {
        const char c = static_cast<char>(buffer[i]);
        if (c != 0) {
            current.push_back(c);
            previousZero = false;
            continue;
        }
        if (previousZero) break;
        if (!current.empty()) names.push_back(current);
        current.clear();
        previousZero = true;
    }
    // Keeps a last name whose closing zero lies outside the counted bytes, such as B in A 0 B with
    // size 3.
    if (!current.empty()) names.push_back(current);
    out.swap(names);
    return 0;
}

// Stops at the first zero, or takes all size bytes when there is none: a 4-byte field holding a b
// 0 x gives "ab", and a b c d gives "abcd".
std::string fixedFieldText(const CHAR *field, size_t size) {
    const void *zero = std::memchr(field, 0, size);
    const size_t length =
        zero == nullptr ? size : static_cast<size_t>(static_cast<const CHAR *>(zero) - field);
    return std::string(reinterpret_cast<const char *>(field), length);
}

void fillModuleInfo(const DEVINFO &device, ModuleInfo *info) {
    ModuleInfo::QELM_VERSION *product = info->mutable_version();
    product->set_name(PRODUCT_NAME);
    product->set_model(PRODUCT_MODEL);
    product->set_version(PRODUCT_VERSION);
    product->set_buildid(PRODUCT_REVISION);
    info->set_algsymcap(device.AlgSymCap);
    info->set_algasymcap(device.AlgAsymCap);
    info->set_alghashcap(device.AlgHashCap);

    ModuleInfo::DEVINFO *dev = info->mutable_dev();
    copyVersion(device.Version, dev->mutable_version());
    dev->set_manufacturer(fixedFieldText(device.Manufacturer, sizeof(device.Manufacturer)));
    dev->set_issuer(fixedFieldText(device.Issuer, sizeof(device.Issuer)));
    dev->set_label(fixedFieldText(device.Label, sizeof(device.Label)));
    dev->set_serialnumber(fixedFieldText(device.SerialNumber, sizeof(device.SerialNumber)));
    copyVersion(device.HWVersion, dev->mutable_hwversion());
    copyVersion(device.FirmwareVersion, dev->mutable_firmwareversion());
    dev->set_algsymcap(device.AlgSymCap);
    dev->set_algasymcap(device.AlgAsymCap);
    dev->set_alghashcap(device.AlgHashCap);
    dev->set_devauthalgid(device.DevAuthAlgId);
    dev->set_totalspace(device.TotalSpace);
    dev->set_freespace(device.FreeSpace);
    dev->set_maxeccbuffersize(device.MaxECCBufferSize);
    dev->set_maxbuffersize(device.MaxBufferSize);
    // Each byte becomes one entry of a repeated field. Adding appends, so a message filled twice
    // would hold these bytes twice.
    for (BYTE byte : device.Reserved) dev->add_reserved(byte);
}
