// Replies whose fields do not have the sizes the collection type gives them
// come from a small stand-in service: the collector must refuse them rather
// than read past a field or write a file from them.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "Client.h"
#include "CollectorFiles.h"
#include "CollectorFixture.h"
#include "command/CommandTable.h"
#include "qelm.grpc.pb.h"

namespace clientcollector {
namespace {

// Appends count elements holding first, first + 1 and so on. It adds to what the field already
// holds, so a field that has been filled must be cleared before it is filled again.
template <class Field>
void fill(Field *field, int count, uint32_t first = 0) {
    for (int i = 0; i < count; ++i) field->Add(first + static_cast<uint32_t>(i));
}

// Answers each RPC by handing the request and the reply to a handler the running test has set. The
// status is OK even for a malformed reply, so a refusal has to come from the collector's own look
// at the contents. Calling an empty std::function throws std::bad_function_call, so the handler
// for the command about to run must be set first.
class StandInCollector final : public DataCollectorService::Service {
  public:
    std::function<void(const Sm2DataCollectorReq &, Sm2DataCollectorReply *)> sm2;
    std::function<void(const Sm4DataCollectorReq &, Sm4DataCollectorReply *)> sm4;

    grpc::Status Sm2DataCollector(grpc::ServerContext *, const Sm2DataCollectorReq *request,
                                  Sm2DataCollectorReply *reply) override {
        sm2(*request, reply);
        return grpc::Status::OK;
    }
    grpc::Status Sm4DataCollector(grpc::ServerContext *, const Sm4DataCollectorReq *request,
                                  Sm4DataCollectorReply *reply) override {
        sm4(*request, reply);
        return grpc::Status::OK;
    }
};

// A well-formed SM2 key-pair group, then the change under test.
void keyPairReply(Sm2DataCollectorReply *reply) {
    // Each field takes 64 elements, one per byte, although 256 bits fill only 32 bytes: 64 is the
    // size named in the refusal messages.
    reply->mutable_pubkey()->set_bitlen(256);
    fill(reply->mutable_pubkey()->mutable_xcoordinate(), 64);
    fill(reply->mutable_pubkey()->mutable_ycoordinate(), 64);
    fill(reply->mutable_privkey()->mutable_privatekey(), 64);
}

// A well-formed SM4-ECB group for the request's length.
void sm4Reply(const Sm4DataCollectorReq &request, Sm4DataCollectorReply *reply) {
    fill(reply->mutable_key(), 16);
    fill(reply->mutable_iv(), 16);
    fill(reply->mutable_plaindata(), static_cast<int>(request.datalen()));
    // Padding always adds 1 to 16 bytes, so whole blocks gain a further block: 16 bytes of
    // plaintext give (16 / 16 + 1) * 16 = 32, and 48 give 64.
    fill(reply->mutable_cipherdata(), static_cast<int>(request.datalen() / 16 + 1) * 16);
}

class MalformedReplyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        grpc::ServerBuilder builder;
        // Port 0 lets the system pick a free port. BuildAndStart stores the chosen number in port,
        // so the client's address can only be put together after that call.
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
        builder.RegisterService(&service);
        server = builder.BuildAndStart();
        ASSERT_NE(server, nullptr);
        ClientCommand::gClient =
            std::make_unique<ClientCommand::Client>("127.0.0.1:" + std::to_string(port));
        ClientCommand::installCommands(console);
        // mkdtemp overwrites the X characters in place, which is why the pattern is a writable
        // array and not a string literal.
        char pattern[] = "/tmp/qelm-clientcollector-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        ClientCommand::gClient.reset();
        server->Shutdown();
        // The overload taking an error_code reports a failed removal there instead of throwing out
        // of TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    // Runs one console line and keeps its result and standard output. Standard error is not
    // captured here, so the checks on messages in this fixture look at out alone.
    Printed run(const std::string &line) {
        Printed printed;
        testing::internal::CaptureStdout();
        printed.result = console.executeCommand(line);
        printed.out = testing::internal::GetCapturedStdout();
        return printed;
    }

    // The server keeps only a pointer to the registered service. Members are destroyed in reverse
    // order, so declaring service before server keeps it alive for as long as the server exists.
    StandInCollector service;
    std::unique_ptr<grpc::Server> server;
    int port = 0;
    CppReadline::Console console{"qelm-client> "};
    std::string folder;
};

TEST_F(MalformedReplyTest, FieldsOfTheWrongSizeAreRefused) {
    // One command, the handler that spoils its reply, and the refusal expected. The handler for
    // the RPC that the command does not use stays null.
    struct Case {
        const char *what;
        std::string line;
        std::function<void(const Sm2DataCollectorReq &, Sm2DataCollectorReply *)> sm2;
        std::function<void(const Sm4DataCollectorReq &, Sm4DataCollectorReply *)> sm4;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"short X coordinate", "collector sm2 -g -c 2",
         [](auto &, auto *reply) {
             keyPairReply(reply);
             // Dropping one of the 64 elements leaves 63, the count the message must report.
             reply->mutable_pubkey()->mutable_xcoordinate()->RemoveLast();
         },
         nullptr, "pubKey.XCoordinate holds 63 bytes, expected 64"},
        {"no private key", "collector sm2 -g -c 1",
         [](auto &, auto *reply) {
             keyPairReply(reply);
             reply->mutable_privkey()->clear_privatekey();
         },
         nullptr, "privKey.PrivateKey holds 0 bytes, expected 64"},
        {"ciphertext one byte short in the third group", "collector sm4 -e -c 3",
         nullptr,
         [](const auto &request, auto *reply) {
             sm4Reply(request, reply);
             // Only the request for 48 bytes is spoiled: its ciphertext should be (48 / 16 + 1) *
             // 16 = 64 bytes and arrives as 63. The other groups are well formed, so this also
             // shows that good groups received before a bad one leave no file behind.
             if (request.datalen() == 48) reply->mutable_cipherdata()->RemoveLast();
         },
         "cipherData holds 63 bytes, expected 64"},
        {"longer plaintext than asked for", "collector sm4 -e -c 1", nullptr,
         [](const auto &request, auto *reply) {
             sm4Reply(request, reply);
             // One element on top of the 16 asked for gives 17, so a field that is too long is
             // refused as well as one that is too short.
             reply->add_plaindata(0);
         },
         "plainData holds 17 bytes, expected 16"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        service.sm2 = c.sm2;
        service.sm4 = c.sm4;
        const std::string path = folder + "/out.txt";
        const Printed printed = run(c.line + " -o " + path);
        EXPECT_EQ(printed.result, 1);
        // The newline ends the searched text so that the expected size is matched whole: "expected
        // 16" cannot be satisfied by a longer number starting with 16.
        EXPECT_NE(printed.out.find("The daemon sent a malformed reply: " + c.message + "\n"),
                  std::string::npos)
            << printed.out;
        EXPECT_NE(printed.out.find("Failed to collect data with"), std::string::npos);
        // The cases share one path, so a file written by any of them would fail here.
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST_F(MalformedReplyTest, OnlyTheLowByteOfAnElementIsWritten) {
    service.sm4 = [](const Sm4DataCollectorReq &request, Sm4DataCollectorReply *reply) {
        sm4Reply(request, reply);
        // sm4Reply has already put 16 elements in the key, and fill would append to them, making
        // 32.
        reply->clear_key();
        // The elements run from 0x1F0 to 0x1FF, each too large for a byte. Their low bytes are F0
        // to FF, the text expected below.
        fill(reply->mutable_key(), 16, 0x1F0);
    };
    const std::string path = folder + "/out.txt";
    const Printed printed = run("collector sm4 -e -c 1 -o " + path);
    ASSERT_EQ(printed.result, 0) << printed.out;
    const std::vector<Group> groups = parseGroups(readFile(path));
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0][0].value, "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF");
}

}  // namespace
}  // namespace clientcollector
