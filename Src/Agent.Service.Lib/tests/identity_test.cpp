// The agent's device ID and the suffixes of the server's devices.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "certmgmt/CertificateAgentConfig.h"
#include "log_capture.h"

namespace {

class IdentityTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        FreshLogCaptureTest::SetUp();
        TaskExecuter::SetDeviceID("");
        zvtest::ClearLog();
    }
    void TearDown() override {
        TaskExecuter::destroy();
        FreshLogCaptureTest::TearDown();
    }
};

TEST_F(IdentityTest, FirstReaderGeneratesOneUuidKeptInMemoryOnly) {
    TaskExecuter& te = *TaskExecuter::instance();
    const std::string id = te.DeviceID();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                                "[0-9a-f]{12}")))
        << id;
    EXPECT_EQ(id, te.DeviceID());
    EXPECT_EQ(1u, zvtest::LinesContaining("setting new deviceID [").size());
    EXPECT_EQ(id, ywCertMgmt::CertificateAgentConfig::instance()->GetDeviceID());

    TaskExecuter::SetDeviceID("");
    const std::string second = te.DeviceID();
    EXPECT_NE(id, second);
    EXPECT_EQ(36u, second.size());
}

TEST_F(IdentityTest, ConcurrentFirstReadersAgreeOnOneId) {
    for (int round = 0; round < 20; ++round) {
        TaskExecuter::SetDeviceID("");
        std::vector<std::string> seen(8);
        std::vector<std::thread> readers;
        for (auto& slot : seen) {
            readers.emplace_back([&slot] { slot = TaskExecuter::instance()->DeviceID(); });
        }
        for (auto& reader : readers) reader.join();
        EXPECT_EQ(1u, std::set<std::string>(seen.begin(), seen.end()).size()) << round;
    }
}

TEST_F(IdentityTest, ServerSuffixesCompareWithoutCaseAndAsWholeSuffixes) {
    TaskExecuter& te = *TaskExecuter::instance();
    const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const struct {
        const char* suffix;
        bool server;
    } cases[] = {{".ZUR", true},  {".zur", true}, {".AmSf", true},  {".AMSF", true},
                 {".YWA", false}, {"", false},    {".AMSX", false}, {".ZUR.YWA", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.server, te.IsAmsSuffixDeviceId(uuid + c.suffix)) << c.suffix;
    }
    EXPECT_TRUE(te.IsAmsSuffix(".zUr"));
    EXPECT_FALSE(te.IsAmsSuffix(".AMSF"));
    EXPECT_TRUE(te.IsAmsFilesSuffix(".amsf"));
    EXPECT_TRUE(te.IsAnyAmsSuffix(".AMSF"));
}

}  // namespace
