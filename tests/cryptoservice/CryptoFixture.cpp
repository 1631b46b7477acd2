/*
 * Prepares the process-wide manager, salt source and user PIN archive once per suite, then gives
 * each test a fresh session that holds a random SM4 key. The key bytes stay in the fixture and the
 * device handle goes into the session, so wrap and unwrap can play the client against the service.
 * wrap and unwrap therefore depend on SetUp having run.
 */
#include "CryptoFixture.h"

#include <cstring>

#include "KeyManager/DeviceHandles.h"
#include "RoleManager/PinArchive.h"
#include "Session/RoleType.h"
#include "manager/Manager.h"

namespace {

// The PINs the token fixture gave the application.
const char *ADMIN_PIN = "AdminPin00000001";
const char *USER_PIN = "UserPin000000001";

}  // namespace

void CryptoServiceTest::SetUpTestSuite() {
    TokenKey &key = tokenKey();
    if (managerInstance == nullptr) managerInstance = Manager::create();
    setSaltSource(&fixedSalt);
    // The archive is written with administrator rights, as provisioning does.
    ASSERT_EQ(SKF_VerifyPIN(key.application, ADMIN_TYPE,
                            reinterpret_cast<LPSTR>(const_cast<char *>(ADMIN_PIN)), nullptr),
              SAR_OK);
    ASSERT_EQ(recordPinCode(ROLE_USER, USER_PIN, key.application), 0u);
    testServerPort();
}

void CryptoServiceTest::SetUp() {
    ASSERT_NO_FATAL_FAILURE(openTestSession(sid_));
    sessionKey_ = randomBytes(16);
    HANDLE key = nullptr;
    ASSERT_EQ(SKF_SetSymmKey(tokenKey().device, sessionKey_.data(), SGD_SM4_ECB, &key), SAR_OK);
    std::shared_ptr<Session> s = session();
    // The session object is shared, so its token, role and key handle change together under its
    // field lock.
    std::lock_guard<std::mutex> lock(s->fieldMutex);
    s->token = token_;
    s->role = ROLE_USER;
    s->sessionKey = key;
}

void CryptoServiceTest::TearDown() { managerInstance->sessionManager->removeAllSessions(); }

std::shared_ptr<Session> CryptoServiceTest::session() const {
    return managerInstance->sessionManager->getSession(sid_);
}

google::protobuf::RepeatedField<uint32_t> CryptoServiceTest::wrap(const Bytes &payload) const {
    Bytes wrapped = sm4Reference(false, true, true, sessionKey_, {}, payload);
    google::protobuf::RepeatedField<uint32_t> field;
    // The message carries one uint32 element per payload byte, not packed words.
    for (uint8_t byte : wrapped) field.Add(byte);
    return field;
}

Bytes CryptoServiceTest::unwrap(const google::protobuf::RepeatedField<uint32_t> &field) const {
    return sm4Reference(false, false, true, sessionKey_, {}, bytesOf(field));
}

Bytes CryptoServiceTest::bytesOf(const google::protobuf::RepeatedField<uint32_t> &field) {
    return Bytes(field.begin(), field.end());
}

Bytes sm4ParamImage(const Bytes &iv, uint32_t padding) {
    Bytes image(44, 0);
    // An empty vector may have a null data pointer, which memcpy must not get even for zero bytes.
    // A 16-byte IV fills bytes 0 to 15, leaves 16 to 31 zero and puts 16 at offset 32; bytes 40 to
    // 43 stay zero.
    if (!iv.empty()) std::memcpy(image.data(), iv.data(), iv.size());
    const uint32_t ivLength = static_cast<uint32_t>(iv.size());
    std::memcpy(image.data() + 32, &ivLength, 4);
    std::memcpy(image.data() + 36, &padding, 4);
    return image;
}
