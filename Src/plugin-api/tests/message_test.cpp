// The plug-in message: its accessor table, responses, identifiers, the
// summary of its log lines and its attached files.
#include "plugin-api/Message.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>

#include "AsyncRpcCommon/data/FileData.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "app_data.h"
#include "core/errors/exceptions.h"
#include "expect_w32.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace {

using pluginapitest::ExpectW32;
using zv::agent::DeliveryStatus;
using zv::agent::Message;
using zv::agent::MessageFile;

constexpr const char* kNil = "00000000-0000-0000-0000-000000000000";
constexpr const char* kId = "6f1c2b9e-4d3a-4e8b-9c1d-2a3b4c5d6e7f";

TEST(PluginMessageTable, ResponseStatusReadsExactTexts) {
    struct Row {
        const char* text;  // null: the property is absent
        DeliveryStatus status;
    };
    const Row rows[] = {
        {nullptr, zv::agent::ValidResponse},
        {"", zv::agent::ValidResponse},
        {"ValidResponse", zv::agent::ValidResponse},
        {"DeliveryTimeout", zv::agent::DeliveryTimeout},
        {"DeliveryFailed", zv::agent::DeliveryFailed},
        {"InternalError", zv::agent::InternalError},
        {"ErrorProcessingRequest", zv::agent::ErrorProcessingRequest},
        {"validresponse", zv::agent::ErrorProcessingRequest},
        {"Timeout", zv::agent::ErrorProcessingRequest},
    };
    for (const Row& row : rows) {
        Message message("T");
        if (row.text) message.GetAgentMessage().SetResponseStatus(row.text);
        EXPECT_EQ(row.status, message.GetResponseStatus()) << (row.text ? row.text : "(absent)");
    }
}

TEST(PluginMessageTable, ResponseStatusWritesNamesAndAnyOtherAsError) {
    const std::pair<int, const char*> rows[] = {
        {0, "ValidResponse"},           {1, "DeliveryTimeout"},
        {2, "DeliveryFailed"},          {3, "InternalError"},
        {4, "ErrorProcessingRequest"},  {7, "ErrorProcessingRequest"},
        {-1, "ErrorProcessingRequest"},
    };
    for (const auto& row : rows) {
        Message message("T");
        message.SetResponseStatus(static_cast<DeliveryStatus>(row.first));
        EXPECT_EQ(row.second, message.GetAgentMessage().GetResponseStatus()) << row.first;
    }
}

TEST(PluginMessageTable, TimeoutIsClampedToThirtyTwoBits) {
    const std::pair<const char*, DWORD> rows[] = {
        {"-5", 0},
        {"1e12", 4294967295UL},
        {"Inf", 4294967295UL},
        {"-inf", 0},
        {"12.9", 12},
        {"nan", 0},
        {"4294967295", 4294967295UL},
        {"300", 300},
        {"4294967296", 4294967295UL},
        // Blank: the message default.
        {"", 300},
        {" ", 300},
    };
    for (const auto& row : rows) {
        Message message("T");
        message.GetAgentMessage().SetTimeout(row.first);
        EXPECT_EQ(row.second, message.GetTimeout()) << row.first;
    }
    for (const char* text : {"12abc", "1e", "5+"}) {
        Message message("T");
        message.GetAgentMessage().SetTimeout(text);
        EXPECT_THROW(message.GetTimeout(), boost::bad_lexical_cast) << "[" << text << "]";
    }
    Message message("T");
    message.SetTimeout(65);
    EXPECT_EQ("65", message.GetAgentMessage().GetTimeout());
}

TEST(PluginMessageTable, IdsEqualAndNil) {
    struct Row {
        const char* a;
        const char* b;
        bool equal;
    };
    const Row rows[] = {
        {"", "", true},
        {"", kNil, true},
        {"", kId, false},
        {kId, kNil, false},
        {kId, kId, true},
        {kId, "6F1C2B9E-4D3A-4E8B-9C1D-2A3B4C5D6E7F", true},
        {kId, "6f1c2b9e-4d3a-4e8b-9c1d-2a3b4c5d6e70", false},
        {kId, "not-a-uuid", false},
        {"not-a-uuid", "not-a-uuid", false},
        {kId, "6f1c2b9e-4d3a-4e8b-9c1d-2a3b4c5d6e7fx", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.equal, zv::agent::IdsEqual(row.a, row.b)) << row.a << " / " << row.b;
        EXPECT_EQ(row.equal, zv::agent::IdsEqual(row.b, row.a)) << row.b << " / " << row.a;
    }
    EXPECT_TRUE(zv::agent::IsNilId(""));
    EXPECT_TRUE(zv::agent::IsNilId(kNil));
    EXPECT_FALSE(zv::agent::IsNilId(kId));
    EXPECT_FALSE(zv::agent::IsNilId("00000000-0000-0000-0000-00000000000"));
}

TEST(PluginMessageResponse, AnswersTheRequestWithSwappedAddresses) {
    Message request("GetThing");
    auto& in = request.GetAgentMessage();
    in.SetMessageId(kId);
    in.SetSourceEndpointId("server-device");
    in.SetTargetEndpointId("agent-device");
    in.SetSenderId("Portal");
    in.SetRecipientId("MyPlugin");
    in.SetTimeout("65");
    in.SetMessageData("{\"a\":1}");
    in.SetResponseTo(kNil);
    ASSERT_FALSE(request.IsResponse());

    const Message response(request);
    EXPECT_TRUE(response.IsResponse());
    EXPECT_EQ(kId, response.GetResponseTo());
    EXPECT_EQ("agent-device", response.GetSourceEndpointId());
    EXPECT_EQ("server-device", response.GetTargetEndpointId());
    EXPECT_EQ("MyPlugin", response.GetSenderId());
    EXPECT_EQ("Portal", response.GetRecipientId());
    EXPECT_EQ("GetThing", response.GetMessageType());
    EXPECT_EQ(65u, response.GetTimeout());
    EXPECT_EQ("ValidResponse", response.GetAgentMessage().GetResponseStatus());
    EXPECT_FALSE(zv::agent::IsNilId(response.GetMessageId()));
    EXPECT_FALSE(zv::agent::IdsEqual(kId, response.GetMessageId()));
    EXPECT_FALSE(response.GetAgentMessage().Has("MessageData"));
    EXPECT_TRUE(response.GetFiles().empty());

    ExpectW32([&] { Message again(response); }, 6, "Cannot create a response to response.");
}

TEST(PluginMessageSummary, NamesTypeIdsAndDataLength) {
    Message message("infraPing");
    message.GetAgentMessage().SetMessageId(kId);
    message.GetAgentMessage().SetResponseTo(kNil);
    message.SetMessageData("{\"\xc3\xa4\":1}");
    std::ostringstream text;
    zv::agent::WriteMessageSummary(text, message);
    EXPECT_EQ(
        std::string(" [infraPing], id [") + kId + "], response to [" + kNil + "], data length [8]",
        text.str());
}

class PluginMessageFiles : public ::testing::Test {
protected:
    void SetUp() override {
        zvtest::ProcessAppData();
        zvtest::StartLogCapture(0x1F);
    }
    std::string File(const std::string& name) {
        const std::string path = folder.str(name);
        zvtest::WriteFile(path, "content of " + name);
        return path;
    }
    zvtest::TempFolder folder{"plugin-files"};
};

TEST_F(PluginMessageFiles, HandlesShareTheFileAndDeleteOnCloseRemovesIt) {
    const std::string kept = File("kept.txt");
    const std::string removed = File("removed.txt");
    {
        MessageFile file(kept);
        EXPECT_EQ(kept, file.GetFileName());
        EXPECT_FALSE(file.GetDeleteOnClose());
        MessageFile other = MessageFile::CreateDeleteOnClose(removed);
        EXPECT_TRUE(other.GetDeleteOnClose());
        {
            MessageFile copy = other;
            EXPECT_EQ(other.GetHandle(), copy.GetHandle());
        }
        EXPECT_TRUE(boost::filesystem::exists(removed));
    }
    EXPECT_TRUE(boost::filesystem::exists(kept));
    EXPECT_FALSE(boost::filesystem::exists(removed));

    MessageFile file(kept);
    EXPECT_FALSE(file.SetDeleteOnClose(true));
    EXPECT_TRUE(file.SetDeleteOnClose(true));
    EXPECT_TRUE(file.GetDeleteOnClose());
}

TEST_F(PluginMessageFiles, IncomingDataObjectsBecomeFilesInOrder) {
    const std::string keep = File("keep.bin");
    const std::string drop = File("drop.bin");
    auto incoming = std::make_unique<ywAsyncRpcCommon::AgentMessage_t>();
    incoming->SetMessageType("Upload");
    incoming->GetFiles().push_back(std::make_shared<ywAsyncRpcCommon::CFileData>(
        drop,
        ywAsyncRpcCommon::CFileData::OpenExisting | ywAsyncRpcCommon::CFileData::DeleteOnClose, 0,
        0));
    incoming->GetFiles().push_back(std::make_shared<ywAsyncRpcCommon::CFileData>(
        keep, ywAsyncRpcCommon::CFileData::OpenExisting, 0, 0));

    auto message = std::make_unique<Message>(static_cast<const void*>(incoming.get()));
    incoming.reset();
    ASSERT_EQ(2u, message->GetFiles().size());
    EXPECT_EQ(drop, message->GetFiles()[0].GetFileName());
    EXPECT_TRUE(message->GetFiles()[0].GetDeleteOnClose());
    EXPECT_EQ(keep, message->GetFiles()[1].GetFileName());
    EXPECT_FALSE(message->GetFiles()[1].GetDeleteOnClose());
    EXPECT_EQ("content of drop.bin", zvtest::ReadFile(drop));
    EXPECT_EQ(1u,
              zvtest::LinesContaining("extracted message file [" + drop + "], Size [19]").size());

    // A file found by its handle keeps the file after the message goes.
    MessageFile held = message->GetFile(message->GetFiles()[0].GetHandle());
    ExpectW32([&] { message->GetFile(&held); }, 6, "handle parameter");
    message.reset();
    EXPECT_TRUE(boost::filesystem::exists(drop));
    held = MessageFile(keep);
    EXPECT_FALSE(boost::filesystem::exists(drop));
    EXPECT_TRUE(boost::filesystem::exists(keep));
}

}  // namespace
