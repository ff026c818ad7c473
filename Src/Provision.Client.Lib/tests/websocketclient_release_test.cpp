// A client whose connection failed and that was stopped keeps no thread and
// no descriptor, however it was stopped, while its owner keeps the object
// (as the deferred clients do for minutes): the counts of the process come
// back to where they were, and every kept client still answers.
#include <dirent.h>

#include <atomic>
#include <boost/asio/ssl/verify_context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Provision.Client.Lib/websocket/WebSocketClientBase.h"
#include "bare_ws_client.h"
#include "closed_port.h"
#include "log_capture.h"
#include "wait_until.h"

namespace {

using ProvisionClientLib::ConnectionTarget_t;
using ProvisionClientLib::WebSocketClientBase;
using StatusEvent = ywAsyncRpcCommon::AsyncExchangeClient::StatusEvent;

using RefusedClient = zvtest::BareWebSocketClient;

// Stops the client from the handler that reports its disconnection, on the
// client's own I/O thread.
class StopOnOwnThread : public ywAsyncRpcCommon::AsyncExchangeClient::StatusEventObserver {
public:
    void OnStatusEvent(ywAsyncRpcCommon::IAsyncExchangeClient* client, StatusEvent event) override {
        if (event != StatusEvent::Disconnected || std::this_thread::get_id() == m_owner) return;
        // Stop itself reports Disconnected again.
        if (m_stopping.exchange(true)) return;
        static_cast<WebSocketClientBase*>(client)->Stop(1000);
    }

private:
    const std::thread::id m_owner = std::this_thread::get_id();
    std::atomic<bool> m_stopping{false};
};

std::size_t EntriesOf(const char* folder) {
    std::size_t count = 0;
    if (DIR* dir = ::opendir(folder)) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(dir);
    }
    return count;
}

struct Counts {
    std::size_t descriptors = EntriesOf("/proc/self/fd");
    std::size_t threads = EntriesOf("/proc/self/task");
};

// Room for what the process itself may open or start meanwhile; one failed
// client that kept its event loop adds three descriptors and a thread.
constexpr std::size_t kDescriptorSlack = 3;
constexpr std::size_t kThreadSlack = 1;
constexpr int kClients = 10;

bool NearStart(const Counts& start) {
    const Counts now;
    return now.descriptors <= start.descriptors + kDescriptorSlack &&
           now.threads <= start.threads + kThreadSlack;
}

class WebSocketClientReleaseTest : public zvtest::FreshLogCaptureTest {};

TEST_F(WebSocketClientReleaseTest, FailedClientsStoppedAnyWayKeepNoThreadOrDescriptor) {
    const int port = zvtest::ClosedLoopbackPort();
    ASSERT_NE(0, port);
    ConnectionTarget_t target;
    target.address = "127.0.0.1";
    target.port = std::to_string(port);

    enum class Way { OwnerStop, Unbind, StopEventThenStop, StopOnOwnThread };
    const struct {
        const char* name;
        Way way;
    } cases[] = {
        {"Stop from the owner", Way::OwnerStop},
        {"Unbind", Way::Unbind},
        // Start returns at once; the Stop meets the attempt still on its way
        // and its failure handler running.
        {"stop event, then Stop", Way::StopEventThenStop},
        // The owner's Stop after it finds the client stopped already.
        {"Stop on the client's own thread", Way::StopOnOwnThread},
    };
    ywCore::manualresetevent signalled(true);
    const auto failOnce = [&](Way way) {
        auto client = std::make_shared<RefusedClient>(target, "MessagingHub",
                                                      "zorvik/agentmanagement/msg", "R.YWA");
        if (way == Way::StopOnOwnThread)
            client->AddStatusObserver(std::make_shared<StopOnOwnThread>());
        const bool stopEvent = way == Way::StopEventThenStop;
        EXPECT_ANY_THROW(client->Start(10000, stopEvent ? signalled.GetHandle() : nullptr));
        if (way == Way::Unbind) {
            client->Unbind();
        } else {
            client->Stop(1000);
        }
        return client;
    };

    // Whatever the process sets up for its first connection stays.
    failOnce(Way::OwnerStop);
    const auto deadline = std::chrono::seconds(10);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Counts start;

        std::vector<std::shared_ptr<RefusedClient>> kept;
        for (int i = 0; i < kClients; ++i) kept.push_back(failOnce(c.way));
        // A thread stopped from within ends on its own, a moment later.
        EXPECT_TRUE(zvtest::WaitUntil([&] { return NearStart(start); }, deadline))
            << "descriptors " << start.descriptors << " -> " << Counts().descriptors << ", threads "
            << start.threads << " -> " << Counts().threads;

        for (const auto& client : kept) {
            EXPECT_FALSE(client->IsBound());
            if (c.way != Way::StopEventThenStop) {
                EXPECT_NE(std::string::npos, client->GetFailureReason().find("was refused"))
                    << client->GetFailureReason();
            }
            zvtest::ClearLog();
            client->Stop(1000);
            EXPECT_TRUE(zvtest::AnyLogContains("already stopped or was not started"));
        }
        kept.clear();
        EXPECT_TRUE(zvtest::WaitUntil([&] { return NearStart(start); }, deadline));
    }
}

}  // namespace
