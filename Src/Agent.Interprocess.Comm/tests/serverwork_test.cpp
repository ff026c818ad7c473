// The server end as a thread work with its own request format.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "Agent.Interprocess.Comm/IpcMqClient.h"
#include "Agent.Interprocess.Comm/IpcMqServer.h"
#include "core/threading/ThreadpoolDynamic.h"
#include "ipc_test_support.h"

namespace {

namespace pt = boost::posix_time;

// Answers each request (one 64-bit number) with the number plus one; a
// number of 0 makes the work fail.
class AddOneWork : public zvIPC::MqServerWorkBase {
public:
    explicit AddOneWork(const std::string& endpoint)
        : MqServerWorkBase("add-one", endpoint, "", 10, 64) {}

protected:
    void ReadRequest(zvIPC::IpcExchangeSerializer& request) override {
        request.GetSimple(m_value);
        if (m_value == 0) throw std::runtime_error("zero");
    }
    void WriteReply(zvIPC::IpcExchangeSerializer& reply) override { reply.AddSimple(m_value + 1); }
    pt::time_duration GetShortTimeout() override { return pt::milliseconds(20); }
    pt::time_duration GetLongTimeout() override { return pt::seconds(300); }

private:
    std::uint64_t m_value = 0;
};

class ServerWorkTest : public zvtest::FreshLogCaptureTest {
protected:
    std::uint64_t Call(zvIPC::MqClientBase& client, std::uint64_t value, bool& answered) {
        const zvIPC::MqTimeouts timeouts(pt::milliseconds(20), pt::milliseconds(500), nullptr);
        answered = false;
        try {
            if (!zvIPC::MqIoBase::Send(client.Stream(), &value, sizeof(value), timeouts)) return 0;
            std::uint64_t size = 0;
            auto& buffer = client.Buffer();
            if (!zvIPC::MqIoBase::Receive(client.Stream(), buffer.data(), buffer.size(), size,
                                          timeouts)) {
                return 0;
            }
            answered = size == sizeof(value);
            std::memcpy(&value, buffer.data(), sizeof(value));
        } catch (const std::runtime_error&) {
            return 0;  // the server end has gone
        }
        return value;
    }
    static bool Completed(AddOneWork& work) {
        return ywCore::WaitForSingleEvent(work.GetCompletionEvent(), 30000) == 0;
    }

    std::string m_endpoint = ipctest::Unique("work");
};

TEST_F(ServerWorkTest, ServesUntilAStopIsRequested) {
    ywCore::ThreadpoolDynamic pool("ipc-test", 1, 4, nullptr);
    pool.start();
    auto work = std::make_shared<AddOneWork>(m_endpoint);
    pool.submitwork(work);
    zvIPC::MqClientBase client(m_endpoint, "", 10, 64);
    bool answered = false;
    EXPECT_EQ(42u, Call(client, 41, answered));
    EXPECT_TRUE(answered);
    work->RequestStop();
    EXPECT_TRUE(Completed(*work));
    EXPECT_TRUE(zvtest::AnyLogContains("Waiting for client to connect..."));
    pool.shutdown(10000);
}

TEST_F(ServerWorkTest, EndsWhenThePoolShutsDownOrAStepFails) {
    {
        ywCore::ThreadpoolDynamic pool("ipc-test", 1, 4, nullptr);
        pool.start();
        auto work = std::make_shared<AddOneWork>(m_endpoint);
        pool.submitwork(work);
        zvIPC::MqClientBase client(m_endpoint, "", 10, 64);
        bool answered = false;
        Call(client, 0, answered);  // the work fails and ends
        EXPECT_FALSE(answered);
        EXPECT_TRUE(Completed(*work));
        EXPECT_TRUE(
            zvtest::AnyLogContains("[zero], File: Src/Agent.Interprocess.Comm/IpcMqServer"));
        pool.shutdown(10000);
    }
    const std::string endpoint2 = m_endpoint + ".2";
    ywCore::ThreadpoolDynamic pool("ipc-test", 1, 4, nullptr);
    pool.start();
    auto work = std::make_shared<AddOneWork>(endpoint2);
    pool.submitwork(work);
    {
        zvIPC::MqClientBase client(endpoint2, "", 10, 64);
        bool answered = false;
        EXPECT_EQ(2u, Call(client, 1, answered));  // the work runs
    }
    // A shut-down within the work's short time-out ends it.
    EXPECT_TRUE(pool.shutdown(10000));
    EXPECT_TRUE(Completed(*work));
}

}  // namespace
