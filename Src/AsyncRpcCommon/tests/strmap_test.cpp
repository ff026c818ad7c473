// The "str_map" XML form of a property map, as data objects carry it.
#include <gtest/gtest.h>

#include <string>

#include "AsyncRpcCommon/data/DataConversion.h"
#include "AsyncRpcCommon/data/MemoryData.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "rpc_test_support.h"

namespace {

using namespace ywAsyncRpcCommon;

std::string Content(const IDataExchange_ptr_t& data) {
    byte_vector_t bytes;
    data->Read(0, data->Length(), bytes);
    return std::string(bytes.begin(), bytes.end());
}

IDataExchange_ptr_t PlainData(const std::string& text) {
    auto data = std::make_shared<CMemoryData>();
    data->Write(0, reinterpret_cast<const BYTE*>(text.data()), text.size());
    return data;
}

class StrMap : public rpctest::RpcTest {};

TEST_F(StrMap, HasTheExactDocumentFormAndReadsBackUnchanged) {
    CPropertyMap map;
    map.Set("b", "x<y & \"q\" 'a' >");
    map.Set("A", "");
    map.Set("c", "   ");
    map.Set("_z", " 1 ");

    const auto data = PropertyMapToData(map, true, "", CPropertyMap(), false);
    EXPECT_EQ(Content(data),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<str_map>\n"
              "\t<_z> 1 </_z>\n"
              "\t<A/>\n"
              "\t<b>x&lt;y &amp; &quot;q&quot; &apos;a&apos; &gt;</b>\n"
              "\t<c>&#32;  </c>\n"
              "</str_map>\n");
    EXPECT_EQ(data->GetCompression(), "");

    CPropertyMap back;
    ASSERT_TRUE(DataToPropertyMap(data, back));
    EXPECT_EQ(back.GetMap(), map.GetMap());
}

TEST_F(StrMap, AnEmptyMapIsNoBytesAndNoBytesClearTheTarget) {
    const auto data = PropertyMapToData(CPropertyMap(), true, "", CPropertyMap(), true);
    EXPECT_EQ(data->Length(), 0u);
    EXPECT_FALSE(data->GetProperties().Has("compressed"));

    CPropertyMap target{{"old", "value"}};
    EXPECT_TRUE(DataToPropertyMap(data, target));
    EXPECT_TRUE(target.empty());
}

TEST_F(StrMap, ADocumentThatIsNotAStrMapLeavesTheTargetAsItWas) {
    const CPropertyMap before{{"old", "value"}};
    for (const char* text : {"<other><a>1</a></other>", "<str_map><a>1</a>", "not xml at all"}) {
        CPropertyMap target = before;
        EXPECT_FALSE(DataToPropertyMap(PlainData(text), target)) << text;
        EXPECT_EQ(target.GetMap(), before.GetMap()) << text;
    }
    CPropertyMap target = before;
    EXPECT_FALSE(DataToPropertyMap(IDataExchange_ptr_t(), target));
    EXPECT_EQ(target.GetMap(), before.GetMap());
}

TEST_F(StrMap, AMessageRoundTripsThroughAGzipDataObject) {
    AgentMessage_t message;
    message.SetMessageId("1f0e4c2a-0000-4000-8000-000000000001");
    message.SetMessageType("Ping");
    message.SetMessageData(std::string(1000, 'd'));

    const auto data = message.GetTaskPropertiesData("");
    EXPECT_EQ(data->GetName(), "TaskProperties");
    EXPECT_EQ(data->GetCompression(), "gz");
    EXPECT_TRUE(data->IsInMemory());
    EXPECT_LT(data->Length(), 500u);  // packed

    AgentMessage_t back;
    ASSERT_TRUE(DataToPropertyMap(data, back));
    EXPECT_EQ(back.GetMap(), message.GetMap());

    // The packing mark is read in any letter case; another value means the
    // bytes are the text itself.
    data->GetProperties().Set("compressed", "GZ");
    back.Clear();
    ASSERT_TRUE(DataToPropertyMap(data, back));
    EXPECT_EQ(back.GetMap(), message.GetMap());

    const auto plain = PropertyMapToData(message, true, "x", CPropertyMap(), false);
    plain->GetProperties().Set("compressed", "zip");
    back.Clear();
    ASSERT_TRUE(DataToPropertyMap(plain, back));
    EXPECT_EQ(back.GetMap(), message.GetMap());
}

TEST_F(StrMap, ALargeMessageTravelsInATemporaryFile) {
    AgentMessage_t message;
    message.SetMessageData(std::string(3000, 'd'));  // estimate 4 * 3013 > 10000
    auto data = message.GetTaskPropertiesData("Named");
    EXPECT_FALSE(data->IsInMemory());
    EXPECT_EQ(data->GetName(), "Named");
    EXPECT_EQ(rpctest::EntriesIn(rpctest::TempDir()), 1u);

    AgentMessage_t back;
    ASSERT_TRUE(DataToPropertyMap(data, back));
    EXPECT_EQ(back.GetMessageData(), message.GetMessageData());
    data.reset();
    EXPECT_EQ(rpctest::EntriesIn(rpctest::TempDir()), 0u);
}

}  // namespace
