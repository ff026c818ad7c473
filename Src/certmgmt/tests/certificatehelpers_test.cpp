// Writing a certificate that is already DER-encoded.
#include "certmgmt/CertificateHelpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "temp_folder.h"

namespace {

using ywCertMgmt::CertificateHelpers;

class DerBytesFile : public zvtest::FreshLogCaptureTest {
protected:
    zvtest::TempFolder folder{"certificatehelpers_test"};
    int subjectCalls = 0;
    CertificateHelpers::SubjectFunc_t subject = [this] {
        ++subjectCalls;
        return std::string("Agent");
    };
};

TEST_F(DerBytesFile, WritesExactlyTheBytes) {
    const std::string path = folder.str("agent.cer");
    zvtest::WriteFile(path, "an older and much longer content");
    const std::vector<unsigned char> bytes = {0x30, 0x82, 0x00, 0x01, 0xFF};
    EXPECT_EQ(CertificateHelpers::exportToDERFile(path, bytes, subject), 0u);
    EXPECT_EQ(zvtest::ReadFile(path), std::string(bytes.begin(), bytes.end()));
    // The subject is asked for only to build a failure line.
    EXPECT_EQ(subjectCalls, 0);
    EXPECT_TRUE(zvtest::CapturedLog().empty());
}

TEST_F(DerBytesFile, NoBytesLeaveTheOldFileUnchanged) {
    const std::string path = folder.str("agent.cer");
    zvtest::WriteFile(path, "old");
    EXPECT_EQ(CertificateHelpers::exportToDERFile(path, {}, subject), 14u);
    EXPECT_EQ(zvtest::ReadFile(path), "old");
    EXPECT_TRUE(
        zvtest::AnyLogContains("no data [" + path + "] failed for [Agent]. Error Code: 14"));

    // An empty callable stands for an empty subject.
    EXPECT_EQ(CertificateHelpers::exportToDERFile(folder.str("new.cer"), {}, nullptr), 14u);
    EXPECT_TRUE(zvtest::AnyLogContains("failed for []. Error Code: 14"));
    EXPECT_FALSE(boost::filesystem::exists(folder.str("new.cer")));
}

TEST_F(DerBytesFile, OpenAndWriteFailuresGiveErrno) {
    const std::string missing = folder.str("missing/agent.cer");
    EXPECT_EQ(CertificateHelpers::exportToDERFile(missing, {0x30}, subject), 2u);
    EXPECT_TRUE(zvtest::AnyLogContains("open [" + missing + "] failed for [Agent]. Error Code: 2"));

    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
    EXPECT_EQ(CertificateHelpers::exportToDERFile("/dev/full", {0x30}, subject), 28u);
    EXPECT_TRUE(zvtest::AnyLogContains("write [/dev/full] failed for [Agent]. Error Code: 28"));
}

}  // namespace
