// The release guard and the local time zone.
#include "core/text/TimeZone.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include "log_capture.h"

namespace {

void SetZone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
}

// Central European rules, written out so that no zone database is needed.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr time_t kJuly2023 = 1689415200;     // 2023-07-15 10:00 UTC
constexpr time_t kJanuary2023 = 1673776800;  // 2023-01-15 10:00 UTC

TEST(TimeZone, OffsetIsMinutesOfUtcMinusLocalTime) {
    const struct {
        const char* zone;
        time_t when;
        std::int64_t offset;
        const char* name;
    } cases[] = {
        {"UTC0", kJuly2023, 0, "UTC"},
        {kCentralEurope, kJuly2023, -120, "CEST"},
        {kCentralEurope, kJanuary2023, -60, "CET"},
        {"IST-5:30", kJuly2023, -330, "IST"},
        {"EST5", kJuly2023, 300, "EST"},
        {"NST3:30", kJanuary2023, 210, "NST"},
    };
    for (const auto& c : cases) {
        SetZone(c.zone);
        std::int64_t offset = 12345;
        std::string name = "unset";
        EXPECT_EQ(ywCore::detail::GetLocalTimeZoneAt(c.when, offset, name), 0u) << c.zone;
        EXPECT_EQ(offset, c.offset) << c.zone;
        EXPECT_EQ(name, c.name) << c.zone;
    }
}

TEST(TimeZone, NowFollowsTheZoneSetting) {
    SetZone("IST-5:30");
    std::int64_t offset = 0;
    std::string name;
    EXPECT_EQ(ywCore::GetLocalTimeZone(offset, name), 0u);
    EXPECT_EQ(offset, -330);
    EXPECT_EQ(name, "IST");
    SetZone("UTC0");
    EXPECT_EQ(ywCore::GetLocalTimeZone(offset, name), 0u);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(name, "UTC");
}

TEST(TimeZone, FailedConversionReportsTheErrorAndKeepsTheOutputs) {
    SetZone("UTC0");
    std::int64_t offset = 77;
    std::string name = "kept";
    const DWORD rc =
        ywCore::detail::GetLocalTimeZoneAt(std::numeric_limits<time_t>::max(), offset, name);
    EXPECT_EQ(rc, static_cast<DWORD>(EOVERFLOW));
    EXPECT_EQ(offset, 77);
    EXPECT_EQ(name, "kept");
}

class AutoResourceTest : public zvtest::FreshLogCaptureTest {};

TEST_F(AutoResourceTest, ActionRunsOnceAtTheEndOfTheScope) {
    int runs = 0;
    {
        ywCore::auto_resource guard([&runs] { ++runs; });
        EXPECT_EQ(runs, 0);
    }
    EXPECT_EQ(runs, 1);
    { ywCore::auto_resource empty{ywCore::auto_resource::release_t()}; }
    EXPECT_TRUE(zvtest::TakeLog().empty());
}

TEST_F(AutoResourceTest, ReleaseRunsAtOnceAndDetachNeverAtMostOnceEither) {
    int runs = 0;
    {
        ywCore::auto_resource guard([&runs] { ++runs; });
        guard.Release();
        EXPECT_EQ(runs, 1);
        guard.Release();
    }
    EXPECT_EQ(runs, 1);
    {
        ywCore::auto_resource guard([&runs] { ++runs; });
        guard.Detach();
        guard.Release();
    }
    EXPECT_EQ(runs, 1);
    // A throwing action reaches the caller of Release and is not run again
    // when the scope ends.
    int throws = 0;
    {
        ywCore::auto_resource guard([&throws] {
            ++throws;
            throw std::runtime_error("undo failed");
        });
        EXPECT_THROW(guard.Release(), std::runtime_error);
    }
    EXPECT_EQ(throws, 1);
    EXPECT_TRUE(zvtest::TakeLog().empty());
}

TEST_F(AutoResourceTest, ThrowingActionIsLoggedOnceAndSwallowed) {
    bool after = false;
    EXPECT_NO_THROW({
        {
            ywCore::auto_resource guard([] { throw std::runtime_error("undo failed"); });
        }
        after = true;
    });
    EXPECT_TRUE(after);
    const auto lines = zvtest::TakeLog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("undo failed"), std::string::npos);
    EXPECT_NE(lines[0].text.find("File: Src/ywcore/auto_resource, Line: 28"), std::string::npos)
        << lines[0].text;
}

}  // namespace
