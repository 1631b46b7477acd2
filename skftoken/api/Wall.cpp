// Calls of the interface that this token does not offer: RSA-era device
// commands, certificates in containers and ECC key agreement.
#include "Wall.h"

// The stubs answer at once and ignore their arguments, yet remain exported so that a program
// linked against the full interface still finds the symbols. They do not go through wall(), so
// they neither start the event cursor nor act on a requested kill.
SKF_EXPORT ULONG SKF_Transmit(DEVHANDLE, BYTE *, ULONG, BYTE *, ULONG *) {
    return SAR_NOTSUPPORTYETERR;
}
SKF_EXPORT ULONG SKF_ImportCertificate(HCONTAINER, BOOL, BYTE *, ULONG) {
    return SAR_NOTSUPPORTYETERR;
}
SKF_EXPORT ULONG SKF_ExportCertificate(HCONTAINER, BOOL, BYTE *, ULONG *) {
    return SAR_NOTSUPPORTYETERR;
}
// No handle is written through the last parameter, so the caller must go by the result code.
SKF_EXPORT ULONG SKF_GenerateAgreementDataWithECC(HCONTAINER, ULONG, ECCPUBLICKEYBLOB *, BYTE *,
                                                  ULONG, HANDLE *) {
    return SAR_NOTSUPPORTYETERR;
}
SKF_EXPORT ULONG SKF_GenerateAgreementDataAndKeyWithECC(HANDLE, ULONG, ECCPUBLICKEYBLOB *,
                                                        ECCPUBLICKEYBLOB *, ECCPUBLICKEYBLOB *,
                                                        BYTE *, ULONG, BYTE *, ULONG, HANDLE *) {
    return SAR_NOTSUPPORTYETERR;
}
SKF_EXPORT ULONG SKF_GenerateKeyWithECC(HANDLE, ECCPUBLICKEYBLOB *, ECCPUBLICKEYBLOB *, BYTE *,
                                        ULONG, HANDLE *) {
    return SAR_NOTSUPPORTYETERR;
}
