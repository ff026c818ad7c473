// Cron matches against a second reader (python3-croniter) on the syntax
// both read alike: values, lists, ranges, names, "*", and "*/n" in the
// minute and hour fields; days of month up to 28. Two combinations are left
// out because this reader carries day numbers past a month's end into the
// next month, which the other does not: a restricted month with an
// unrestricted day of month, and a restricted day of month together with a
// restricted day of week.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "jobengine/sched/CronSchedule.h"
#include "jobengine/tests/sched_time_zone.h"

namespace {

const char kMonthNames[][4] = {"jan", "feb", "mar", "apr", "may", "jun",
                               "jul", "aug", "sep", "oct", "nov", "dec"};
const char kDayNames[][4] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

class ExpressionMaker {
public:
    explicit ExpressionMaker(std::uint32_t seed) : random_(seed) {}

    std::string Make() {
        // 0: restricted day of month only; 1: day of week only (months
        // unrestricted); 2: neither restricted (months unrestricted).
        const int shape = Pick(0, 2);
        const bool month_restricted = shape == 0 && Pick(0, 1) == 1;
        return Field(0, 59, true, nullptr) + " " + Field(0, 23, true, nullptr) + " " +
               (shape == 0 ? List(1, 28, false, nullptr) : "*") + " " +
               (month_restricted ? List(1, 12, false, kMonthNames) : "*") + " " +
               (shape == 1 ? List(0, 6, false, kDayNames) : "*");
    }

    std::time_t Start() {
        // 2025-01-01 .. 2030-12-31 UTC, any second.
        return static_cast<std::time_t>(
            std::uniform_int_distribution<std::int64_t>(1735689600, 1924991999)(random_));
    }

private:
    int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    std::string Value(int value, int low, const char (*names)[4]) {
        if (names == nullptr || Pick(0, 1) == 0) return std::to_string(value);
        std::string name = names[value - low];
        if (Pick(0, 2) == 0) name[0] = static_cast<char>(name[0] - 'a' + 'A');
        return name;
    }

    std::string Item(int low, int high, bool steps, const char (*names)[4]) {
        switch (Pick(0, steps ? 2 : 1)) {
            case 0:
                return Value(Pick(low, high), low, names);
            case 1: {
                const int first = Pick(low, high);
                return Value(first, low, names) + "-" + Value(Pick(first, high), low, names);
            }
            default:
                return "*/" + std::to_string(Pick(1, high / 2));
        }
    }

    std::string List(int low, int high, bool steps, const char (*names)[4]) {
        std::string list = Item(low, high, steps, names);
        for (int more = Pick(0, 2); more > 0; --more) list += "," + Item(low, high, steps, names);
        return list;
    }

    std::string Field(int low, int high, bool steps, const char (*names)[4]) {
        return Pick(0, 3) == 0 ? "*" : List(low, high, steps, names);
    }

    std::mt19937 random_;
};

// The system interpreter, where the distribution installs the module.
std::string Python() {
    return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// One run of the other reader over all cases: "expression<TAB>start" lines
// in, the next match at or after each start out, one per line. A first line
// "SKIP ..." says why it cannot run.
const char kCroniterScript[] = R"(
import sys
try:
    from croniter import croniter
except Exception as error:
    print("SKIP import croniter failed: %s" % error)
    sys.exit(0)
for line in open(sys.argv[1]):
    expression, start = line.rstrip("\n").split("\t")
    print(int(croniter(expression, int(start) - 1).get_next(float)))
)";

TEST(CronCroniter, SameNextMatchForRandomExpressions) {
    const sched_test::ScopedTimeZone utc("UTC");
    ExpressionMaker maker(20260319);
    std::vector<std::string> expressions;
    std::vector<std::time_t> starts;
    for (int i = 0; i < 1000; ++i) {
        expressions.push_back(maker.Make());
        starts.push_back(maker.Start());
    }

    char folder[] = "/tmp/sched_cron_croniter_XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string cases = std::string(folder) + "/cases";
    const std::string script = std::string(folder) + "/compare.py";
    {
        std::ofstream out(cases);
        for (std::size_t i = 0; i < expressions.size(); ++i)
            out << expressions[i] << "\t" << starts[i] << "\n";
        std::ofstream(script) << kCroniterScript;
    }
    std::string output;
    {
        const std::string command = Python() + " " + script + " " + cases + " 2>&1";
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
        ASSERT_NE(pipe, nullptr);
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;)
            output.append(buffer, n);
    }
    std::remove(cases.c_str());
    std::remove(script.c_str());
    ::rmdir(folder);
    if (output.rfind("SKIP ", 0) == 0) GTEST_SKIP() << output.substr(5);

    std::istringstream lines(output);
    std::string line;
    for (std::size_t i = 0; i < expressions.size(); ++i) {
        ASSERT_TRUE(std::getline(lines, line)) << "no answer for case " << i << ":\n" << output;
        std::tm local{};
        ::localtime_r(&starts[i], &local);
        std::tm match = JobEngine::Scheduler::next_cron_match(
            local, JobEngine::Scheduler::parse_cron_expression(expressions[i]));
        EXPECT_EQ(std::to_string(std::mktime(&match)), line)
            << "<" << expressions[i] << "> from " << sched_test::TmText(local);
    }
}

}  // namespace
