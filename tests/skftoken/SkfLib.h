// Loads an SKF library by path so the same tests run against this project's
// token or another implementation of the interface.
#pragma once
#include <dlfcn.h>
#include <skf/skf.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

// This list is expanded twice, once to declare a pointer for each name and once to fill it, so a
// function added here needs no other edit. The name must be declared in skf.h and exported by the
// loaded library, or the load throws.
#define SKF_TEST_FUNCTIONS(X)                                                                   \
    X(SKF_WaitForDevEvent) X(SKF_CancelWaitForDevEvent) X(SKF_EnumDev) X(SKF_ConnectDev)        \
    X(SKF_DisConnectDev) X(SKF_GetDevState) X(SKF_GetDevInfo) X(SKF_ChangeDevAuthKey)           \
    X(SKF_DevAuth) X(SKF_ChangePIN) X(SKF_GetPINInfo) X(SKF_VerifyPIN) X(SKF_UnblockPIN)        \
    X(SKF_ClearSecureState) X(SKF_CreateApplication) X(SKF_EnumApplication)                     \
    X(SKF_DeleteApplication) X(SKF_OpenApplication) X(SKF_CloseApplication) X(SKF_CreateFile)   \
    X(SKF_DeleteFile) X(SKF_EnumFiles) X(SKF_GetFileInfo) X(SKF_ReadFile) X(SKF_WriteFile)      \
    X(SKF_CreateContainer) X(SKF_DeleteContainer) X(SKF_OpenContainer) X(SKF_CloseContainer)    \
    X(SKF_EnumContainer) X(SKF_GetContainerType) X(SKF_GenRandom) X(SKF_GenECCKeyPair)          \
    X(SKF_ImportECCKeyPair) X(SKF_ECCSignData) X(SKF_ECCVerify) X(SKF_ECCExportSessionKey)      \
    X(SKF_ExtECCEncrypt) X(SKF_ExtECCDecrypt) X(SKF_ExtECCSign) X(SKF_ExtECCVerify)             \
    X(SKF_ExportPublicKey) X(SKF_ImportSessionKey) X(SKF_SetSymmKey) X(SKF_EncryptInit)         \
    X(SKF_Encrypt) X(SKF_EncryptUpdate) X(SKF_EncryptFinal) X(SKF_DecryptInit) X(SKF_Decrypt)   \
    X(SKF_DecryptUpdate) X(SKF_DecryptFinal) X(SKF_DigestInit) X(SKF_Digest)                    \
    X(SKF_DigestUpdate) X(SKF_DigestFinal) X(SKF_MacInit) X(SKF_Mac) X(SKF_MacUpdate)           \
    X(SKF_MacFinal) X(SKF_CloseHandle) X(SKF_GenExtECCKey) X(SKF_PrvKeyDecrypt)

// The token tool that shapes test keys: $SKF_TOKEN_CLI, by default the project's.
inline const char *skfTokenCli() {
    // A variable set to an empty string counts as unset, so the default applies then too.
    const char *p = std::getenv("SKF_TOKEN_CLI");
    return p && *p ? p : SKF_DEFAULT_CLI;
}

struct SkfLib {
// Taking the type from the header's declaration has the compiler check each call through the
// pointer against skf.h.
#define SKF_TEST_MEMBER(name) decltype(&::name) name = nullptr;
    SKF_TEST_FUNCTIONS(SKF_TEST_MEMBER)
#undef SKF_TEST_MEMBER

    // $SKF_LIBRARY names the library; by default the project's token.
    static const SkfLib &get() {
        // The library is loaded on the first call and shared afterwards; if the load throws, the
        // next call tries again.
        static SkfLib lib = load();
        return lib;
    }

private:
    static SkfLib load() {
        const char *path = std::getenv("SKF_LIBRARY");
        if (!path || !*path) path = SKF_DEFAULT_LIBRARY;
        // RTLD_NOW makes an unresolved function fail here and not in the middle of a test. No
        // dlclose follows, because the pointers are used after this function returns.
        void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!h) throw std::runtime_error(std::string("dlopen: ") + dlerror());
        SkfLib l;
// The name serves both as the member to set and, turned into text by #name, as the symbol to look
// up.
#define SKF_TEST_LOAD(name)                                                            \
    l.name = reinterpret_cast<decltype(&::name)>(dlsym(h, #name));                     \
    if (!l.name) throw std::runtime_error("missing symbol " #name);
        SKF_TEST_FUNCTIONS(SKF_TEST_LOAD)
#undef SKF_TEST_LOAD
        return l;
    }
};
