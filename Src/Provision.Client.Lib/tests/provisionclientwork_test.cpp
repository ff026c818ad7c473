// The provisioning client loop as the executer runs it: every failure to
// make a client reaches the executer's wait as an RPC failure.
#include "Provision.Client.Lib/provisioning/ProvisionClientWork.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "Provision.Client.Lib/base/ConnectionTargets.h"
#include "provision_test_support.h"

namespace {

using namespace provtest;

// A loopback port with nobody listening.
std::string ClosedPort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    return std::to_string(acceptor.local_endpoint().port());
}

class ProvisionClientWorkTest : public ExecuterTest {
protected:
    void SetUp() override {
        ExecuterTest::SetUp();
        Executer().Start(false, 17790);
        Executer().ResetProvision();
    }
    static void Target(const std::string& port) {
        Executer().GetTargetProvider().SetTargets(
            ProvisionClientLib::ConnectionInfo_t("", "127.0.0.1", port, "https", "1", "hub"));
    }
    // Runs a client loop until its first failure reaches the executer.
    static void RunUntilFailure() {
        Executer().CreateAsyncClient("dev-1", "");
        ASSERT_EQ(Executer().Wait(20000, nullptr), 1u);
        Executer().StopAsyncClient();
    }
};

TEST_F(ProvisionClientWorkTest, WithoutWebsocketsNoClientIsMade) {
    Target(ClosedPort());
    Executer().SetWebSocketsPriority(0);
    RunUntilFailure();
    EXPECT_EQ(Executer().GetProvisionState(), 6u);
    EXPECT_EQ(Executer().GetProvisionCode(), 6);
    EXPECT_NE(Executer().GetErrorText().find("Failed to provision; error=0; ."), std::string::npos)
        << Executer().GetErrorText();
    EXPECT_EQ(Executer().GetDeferredErrorClients().Count(), 0u);
    EXPECT_FALSE(zvtest::AnyLogContains("WebSocket Provision Client failed with error"));
}

// Settings that no context can take fail the attempt where the client would
// be made, with their reason in the loop's failure, and no client is made.
TEST_F(ProvisionClientWorkTest, UnusableTlsSettingsFailBeforeAClientIsMade) {
    Target(ClosedPort());
    Executer().SetOpenSSLSettings(ProvisionClientLib::OpenSSLSettings("tls13", "DEFAULT"));
    RunUntilFailure();
    EXPECT_EQ(Executer().GetProvisionCode(), 6);
    EXPECT_NE(Executer().GetErrorText().find("Unsupported TLS version: tls13!"), std::string::npos)
        << Executer().GetErrorText();
    const auto lines = zvtest::LinesContaining("WebSocket Provision Client failed with error ");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].text.find("Unsupported TLS version: tls13!"), std::string::npos)
        << lines[0].text;
    EXPECT_EQ(Executer().GetDeferredErrorClients().Count(), 0u);
}

// The client that failed to start stays with the deferred error clients.
TEST_F(ProvisionClientWorkTest, FailedStartIsReportedAndTheClientHeld) {
    Target(ClosedPort());
    RunUntilFailure();
    EXPECT_EQ(Executer().GetProvisionCode(), 6);
    const auto lines = zvtest::LinesContaining("WebSocket Provision Client failed with error ");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(Executer().GetErrorText().find("Failed to provision; error="), std::string::npos);
    EXPECT_EQ(Executer().GetErrorText().find("Failed to provision; error=0;"), std::string::npos);
    EXPECT_GE(Executer().GetDeferredErrorClients().Count(), 1u);
}

TEST_F(ProvisionClientWorkTest, MissingTargetReachesTheWait) {
    RunUntilFailure();
    EXPECT_NE(Executer().GetErrorText().find("No connection target is set."), std::string::npos)
        << Executer().GetErrorText();
    EXPECT_EQ(Executer().GetDeferredErrorClients().Count(), 0u);
}

}  // namespace
