// Starting job programs: what a child gets (its description on standard
// input, its folder, its environment, no inherited descriptors) and the
// starts that fail.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>

#include "core/errors/ErrorText.h"
#include "core/errors/exceptions.h"
#include "exec_engine_support.h"
#include "jobengine/records/JobDescription.h"

namespace {

using JobEngine::ChildStatus;
using JobEngine::JobDescription;

// The value of one NAME=value line of env's output.
std::string VariableOf(const std::string& env, const std::string& name) {
    const std::string key = "\n" + name + "=";
    const std::string text = "\n" + env;
    const auto at = text.find(key);
    if (at == std::string::npos) return "<unset>";
    const auto begin = at + key.size();
    return text.substr(begin, text.find('\n', begin) - begin);
}

struct LevelCase {
    std::uint64_t mask;
    const char* level;
};

void PrintTo(const LevelCase& levelCase, std::ostream* os) {
    *os << levelCase.level;
}

class ExecEngineStartTest : public exectest::EngineTest {};

class ExecEngineStartLevelTest : public exectest::EngineTest,
                                 public ::testing::WithParamInterface<LevelCase> {};

TEST_P(ExecEngineStartLevelTest, ChildReadsItsDescriptionInItsFolderWithTheEngineEnvironment) {
    zvtest::StartLogCapture(GetParam().mask);
    // A descriptor the engine holds open without close-on-exec must not
    // reach the job program.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GT(leaked, 2);
    const std::string folder =
        declare_shell("reader", "Test.Reader",
                      "cat >in.json; pwd; [ -e /proc/$$/fd/" + std::to_string(leaked) +
                          " ] && echo leaked; [ -e /proc/$$/fd/3 ] && echo fd3; env");
    start_engine();

    JobDescription description;
    description.JobType = "Test.Reader";
    description.Timeout = 60;
    description.JobConfiguration = "{\"a\": 1}";
    const auto id = zv::uuid::Generate();
    engine->SubmitJob(id, description);
    ASSERT_TRUE(recorder.wait_for(1));
    ::close(leaked);

    const auto result = recorder.results().front();
    EXPECT_EQ(result.exec_id, id);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(zvtest::ReadFile(folder + "/in.json"), JobDescription::to_json(description).write());
    const std::string& out = result.std_out;
    EXPECT_EQ(out.substr(0, out.find('\n')), folder);
    EXPECT_EQ(out.find("leaked"), std::string::npos) << out;
    EXPECT_EQ(out.find("fd3"), std::string::npos) << out;
    EXPECT_EQ(VariableOf(out, "JOBENGINE_LOGLEVEL"), GetParam().level);
    EXPECT_EQ(VariableOf(out, "PLUGINSROOT"), plugins_root());
    EXPECT_EQ(VariableOf(out, "PYTHONPATH"),
              plugins_root() + "/SharedPythonLibs:" + plugins_root());
}

INSTANTIATE_TEST_SUITE_P(Levels, ExecEngineStartLevelTest,
                         ::testing::Values(LevelCase{0x1C, "INFO"}, LevelCase{0x1F, "VERBOSE"}),
                         [](const ::testing::TestParamInfo<LevelCase>& info) {
                             return std::string(info.param.level);
                         });

TEST_F(ExecEngineStartTest, EmptyDescriptionGivesDevNullAsInput) {
    const std::string folder = declare_shell("null", "Test.Null", "readlink /proc/self/fd/0; cat");
    start_engine();
    JobEngine::JobTypeExecutionInfo info;
    info.working_directory = folder;
    info.command.command = "/bin/sh";
    info.command.args = {"-c", "readlink /proc/self/fd/0; cat"};
    engine->SubmitJob(zv::uuid::Generate(), info, "");
    ASSERT_TRUE(recorder.wait_for(1));
    EXPECT_EQ(recorder.results().front().std_out, "/dev/null\n");
    EXPECT_EQ(recorder.results().front().exit_code, 0);
}

TEST_F(ExecEngineStartTest, UndeclaredJobTypeFailsWithoutRecord) {
    declare_shell("known", "Test.Known", "true");
    start_engine();
    JobDescription description;
    description.JobType = "Test.Unknown";
    const auto id = zv::uuid::Generate();
    try {
        engine->SubmitJob(id, description);
        FAIL() << "no error";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "map::at");
    }
    EXPECT_TRUE(zvtest::AnyLogContains(prefix(id) +
                                       ": unrecognized job type, type not found: Test.Unknown"));
    EXPECT_EQ(engine->GetChildStatus(id).state(), ChildStatus::kStateEmpty);
    EXPECT_FALSE(zvtest::AnyLogContains("executing command"));
}

TEST_F(ExecEngineStartTest, MissingProgramOrFolderEndsWithExitCode2) {
    declare("missing", "{\"JobTypes\":{\"Test.Missing\":{\"command\":\"/nonexistent/program\"}}}");
    const std::string gone = declare_shell("gone", "Test.Gone", "pwd");
    start_engine();
    boost::filesystem::remove_all(gone);

    JobDescription description;
    description.JobType = "Test.Missing";
    const auto missing = zv::uuid::Generate();
    engine->SubmitJob(missing, description);
    ASSERT_TRUE(recorder.wait_for(1));
    description.JobType = "Test.Gone";
    const auto moved = zv::uuid::Generate();
    engine->SubmitJob(moved, description);
    ASSERT_TRUE(recorder.wait_for(2));

    const auto results = recorder.results();
    EXPECT_EQ(results[0].exec_id, missing);
    EXPECT_EQ(results[0].exit_code, 2);
    EXPECT_EQ(results[1].exec_id, moved);
    EXPECT_EQ(results[1].exit_code, 2);
    // The program never ran in the engine's folder.
    EXPECT_EQ(results[1].std_out, "");
    EXPECT_EQ(results[1].std_err, "chdir failed: 2");
}

TEST_F(ExecEngineStartTest, PipeThatCannotBeCreatedFailsTheStart) {
    declare_shell("pipes", "Test.Pipes", "cat");
    start_engine();
    // The failure's exception made once while descriptors are free: the
    // undefined-behaviour sanitizer checks the type of an object being
    // made, and for a type it has not seen it reads memory through a pipe,
    // which it cannot open below. Seen once, the type is in its cache.
    const ywException seen(EMFILE, "");
    (void)seen;
    // Leaves exactly four free descriptors: the start handshake's pipe and
    // the standard-input pipe fit, the standard-output pipe does not.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit saved = limit;
    limit.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    for (int i = 0; i < 4; ++i) {
        ::close(filler.back());
        filler.pop_back();
    }

    JobDescription description;
    description.JobType = "Test.Pipes";
    const auto id = zv::uuid::Generate();
    std::string message;
    DWORD code = 0;
    try {
        engine->SubmitJob(id, description);
    } catch (const ywException& error) {
        message = error.what();
        code = error.GetErrorCode();
    }
    // All four are free again: nothing of the failed start stays open.
    std::vector<int> reopened;
    for (int i = 0; i < 4; ++i) reopened.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    for (const int fd : reopened) EXPECT_GE(fd, 0);
    for (const int fd : reopened) ::close(fd);
    for (const int fd : filler) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_EQ(message, "failed to create pipe for execution [" + zv::uuid::to_string(id) + "]");
    EXPECT_EQ(code, static_cast<DWORD>(EMFILE));
    EXPECT_EQ(engine->GetChildStatus(id).state(), ChildStatus::kStateEmpty);
    EXPECT_EQ(ywnetsys::ProcessRegistry::instance()->process_count(), 0u);
}

}  // namespace
