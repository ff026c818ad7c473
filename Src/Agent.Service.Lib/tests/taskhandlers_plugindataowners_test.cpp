// Whose "PluginDataSec" entries a sender reads and writes: each plug-in its
// own name space over entries shared by all, the job engine's key the job
// engine's alone, the server and the agent the shared entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Agent.Service.Lib/handlers/PluginDataOwners.h"
#include "AsyncRpcCommon/message/AgentMessage.h"

namespace {

using taskhandlers::kNoSecureEntry;
using taskhandlers::PluginDataSender_t;
using ywAsyncRpcCommon::MessageOrigin_t;

const char kEngineKey[] = "EbtCoqxjr_8d1521g89k7m";

PluginDataSender_t SenderOf(MessageOrigin_t::Kind kind, const std::string& pluginId = "") {
    ywAsyncRpcCommon::AgentMessage_t message;
    MessageOrigin_t origin;
    origin.kind = kind;
    origin.pluginId = pluginId;
    message.SetOrigin(origin);
    return taskhandlers::PluginDataSender(message);
}

TEST(PluginDataOwners, SendersAreTakenFromTheOriginStamp) {
    const struct {
        MessageOrigin_t::Kind kind;
        const char* pluginId;
        bool limited;
        const char* id;
    } cases[] = {
        {MessageOrigin_t::Kind::Agent, "", false, ""},
        {MessageOrigin_t::Kind::Server, "", false, ""},
        {MessageOrigin_t::Kind::Plugin, "Probe", true, "Probe"},
        {MessageOrigin_t::Kind::Unknown, "", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(MessageOrigin_t::KindName(c.kind));
        const auto sender = SenderOf(c.kind, c.pluginId);
        EXPECT_EQ(c.limited, sender.limited);
        EXPECT_EQ(c.id, sender.pluginId);
    }
}

// The owners of the elements of one name, in the file's order, and the one
// each sender reads.
TEST(PluginDataOwners, EachSenderReadsTheEntryOfItsNameSpace) {
    const auto server = SenderOf(MessageOrigin_t::Kind::Server);
    const auto probe = SenderOf(MessageOrigin_t::Kind::Plugin, "Probe");
    const auto other = SenderOf(MessageOrigin_t::Kind::Plugin, "Other");
    const auto stranger = SenderOf(MessageOrigin_t::Kind::Unknown);
    const struct {
        std::vector<std::string> owners;
        std::size_t server, probe, other, stranger;
    } cases[] = {
        {{}, kNoSecureEntry, kNoSecureEntry, kNoSecureEntry, kNoSecureEntry},
        // A shared entry: every plug-in reads it.
        {{""}, 0, 0, 0, kNoSecureEntry},
        // A plug-in's entry is its own; the server reads the first of the
        // name when none is shared.
        {{"Probe"}, 0, 0, kNoSecureEntry, kNoSecureEntry},
        {{"probe"}, 0, 0, kNoSecureEntry, kNoSecureEntry},
        {{"Other", "Probe"}, 0, 1, 0, kNoSecureEntry},
        // A plug-in's own entry in place of the shared one, which the others
        // and the server still read wherever it stands.
        {{"", "Probe"}, 0, 1, 0, kNoSecureEntry},
        {{"Probe", ""}, 1, 0, 1, kNoSecureEntry},
        // Of two of one owner, the first.
        {{"Probe", "Probe", "", ""}, 2, 0, 2, kNoSecureEntry},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& owner : c.owners) label += "[" + owner + "]";
        SCOPED_TRACE(label);
        EXPECT_EQ(c.server, taskhandlers::SecureEntryToRead(server, c.owners));
        EXPECT_EQ(c.probe, taskhandlers::SecureEntryToRead(probe, c.owners));
        EXPECT_EQ(c.other, taskhandlers::SecureEntryToRead(other, c.owners));
        EXPECT_EQ(c.stranger, taskhandlers::SecureEntryToRead(stranger, c.owners));
    }
}

// A plug-in writes any name into its own name space but the job engine's
// key, which belongs to the job engine whatever the file records.
TEST(PluginDataOwners, OnlyTheJobEnginesKeyIsBoundAheadOfAnyWrite) {
    const auto server = SenderOf(MessageOrigin_t::Kind::Server);
    const auto agent = SenderOf(MessageOrigin_t::Kind::Agent);
    const auto probe = SenderOf(MessageOrigin_t::Kind::Plugin, "Probe");
    const auto engine = SenderOf(MessageOrigin_t::Kind::Plugin, "JobEngine");
    const auto stranger = SenderOf(MessageOrigin_t::Kind::Unknown);
    const std::string lowerEngineKey = "ebtcoqxjr_8d1521g89k7m";
    const struct {
        std::string key;
        bool server, probe, engine, stranger;
    } cases[] = {
        {"ProbeKey", true, true, true, false},
        {kEngineKey, true, false, true, false},
        {lowerEngineKey, true, false, true, false},
        {std::string(kEngineKey) + "x", true, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(c.server, taskhandlers::MayWriteSecureEntry(server, c.key));
        EXPECT_EQ(c.server, taskhandlers::MayWriteSecureEntry(agent, c.key));
        EXPECT_EQ(c.probe, taskhandlers::MayWriteSecureEntry(probe, c.key));
        EXPECT_EQ(c.engine, taskhandlers::MayWriteSecureEntry(engine, c.key));
        EXPECT_EQ(c.stranger, taskhandlers::MayWriteSecureEntry(stranger, c.key));
    }
    EXPECT_EQ("", taskhandlers::SecureWriteOwner(server));
    EXPECT_EQ("", taskhandlers::SecureWriteOwner(agent));
    EXPECT_EQ("Probe", taskhandlers::SecureWriteOwner(probe));

    // The owner an element belongs to: the recorded one, but the job
    // engine for its key also where none or another one is recorded.
    ywAsyncRpcCommon::CMapXml::tree_t none("v");
    ywAsyncRpcCommon::CMapXml::tree_t recorded("v");
    recorded.put("<xmlattr>.owner", "Probe");
    EXPECT_EQ("", taskhandlers::SecureEntryOwner("ProbeKey", none));
    EXPECT_EQ("Probe", taskhandlers::SecureEntryOwner("ProbeKey", recorded));
    EXPECT_EQ("JobEngine", taskhandlers::SecureEntryOwner(kEngineKey, none));
    EXPECT_EQ("JobEngine", taskhandlers::SecureEntryOwner(lowerEngineKey, recorded));
}

}  // namespace
