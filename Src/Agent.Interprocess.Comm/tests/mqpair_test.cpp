// The queue pair: the server end creates it, the client end opens it.
#include <gtest/gtest.h>

#include <boost/interprocess/ipc/message_queue.hpp>

#include "Agent.Interprocess.Comm/IpcMqClient.h"
#include "Agent.Interprocess.Comm/IpcMqServer.h"
#include "ipc_test_support.h"

namespace {

namespace bip = boost::interprocess;
using zvIPC::MqClientBase;
using zvIPC::MqServerRegistration;

class MqPairTest : public zvtest::FreshLogCaptureTest {
protected:
    void TearDown() override {
        bip::message_queue::remove(InName().c_str());
        bip::message_queue::remove(OutName().c_str());
        zvtest::FreshLogCaptureTest::TearDown();
    }
    std::string InName() const { return "Zorvik.ipc." + m_endpoint + ".in"; }
    std::string OutName() const { return "Zorvik.ipc." + m_endpoint + ".out"; }

    std::string m_endpoint = ipctest::Unique("pair");
};

TEST_F(MqPairTest, ServerEndReplacesStaleQueuesAndRemovesItsNames) {
    // Left by a crashed run, with a message in it.
    {
        bip::message_queue stale(bip::create_only, InName().c_str(), 1, 8, bip::permissions(0600));
        stale.send("old", 3, 0);
        bip::message_queue staleOut(bip::create_only, OutName().c_str(), 1, 8,
                                    bip::permissions(0600));
    }
    ::umask(0);  // the mode must not depend on the umask
    {
        MqServerRegistration server(m_endpoint, "", 10, 524288);
        EXPECT_EQ(2u, zvtest::LinesContaining("], result [1]").size());
        EXPECT_EQ("queue [" + InName() + "], result [1]",
                  zvtest::LinesContaining("], result [")[0].text);
        for (const auto& name : {InName(), OutName()}) {
            struct stat st {};
            ASSERT_TRUE(ipctest::StatShm(name, st)) << name;
            EXPECT_EQ(0600u, st.st_mode & 0777) << name;
            EXPECT_EQ(::geteuid(), st.st_uid);
        }
        EXPECT_EQ(0u, server.InQueue()->get_num_msg());
        EXPECT_EQ(10u, server.InQueue()->get_max_msg());
        EXPECT_EQ(524288u, server.InQueue()->get_max_msg_size());
        EXPECT_EQ(524288u, server.Buffer().size());
        EXPECT_EQ("Waiting for client to connect, endpoint in [" + InName() + "], endpoint out [" +
                      OutName() + "]",
                  server.WaitingForClientText());
    }
    EXPECT_FALSE(ipctest::ShmExists(InName()));
    EXPECT_FALSE(ipctest::ShmExists(OutName()));
}

TEST_F(MqPairTest, ClientEndOpensThePairCrosswise) {
    MqServerRegistration server(m_endpoint, "", 10, 64);
    {
        MqClientBase client(m_endpoint, "", 10, 64);
        EXPECT_EQ(OutName(), client.InQueueName());
        EXPECT_EQ(InName(), client.OutQueueName());
        EXPECT_EQ(64u, client.Buffer().size());
        client.OutQueue()->send("req", 3, 0);
        char buffer[64];
        bip::message_queue::size_type size = 0;
        unsigned int priority = 0;
        ASSERT_TRUE(server.InQueue()->try_receive(buffer, sizeof(buffer), size, priority));
        EXPECT_EQ("req", std::string(buffer, size));
        server.OutQueue()->send("rep", 3, 0);
        ASSERT_TRUE(client.InQueue()->try_receive(buffer, sizeof(buffer), size, priority));
        EXPECT_EQ("rep", std::string(buffer, size));
    }
    // The client end removes both names when it goes.
    EXPECT_FALSE(ipctest::ShmExists(InName()));
    zvtest::ClearLog();
    server.RemoveQueues();
    EXPECT_EQ(2u, zvtest::LinesContaining("], result [0]").size());
}

TEST_F(MqPairTest, ClientEndFailsWithoutAServerEnd) {
    EXPECT_THROW(MqClientBase(m_endpoint, "", 10, 64), bip::interprocess_exception);
}

TEST_F(MqPairTest, ClientEndRefusesAQueueOpenToOthersAndLeavesIt) {
    {
        MqServerRegistration server(m_endpoint, "", 10, 64);
        ipctest::OpenUp(OutName());
        try {
            MqClientBase client(m_endpoint, "", 10, 64);
            ADD_FAILURE() << "a queue open to others was used";
        } catch (const w32_exception& e) {
            EXPECT_EQ(13u, e.GetErrorCode());
        }
        EXPECT_TRUE(ipctest::ShmExists(OutName()));
    }
    // The server end replaces one open to others: mode 0600 again.
    bip::message_queue(bip::create_only, InName().c_str(), 1, 8, bip::permissions(0666));
    {
        struct stat st {};
        ASSERT_TRUE(ipctest::StatShm(InName(), st));
        ASSERT_EQ(0666u, st.st_mode & 0777);
    }
    MqServerRegistration server(m_endpoint, "", 10, 64);
    struct stat st {};
    ASSERT_TRUE(ipctest::StatShm(InName(), st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_NO_THROW(MqClientBase(m_endpoint, "", 10, 64));
}

}  // namespace
