#include "core/logging/EventLogger.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "log_capture.h"

namespace {

using ywCore::EventLogger_t;

// What the system log would have received.
struct Recorded {
    std::vector<std::string> calls;  // "open", "write", "close" in order
    const char* ident = nullptr;     // the pointer the log keeps
    std::string ident_text;
    int options = -1;
    int facility = -1;
    std::vector<int> priorities;
    std::vector<std::string> texts;
    std::vector<std::string> ident_at_write;  // the kept identity, read at each write
};

Recorded& Rec() {
    static Recorded r;
    return r;
}

void FakeOpen(const char* ident, int options, int facility) {
    Rec().calls.push_back("open");
    Rec().ident = ident;
    Rec().ident_text = ident;
    Rec().options = options;
    Rec().facility = facility;
}
void FakeWrite(int priority, const char* text) {
    Rec().calls.push_back("write");
    Rec().priorities.push_back(priority);
    Rec().texts.push_back(text);
    Rec().ident_at_write.push_back(Rec().ident ? Rec().ident : "");
}
void FakeClose() {
    Rec().calls.push_back("close");
    Rec().ident = nullptr;
}

class EventLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Rec() = Recorded();
        m_previous = ywCore::SetSystemLogBackend({&FakeOpen, &FakeWrite, &FakeClose});
        zvtest::StartLogCapture(ywCore::logger::info);
    }
    void TearDown() override { ywCore::SetSystemLogBackend(m_previous); }
    ywCore::SystemLogBackend_t m_previous{};
};

TEST_F(EventLoggerTest, WarningReachesTheSystemLogUnderTheSourceName) {
    {
        EventLogger_t events("zviagent");
        EXPECT_EQ(events.ReportWarning("disk nearly full"), 0u);
    }
    EXPECT_EQ(Rec().calls, (std::vector<std::string>{"open", "write", "close"}));
    EXPECT_EQ(Rec().ident_text, "zviagent");
    EXPECT_EQ(Rec().options, LOG_PID);
    EXPECT_EQ(Rec().facility, LOG_USER);
    EXPECT_EQ(Rec().priorities, std::vector<int>{LOG_WARNING});
    EXPECT_EQ(Rec().texts, std::vector<std::string>{"disk nearly full"});
    EXPECT_EQ(Rec().ident_at_write, std::vector<std::string>{"zviagent"});

    auto lines =
        zvtest::LinesContaining(" - event string [disk nearly full], type [4]", zvtest::Part::Full);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ywCore::logger::info);
    EXPECT_EQ(lines[0].text, "event string [disk nearly full], type [4]");
}

TEST_F(EventLoggerTest, EachKindHasItsPriority) {
    EventLogger_t events("src");
    events.ReportInformation("i");
    events.ReportWarning("w");
    events.ReportError("e");
    EXPECT_EQ(events.ReportEvent("d", static_cast<EventLogger_t::LogLevel_t>(7), 5, 99), 0u);
    EXPECT_EQ(Rec().priorities, (std::vector<int>{LOG_INFO, LOG_WARNING, LOG_ERR, LOG_DEBUG}));
    EXPECT_TRUE(zvtest::AnyLogContains("event string [d], type [7]", zvtest::Part::Full));
}

TEST_F(EventLoggerTest, PercentSignsAreWrittenLiterally) {
    EventLogger_t events("src");
    events.ReportError("100% done %s %n");
    EXPECT_EQ(Rec().texts, std::vector<std::string>{"100% done %s %n"});
}

// An event text that carries a peer's words (an upgrade's failure) stays one
// entry of the system log and one line of the program's own log.
TEST_F(EventLoggerTest, ControlCharactersOfAnEventBecomeQuestionMarks) {
    EventLogger_t events("src");
    events.ReportError("upgrade failed [x\r\nforged entry\x1b[0m]\tend");
    EXPECT_EQ(Rec().texts, std::vector<std::string>{"upgrade failed [x??forged entry?[0m]\tend"});
    EXPECT_TRUE(zvtest::AnyLogContains(
        "event string [upgrade failed [x??forged entry?[0m]\tend], type [3]", zvtest::Part::Full));
}

TEST_F(EventLoggerTest, EventsReachTheSystemLogWhileTheLoggerIsOff) {
    ywCore::logger::instance()->set_enabled(false);
    zvtest::ClearLog();
    EventLogger_t events("src");
    EXPECT_EQ(events.ReportInformation("still written"), 0u);
    EXPECT_EQ(Rec().texts, std::vector<std::string>{"still written"});
    EXPECT_FALSE(zvtest::AnyLogContains("still written", zvtest::Part::Full));
}

TEST(EventLoggerBackend, DefaultBackendIsTheSystemLog) {
    const ywCore::SystemLogBackend_t backend = ywCore::GetSystemLogBackend();
    EXPECT_NE(backend.open, nullptr);
    EXPECT_NE(backend.write, nullptr);
    EXPECT_NE(backend.close, nullptr);
    EXPECT_NE(backend.open, &FakeOpen);
}

}  // namespace
