// What the transport lets through: requests up to gRPC's default receive
// limit of 4 MiB reach the service, larger ones are refused before any parsing;
// the largest legitimate request, a 1 MiB CRL, still goes through.
#include <string>

#include "CertServiceFixture.h"

namespace {

constexpr size_t RECEIVE_LIMIT = 4u * 1024u * 1024u;
constexpr size_t CRL_LIMIT = 1024u * 1024u;

// An ImportCRL request whose serialized form has exactly `size` bytes.
ImportCrlReq importOfSize(ImportCrlReq request, size_t size) {
    request.set_filename("big.crl");
    size_t crl = size - request.ByteSizeLong();
    request.set_crl(std::string(crl, '\x30'));
    while (request.ByteSizeLong() > size) {
        request.set_crl(std::string(--crl, '\x30'));
    }
    return request;
}

TEST_F(CertServiceTest, ReceiveLimitIsGrpcsDefault) {
    struct Case {
        const char *what;
        size_t crlBytes;      // a CRL of this size, or
        size_t requestBytes;  // a request of this size
        grpc::StatusCode status;
        uint32_t ret;
    } cases[] = {
        {"a 1 MiB CRL is imported", CRL_LIMIT, 0, grpc::OK, 0},
        {"a request of 4 MiB reaches the service", 0, RECEIVE_LIMIT, grpc::OK, 0x1001},
        {"a request of 4 MiB + 16 bytes is refused", 0, RECEIVE_LIMIT + 16,
         grpc::RESOURCE_EXHAUSTED, 0},
    };
    for (const Case &c : cases) {
        ImportCrlReq r = request<ImportCrlReq>();
        if (c.crlBytes != 0) {
            r.set_filename("big.crl");
            r.set_crl(std::string(c.crlBytes, '\x30'));
        } else {
            r = importOfSize(r, c.requestBytes);
            ASSERT_EQ(r.ByteSizeLong(), c.requestBytes) << c.what;
        }
        grpc::ClientContext context;
        Ack reply;
        const grpc::Status status = testStub<CertService::Stub>().ImportCRL(&context, r, &reply);
        EXPECT_EQ(status.error_code(), c.status) << c.what << ": " << status.error_message();
        if (status.ok()) {
            EXPECT_EQ(reply.ret(), c.ret) << c.what;
        }
    }
}

}  // namespace
