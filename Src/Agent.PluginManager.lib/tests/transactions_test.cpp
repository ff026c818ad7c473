#include <gtest/gtest.h>

#include <string>

#include "Agent.PluginManager.lib/tests/recording_listener.h"
#include "Agent.PluginManager.lib/transactions/MessageTransaction.h"
#include "Agent.PluginManager.lib/transactions/ResponseObject.h"

namespace {

using ywPluginManager::MessageTransaction;
using ywPluginManager::ResponseObject;

ResponseObject Entry(const std::string& id, const std::string& state) {
    ResponseObject entry;
    entry.set("id", id);
    entry.set("state", state.c_str());
    return entry;
}

TEST(MessageTransactionReply, EntriesKeepTheirOrderAndTheirKeysAreInByteOrder) {
    MessageTransaction transaction;
    EXPECT_EQ(transaction.getResultJson(), "[]");

    ResponseObject first;
    first.set("id", "p1");
    first.set("reason", "old");
    first.set("binaryDownloaded", "true");
    first.set("Zeta", "upper case sorts first");
    first.set("reason", "line one\nline two \"quoted\"");
    transaction.resultJson.clear();
    transaction.addResponse(first);
    transaction.addResponse(Entry("p0", "notinstalled"));

    EXPECT_EQ(transaction.getResultJson(),
              R"([{"Zeta":"upper case sorts first","binaryDownloaded":"true","id":"p1",)"
              R"("reason":"line one\nline two \"quoted\""},{"id":"p0","state":"notinstalled"}])");
}

TEST(MessageTransactionReply, TheCachedTextStaysUntilItIsEmptied) {
    MessageTransaction transaction;
    transaction.addResponse(Entry("p1", "installed"));
    const std::string built = transaction.getResultJson();
    EXPECT_EQ(built, R"([{"id":"p1","state":"installed"}])");

    // An entry added without emptying the cache is not seen yet.
    transaction.addResponse(Entry("p2", "notinstalled"));
    EXPECT_EQ(transaction.getResultJson(), built);

    transaction.resultJson.clear();
    EXPECT_EQ(transaction.getResultJson(),
              R"([{"id":"p1","state":"installed"},{"id":"p2","state":"notinstalled"}])");
}

TEST(MessageTransactionCopy, SharesTheListenerButNotTheEntries) {
    ywPluginManagerTest::RecordingListener listener("/staging", "/plugins");
    MessageTransaction original;
    original.msgId = "m1";
    original.requestJson = "[]";
    original.listener = &listener;
    original.addResponse(Entry("p1", "installed"));

    MessageTransaction copy = original;
    copy.resultJson.clear();
    copy.addResponse(Entry("p2", "installed"));
    copy.results.front().set("state", "changed");
    copy.responded = true;

    EXPECT_EQ(copy.listener, &listener);
    EXPECT_EQ(copy.msgId, "m1");
    EXPECT_EQ(copy.requestJson, "[]");
    EXPECT_FALSE(original.responded);
    EXPECT_EQ(original.getResultJson(), R"([{"id":"p1","state":"installed"}])");
    EXPECT_EQ(copy.getResultJson(),
              R"([{"id":"p1","state":"changed"},{"id":"p2","state":"installed"}])");

    copy.listener->PingPlugin("p1", copy.msgId);
    EXPECT_EQ(listener.calls(), std::vector<std::string>{"PingPlugin p1 m1"});
}

}  // namespace
