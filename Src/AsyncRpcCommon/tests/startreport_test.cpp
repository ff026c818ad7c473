// The agent's reading of a plug-in's start report: what the plug-in wrote,
// without its line end, and no more than the limit.
#include "AsyncRpcCommon/service/StartReport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

using ywAsyncRpcCommon::kStartReportMaxBytes;
using ywAsyncRpcCommon::ReadStartReport;

struct ReportPipe {
    ReportPipe() { EXPECT_EQ(0, ::pipe2(fds, O_CLOEXEC | O_NONBLOCK)); }
    ~ReportPipe() {
        for (int fd : fds) {
            if (fd >= 0) ::close(fd);
        }
    }
    void Write(const std::string& text) {
        ASSERT_EQ(static_cast<ssize_t>(text.size()), ::write(fds[1], text.data(), text.size()));
    }
    int fds[2] = {-1, -1};
};

TEST(StartReport, TheAgentReadsWhatThePluginWroteUpToTheLimit) {
    const struct {
        std::string written;
        std::string read;
    } cases[] = {
        {"", ""},
        {"FIPS mode is on\n", "FIPS mode is on"},
        {std::string(kStartReportMaxBytes + 900, 'x'), std::string(kStartReportMaxBytes, 'x')},
    };
    for (const auto& c : cases) {
        ReportPipe pipe;
        pipe.Write(c.written);
        ::close(pipe.fds[1]);
        pipe.fds[1] = -1;
        EXPECT_EQ(c.read, ReadStartReport(pipe.fds[0])) << c.written.size();
    }
    // A plug-in still running has written nothing: the read does not wait.
    ReportPipe open;
    EXPECT_EQ("", ReadStartReport(open.fds[0]));
    EXPECT_EQ("", ReadStartReport(-1));
}

}  // namespace
