// Test data for comparing the key's SM2, SM3 and SM4 results with another
// implementation: random inputs and keys drawn from the key, the key's output
// for them, all returned in clear. Nothing made here is kept.
#pragma once

#include <cstdint>

#include "qelm.grpc.pb.h"

// The collectType values of the three calls.
enum DataCollectorType : uint32_t {
    COLLECT_SM2_KEY_PAIR = 1,
    COLLECT_SM2_ENCRYPT = 2,
    COLLECT_SM2_DECRYPT = 3,  // made exactly as COLLECT_SM2_ENCRYPT
    COLLECT_SM2_SIGN = 4,
    COLLECT_SM2_VERIFY = 5,   // made exactly as COLLECT_SM2_SIGN
    COLLECT_SM3_DIGEST = 10,  // every value other than COLLECT_SM3_DIGEST_WITH_ID
    COLLECT_SM3_DIGEST_WITH_ID = 11,
    COLLECT_SM4_MAC = 20,
    COLLECT_SM4_ECB_ENCRYPT = 30,
    COLLECT_SM4_CBC_ENCRYPT = 31,
    COLLECT_SM4_ECB_DECRYPT = 40,  // made exactly as COLLECT_SM4_ECB_ENCRYPT
    COLLECT_SM4_CBC_DECRYPT = 41,  // made exactly as COLLECT_SM4_CBC_ENCRYPT
};

// Most random bytes one request may ask for (dataLen). The console asks for at
// most 80; SM2 encryption on the key takes at most 8192.
constexpr uint32_t MAX_COLLECT_DATA_LENGTH = 8192;

class DataCollectorServiceImpl final : public DataCollectorService::Service {
  public:
    ~DataCollectorServiceImpl() override = default;
    grpc::Status Sm2DataCollector(grpc::ServerContext *context, const Sm2DataCollectorReq *request,
                                  Sm2DataCollectorReply *reply) override;
    grpc::Status Sm3DataCollector(grpc::ServerContext *context, const Sm3DataCollectorReq *request,
                                  Sm3DataCollectorReply *reply) override;
    grpc::Status Sm4DataCollector(grpc::ServerContext *context, const Sm4DataCollectorReq *request,
                                  Sm4DataCollectorReply *reply) override;
};
