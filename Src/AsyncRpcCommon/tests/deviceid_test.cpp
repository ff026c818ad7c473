// Device IDs with their kind suffixes.
#include "AsyncRpcCommon/message/DeviceId.h"

#include <gtest/gtest.h>

#include "log_capture.h"

namespace {

using namespace ywAsyncRpcCommon;

TEST(DeviceId, EdgeCases) {
    struct Case {
        const char* id;
        const char* suffix;
        const char* firstDotSuffix;  // GetDeviceIDSuffix
        const char* base;            // GetNoSuffixDeviceID(id)
        bool found;                  //   its flag
        bool hasSuffix;              // HasSuffixDeviceID(id, suffix)
        const char* withoutSuffix;   // GetNoSuffixDeviceID(id, suffix)
        bool withoutFound;           //   its flag
        const char* connect;         // GetDefaultConnectDeviceID(id, suffix)
    } cases[] = {
        {"abc", "", "", "abc", false, false, "abc", true, "abc"},
        {"abc.", ".YWA", ".", "abc", true, false, "abc.", false, "abc..YWA"},
        {"a.b.YWA", ".YWA", ".b.YWA", "a", true, true, "a.b", true, "a.b.YWA"},
        {"abc.ywa", ".YWA", ".ywa", "abc", true, false, "abc.ywa", false, "abc.ywa.YWA"},
        {"{1234}", ".YWWP", "", "{1234}", false, false, "{1234}", false, "1234.YWWP"},
        {"1234.YWWP", ".YWWP", ".YWWP", "1234", true, true, "1234", true, "1234.YWWP"},
        {"{", ".YWWP", "", "{", false, false, "{", false, ".YWWP"},
        {"", ".ZUR", "", "", false, false, "", false, ".ZUR"},
        {"x.y", "", ".y", "x", true, true, "x.y", true, "x.y"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetDeviceIDSuffix(c.id), c.firstDotSuffix) << c.id;
        EXPECT_EQ(GetNoSuffixDeviceID(c.id), std::make_pair(std::string(c.base), c.found)) << c.id;
        EXPECT_EQ(HasSuffixDeviceID(c.id, c.suffix), c.hasSuffix) << c.id;
        EXPECT_EQ(GetNoSuffixDeviceID(c.id, c.suffix),
                  std::make_pair(std::string(c.withoutSuffix), c.withoutFound))
            << c.id;
        EXPECT_EQ(GetDefaultConnectDeviceID(c.id, c.suffix), c.connect) << c.id;
    }
}

TEST(DeviceId, KindsAndLogLines) {
    ywCore::logger::destroy();
    zvtest::StartLogCapture(0x1F);
    const std::string uuid = "{5c1f0e4c-2a00-4000-8000-000000000001}";
    EXPECT_EQ(GetAmsDeviceID(uuid), "5c1f0e4c-2a00-4000-8000-000000000001.ZUR");
    EXPECT_EQ(GetAmsFilesDeviceID("b"), "b.AMSF");
    EXPECT_EQ(GetAgentDeviceID("b"), "b.YWA");
    EXPECT_EQ(GetAgentFilesDeviceID("b"), "b.YWAF");
    const std::string worker = GetWorkerProcessDeviceID(uuid);
    EXPECT_EQ(GetWorkerProcessDeviceID(worker), worker);
    EXPECT_EQ(GetDefaultConnectDeviceID("b", kProvisioningDeviceSuffix), "b.YWPROV");

    EXPECT_TRUE(
        zvtest::AnyLogContains("uuid [b], suffix [.YWA] : returns deviceID [b.YWA], rc [b.YWA]"));
    zvtest::ClearLog();
    GetDeviceIDSuffix("a.b");
    HasSuffixDeviceID("a.b", ".b");
    GetNoSuffixDeviceID("a.b");
    GetNoSuffixDeviceID("a.b", ".c");
    EXPECT_EQ(zvtest::LogTexts(),
              (std::vector<std::string>{
                  "suffixDeviceID [a.b] : returns suffix [.b]",
                  "suffixDeviceID [a.b], suffix [.b] returns [1]",
                  "suffixDeviceID [a.b] : returns deviceID [a], rc [1]",
                  "suffixDeviceID [a.b], suffix [.c] : returns deviceID [a.b], rc [0]",
              }));
    ywCore::logger::destroy();
}

}  // namespace
