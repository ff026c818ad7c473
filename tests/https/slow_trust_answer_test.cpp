// The operator's answer to the trust question comes in the middle of the TLS
// handshake: reading and comparing a fingerprint may take longer than one
// step of the request may, yet a "yes" must still lead to the credential
// check and a "no" to a refusal, never to a handshake time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "Provision.Client.Lib/base/Limits.h"
#include "Provision.Client.Lib/provisioning/TestConnection.h"
#include "agent_store.h"
#include "https_support.h"

namespace {

using ProvisionClientLib::TestConnection;
using ProvisionClientLib::ZvHttp;
using zvtesthub::RestReply;

constexpr std::uint64_t kLoweredStepMs = 300;
constexpr auto kSlowAnswer = std::chrono::milliseconds(3 * kLoweredStepMs);

class SlowTrustAnswerTest : public httpstest::HttpsTest {
protected:
    void StartSelfSignedEndpoint() {
        zvtesthub::ServerCertificateOptions wanted;
        wanted.dnsNames = {"localhost"};
        wanted.ipAddresses = {"127.0.0.1"};
        wanted.issuer = zvtesthub::ServerCertificateOptions::Issuer::SelfSigned;
        StartEndpoint(zvtesthub::MakeServerCertificate(folder.str(), "self", wanted));
        endpoint->SetDefaultReply(RestReply::Status(200, R"({"success":true})"));
    }

    int prompts = 0;
};

TEST_F(SlowTrustAnswerTest, AnAnswerAfterTheStepDeadlineStillDecides) {
    ProvisionClientLib::kHttpStepTimeoutMs = kLoweredStepMs;
    StartSelfSignedEndpoint();
    for (const bool answer : {true, false}) {
        SCOPED_TRACE(answer ? "yes" : "no");
        prompts = 0;
        ZvHttp::InteractiveVerifier verifier([this, answer](const ZvHttp::PeerCertificate&) {
            ++prompts;
            std::this_thread::sleep_for(kSlowAnswer);
            return answer;
        });
        std::string text;
        const DWORD rc = TestConnection::TestAMSCredentials(
            "127.0.0.1", Port(), "u", "p", httpstest::DirectProxy(), verifier, text);
        // The operator is asked once; the slow answer is what counts.
        EXPECT_EQ(prompts, 1);
        if (answer) {
            EXPECT_EQ(rc, 0u) << text;
            EXPECT_EQ(text, "");
        } else {
            EXPECT_NE(rc, 0u);
            EXPECT_EQ(text.find("timed out"), std::string::npos) << text;
        }
    }
    // Only the accepted server saw the credentials.
    const auto record = endpoint->Snapshot();
    ASSERT_EQ(record.requests.size(), 1u);
    EXPECT_EQ(record.requests[0].body, R"({"username":"u","password":"p"})");
}

}  // namespace
