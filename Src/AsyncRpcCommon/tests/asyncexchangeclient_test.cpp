// The exchange-client interface: the ping wrapper and the status listeners.
#include "AsyncRpcCommon/processors/AsyncExchangeClient.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "idle_exchange_client.h"

namespace {

using ywAsyncRpcCommon::IAsyncExchangeClient;
using ywAsyncRpcCommon::AsyncExchangeClient::StatusEvent;
using ywAsyncRpcCommon::AsyncExchangeClient::StatusEventObserver;

// Every call and every event lands in one journal, in order.
using Journal = std::vector<std::string>;

class PingClient : public rpctest::IdleExchangeClient {
public:
    PingClient(Journal& journal, bool failPing) : m_journal(journal), m_failPing(failPing) {}
    utf_string call_ping_impl(long timeout, ywCore::event_handle_t /*event*/) override {
        m_journal.push_back("call_ping_impl " + std::to_string(timeout));
        if (m_failPing) throw std::runtime_error("no answer");
        return "ok";
    }

private:
    Journal& m_journal;
    bool m_failPing;
};

class Listener : public StatusEventObserver {
public:
    Listener(Journal& journal, std::string name) : m_journal(journal), m_name(std::move(name)) {}
    ~Listener() override { m_journal.push_back(m_name + " released"); }
    void OnStatusEvent(IAsyncExchangeClient* client, StatusEvent event) override {
        lastClient = client;
        m_journal.push_back(m_name + " " + std::to_string(static_cast<int>(event)));
    }
    IAsyncExchangeClient* lastClient = nullptr;

private:
    Journal& m_journal;
    std::string m_name;
};

TEST(AsyncExchangeClientTest, PingTellsListenersConnectedAfterThePingInRegistrationOrder) {
    Journal journal;
    auto first = std::make_shared<Listener>(journal, "first");
    auto second = std::make_shared<Listener>(journal, "second");
    PingClient client(journal, false);
    client.AddStatusObserver(first);
    client.AddStatusObserver(nullptr, std::make_shared<int>(0));  // skipped
    client.AddStatusObserver(second);

    EXPECT_EQ(client.ping(250, nullptr), "ok");
    EXPECT_EQ(journal, (Journal{"call_ping_impl 250", "first 1", "second 1"}));
    EXPECT_EQ(first->lastClient, &client);
}

TEST(AsyncExchangeClientTest, FailedPingTellsNobody) {
    Journal journal;
    auto listener = std::make_shared<Listener>(journal, "listener");
    PingClient client(journal, true);
    client.AddStatusObserver(listener);
    EXPECT_THROW(client.ping(1, nullptr), std::runtime_error);
    EXPECT_EQ(journal, (Journal{"call_ping_impl 1"}));
}

TEST(AsyncExchangeClientTest, DestructionTellsDestroyedThenReleasesEachOwnerOnce) {
    Journal journal;
    {
        auto client = std::make_unique<PingClient>(journal, false);
        client->AddStatusObserver(std::make_shared<Listener>(journal, "a"));
        client->AddStatusObserver(std::make_shared<Listener>(journal, "b"));
        // A plain observer without an owner is told too, and not released.
        StatusEventObserver silent;
        client->AddStatusObserver(&silent, nullptr);
        client->NotifyStatusEvent(client.get(), StatusEvent::Disconnected);
        client.reset();
    }
    EXPECT_EQ(journal, (Journal{"a 2", "b 2", "a 3", "b 3", "a released", "b released"}));
}

}  // namespace
