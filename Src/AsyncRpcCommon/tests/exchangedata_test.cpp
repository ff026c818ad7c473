// The client and server exchange objects.
#include <gtest/gtest.h>

#include "processor_test_support.h"

namespace {

using namespace rpctest;

using ExchangeDataTest = RpcTest;

TEST_F(ExchangeDataTest, ServerSideDescribesItselfAndNeverFreesTheCallersBuffer) {
    ExchangeBuffer_t reply;
    {
        ServerExchangeData_t data("dev", "<rpc/>", &reply.Get());
        data.GetInputData().Write(0, byte_vector_t{1, 2, 3});
        EXPECT_EQ(data.GetDescription(),
                  "Device ID [dev], Input Manifest size [6], input data size [3]");
        data.SetCommand("hello");
        EXPECT_EQ(reply.Get().commandSize, 6u);
        EXPECT_EQ(reply.Get().command[5], '\0');
        data.SetData(reinterpret_cast<const BYTE*>("xy"), 2);
        EXPECT_NE(data.ToString(true).find(", Output Manifest size [6], output data size [2]"),
                  std::string::npos);
        EXPECT_EQ(data.InData(), (byte_vector_t{1, 2, 3}));
        data.ClearInputData();
        EXPECT_FALSE(data.HasInputData());
        EXPECT_TRUE(data.InData().empty());
        EXPECT_EQ(data.GetManifest(), "");
        data.SetCommand("");
        EXPECT_EQ(reply.Get().command, nullptr);
        data.SetCommand("again");
    }
    // The object is gone; the answer stays with the buffer's owner.
    EXPECT_EQ(reply.GetCommand(), "again");
    ServerExchangeData_t other("dev", "", &reply.Get());
    other.ReleaseOutput();
    EXPECT_EQ(reply.Get().command, nullptr);
    EXPECT_EQ(reply.Get().data, nullptr);
    EXPECT_EQ(Failure([] { ServerExchangeData_t("d", "", nullptr); }).GetErrorCode(), 22u);
}

TEST_F(ExchangeDataTest, EachSideRefusesTheOtherSidesOperations) {
    ExchangeBuffer_t reply;
    ServerExchangeData_t server("dev", "", &reply.Get());
    ClientExchangeData_t client;
    byte_vector_t bytes;
    const std::pair<const char*, std::function<void()>> refused[] = {
        {"GetData", [&] { server.GetData(bytes); }},
        {"ClearData", [&] { server.ClearData(); }},
        {"GetDataSize", [&] { server.GetDataSize(); }},
        {"GetDataPtr", [&] { server.GetDataPtr(); }},
        {"GetRpcPtr", [&] { server.GetRpcPtr(); }},
        {"InData", [&] { client.InData(); }},
        {"HasInputData", [&] { client.HasInputData(); }},
        {"ClearInputData", [&] { client.ClearInputData(); }},
    };
    for (const auto& op : refused) {
        SCOPED_TRACE(op.first);
        const w32_exception e = Failure(op.second);
        EXPECT_EQ(e.GetErrorCode(), 38u);
        // The operation's own signature.
        EXPECT_NE(std::string(e.what()).find(std::string("::") + op.first + "("), std::string::npos)
            << e.what();
    }
}

TEST_F(ExchangeDataTest, ClientSideHoldsAndFreesItsBlocks) {
    ClientExchangeData_t client;
    byte_vector_t bytes{9};
    EXPECT_FALSE(client.GetData(bytes));
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(client.GetManifest(), "");
    client.SetOutput("manifest", byte_vector_t{4, 5});
    EXPECT_EQ(client.GetManifest(), "manifest");
    EXPECT_TRUE(client.GetData(bytes));
    EXPECT_EQ(bytes, (byte_vector_t{4, 5}));
    auto* raw = static_cast<_EXCHANGE_BUFFER_V1*>(client.GetRpcPtr());
    EXPECT_EQ(raw->commandSize, 9u);
    // A command without a zero byte is read to its end and no further.
    client.SetCommand("abc", 3);
    EXPECT_EQ(client.GetManifest(), "abc");
    client.ClearData();
    EXPECT_EQ(client.GetDataSize(), 0u);
    EXPECT_EQ(client.GetDataPtr(), nullptr);
    EXPECT_EQ(raw->command, nullptr);
    const auto made = CreateClientExchangeData();
    EXPECT_EQ(made->GetDeviceId(), "");
    EXPECT_EQ(made->GetInputManifest(), "");
}

}  // namespace
