// The header's structures must match the interface's packed byte layout; a
// wrong packing or a 64-bit ULONG moves these numbers.
#include <gtest/gtest.h>
#include <skf/skf.h>

#include <cstddef>

// The expected numbers are those of byte packing with a 4-byte ULONG. In DEVINFO the version
// fields from offset 194 take two bytes apiece, so AlgSymCap starts at 198. That is no multiple of
// 4, and natural alignment would push it and the fields behind it to higher offsets.
TEST(SkfAbi, StructureSizesAndOffsets) {
    struct Row {
        const char *what;
        size_t actual, expected;
    };
    // Offsets are listed beside the sizes because a total can be right while a field inside has
    // moved. ECCCIPHERBLOB ends in a one-byte Cipher at 164, which gives 165; alignment would
    // round it up to 168. In ENVELOPEDKEYBLOB, 12 + 64 gives 76 and 76 + 132 gives 208.
    const Row rows[] = {
        {"ULONG", sizeof(ULONG), 4},
        {"BOOL", sizeof(BOOL), 4},
        {"VERSION", sizeof(VERSION), 2},
        {"DEVINFO", sizeof(DEVINFO), 294},
        {"DEVINFO.Issuer", offsetof(DEVINFO, Issuer), 66},
        {"DEVINFO.Label", offsetof(DEVINFO, Label), 130},
        {"DEVINFO.SerialNumber", offsetof(DEVINFO, SerialNumber), 162},
        {"DEVINFO.HWVersion", offsetof(DEVINFO, HWVersion), 194},
        {"DEVINFO.AlgSymCap", offsetof(DEVINFO, AlgSymCap), 198},
        {"DEVINFO.DevAuthAlgId", offsetof(DEVINFO, DevAuthAlgId), 210},
        {"DEVINFO.TotalSpace", offsetof(DEVINFO, TotalSpace), 214},
        {"DEVINFO.MaxBufferSize", offsetof(DEVINFO, MaxBufferSize), 226},
        {"DEVINFO.Reserved", offsetof(DEVINFO, Reserved), 230},
        {"ECCPUBLICKEYBLOB", sizeof(ECCPUBLICKEYBLOB), 132},
        {"ECCPUBLICKEYBLOB.Y", offsetof(ECCPUBLICKEYBLOB, YCoordinate), 68},
        {"ECCPRIVATEKEYBLOB", sizeof(ECCPRIVATEKEYBLOB), 68},
        {"ECCCIPHERBLOB", sizeof(ECCCIPHERBLOB), 165},
        {"ECCCIPHERBLOB.HASH", offsetof(ECCCIPHERBLOB, HASH), 128},
        {"ECCCIPHERBLOB.CipherLen", offsetof(ECCCIPHERBLOB, CipherLen), 160},
        {"ECCCIPHERBLOB.Cipher", offsetof(ECCCIPHERBLOB, Cipher), 164},
        {"ECCSIGNATUREBLOB", sizeof(ECCSIGNATUREBLOB), 128},
        {"BLOCKCIPHERPARAM", sizeof(BLOCKCIPHERPARAM), 44},
        {"BLOCKCIPHERPARAM.IVLen", offsetof(BLOCKCIPHERPARAM, IVLen), 32},
        {"BLOCKCIPHERPARAM.PaddingType", offsetof(BLOCKCIPHERPARAM, PaddingType), 36},
        {"ENVELOPEDKEYBLOB.cbEncryptedPriKey", offsetof(ENVELOPEDKEYBLOB, cbEncryptedPriKey), 12},
        {"ENVELOPEDKEYBLOB.PubKey", offsetof(ENVELOPEDKEYBLOB, PubKey), 76},
        {"ENVELOPEDKEYBLOB.ECCCipherBlob", offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob), 208},
        {"FILEATTRIBUTE", sizeof(FILEATTRIBUTE), 44},
        {"FILEATTRIBUTE.ReadRights", offsetof(FILEATTRIBUTE, ReadRights), 36},
    };
    // EXPECT keeps the loop going, so one run names each row that differs.
    for (const auto &r : rows) EXPECT_EQ(r.actual, r.expected) << r.what;
}
