// What a wrapped field that does not decrypt leaves in the log: the general
// "failed to decrypt data." record, except for the two calls that answer it
// in their own way (a signature image without a record, a ciphertext image
// with "sm4 decrypt failed").
#include <functional>
#include <string>

#include "CryptoFixture.h"
#include "TokenFixture.h"
#include "util/ResultCode.h"

namespace {

using S = CryptoService::Stub;

// 17 bytes can be no SM4 ciphertext with padding: the key refuses them.
google::protobuf::RepeatedField<uint32_t> undecryptable() {
    google::protobuf::RepeatedField<uint32_t> field;
    for (int i = 0; i < 17; ++i) field.Add(0x55);
    return field;
}

TEST_F(CryptoServiceTest, UndecryptableFieldsAreLoggedAsThePartsSay) {
    const std::string general = "[INIT]:failed to decrypt data.";
    struct Case {
        const char *what;
        std::function<uint32_t()> run;
        bool sm4DecryptFailedRecord;
        bool generalRecord;
    } cases[] = {
        {"Sm2VerifyData signature image",
         [this] {
             auto r = request<Sm2VerifyDataReq>();
             *r.mutable_origdata() = wrap(randomBytes(32));
             *r.mutable_signdata() = undecryptable();
             return call<Ack>(&S::Sm2VerifyData, r).ret();
         },
         false, false},
        {"Sm2DecryptData ciphertext image",
         [this] {
             auto r = request<Sm2DecryptDataReq>();
             *r.mutable_cipherdata() = undecryptable();
             return call<DataReply>(&S::Sm2DecryptData, r).ret();
         },
         true, false},
        {"Sm3Digest data",
         [this] {
             auto r = request<Sm3DigestReq>();
             *r.mutable_origdata() = undecryptable();
             return call<DataReply>(&S::Sm3Digest, r).ret();
         },
         false, true},
    };
    for (const Case &c : cases) {
        LogCapture log;
        const uint32_t ret = c.run();
        const std::string &text = log.text();
        EXPECT_NE(ret, 0u) << c.what;
        EXPECT_EQ(text.find(general) != std::string::npos, c.generalRecord) << c.what << ":\n"
                                                                             << text;
        EXPECT_EQ(log.has("CRYPTO", "sm4 decrypt failed: 0x"), c.sm4DecryptFailedRecord)
            << c.what << ":\n"
            << text;
    }
}

}  // namespace
