// Limits of the certificate store and its checks, in one place.
#pragma once

#include <cstddef>

// DER size of the certificate under test and of a CA or intermediate
// certificate; a larger certificate counts as unreadable.
constexpr size_t MAX_CERT_DER = 2048;
constexpr size_t MAX_CA_CERT_DER = 1024;
// A PEM text longer than this is not parsed at all. Chain checks can be asked
// for without a session, so every input is bounded before it is looked at.
constexpr size_t MAX_CERT_PEM_TEXT = 64 * 1024;
// Intermediates offered with one certificate. Chain building tries each
// against every CA known so far, pass after pass, so the work grows with the
// square of this number.
constexpr size_t MAX_INTERMEDIATE_CERTS = 8;
// The largest CRL that is decoded (checks and printing).
constexpr size_t MAX_CRL_DER = 1024 * 1024;
// The printed text of a CRL: at most this many bytes less one.
constexpr size_t CRL_TEXT_BUFFER = 1024 * 1024;
// Longest text value of one name attribute that counts as well formed.
constexpr size_t MAX_NAME_ATTRIBUTE = 256;
// The file listing of the key application read at a reload.
constexpr size_t MAX_FILE_LIST_BYTES = 64 * 1024;

// Limits of the certificate service, tested before it calls the store.
constexpr size_t MAX_LIST_COUNT = 128;
constexpr size_t MAX_CN_LENGTH = 128;
constexpr size_t MAX_CRL_COUNT = 3;
constexpr size_t MAX_CA_COUNT = 3;
constexpr size_t MAX_CERT_FILE_NAME_LENGTH = 28;

// The SM2 signer ID of every certificate and CRL signature.
constexpr const char *SM2_SIGNER_ID = "1234567812345678";
constexpr size_t SM2_SIGNER_ID_LENGTH = 16;
