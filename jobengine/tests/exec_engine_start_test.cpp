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
#include <vector>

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
    // Both there when the job types are checked, gone at the start.
    const std::string missing_folder =
        declare("missing", "{\"JobTypes\":{\"Test.Missing\":{\"command\":\"./program\"}}}");
    zvtest::WriteFile(missing_folder + "/program", "#!/bin/sh\n");
    ::chmod((missing_folder + "/program").c_str(), 0755);
    const std::string gone = declare_shell("gone", "Test.Gone", "pwd");
    start_engine();
    boost::filesystem::remove(missing_folder + "/program");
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

// The engine runs job programs with its own rights, so a job type runs only
// when root or the engine's user controls what it runs: its folder, its
// program (a file, reached through whatever links) and the script an
// argument names, with the folders above each. Every refused case's script
// would leave a marker; the control, as the packages install a job type,
// runs the file its check resolved, under the name it was declared by.
TEST_F(ExecEngineStartTest, OnlyJobTypesThatRootOrTheEngineControlsRun) {
    if (::geteuid() != 0) GTEST_SKIP() << "gives files to another user: needs root";
    namespace fs = boost::filesystem;
    const std::string markers = root.str("markers");
    fs::create_directories(markers);
    // A script that leaves the named marker, owned by the user, with the mode.
    const auto script = [&](const std::string& path, const std::string& marker, uid_t owner = 0,
                            mode_t mode = 0755) {
        zvtest::WriteFile(path, "#!/bin/sh\ncat >/dev/null\nid -u >" + markers + "/" + marker +
                                    "\ntr '\\0' ' ' </proc/$$/cmdline\nreadlink /proc/$$/exe\n");
        EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    };
    const auto folder = [](const std::string& path, mode_t mode) {
        fs::create_directories(path);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    };
    const auto type = [](const std::string& name, const std::string& command,
                         const std::string& arg) {
        return "{\"JobTypes\":{\"" + name + "\":{\"command\":\"" + command + "\",\"args\":[" +
               (arg.empty() ? "" : quoted(arg)) + "]}}}";
    };
    const std::string file = "/JobEngineConfiguration.json";
    // Outside the plug-ins root, in a folder every user may write.
    const std::string open = folder(fs::canonical(root.path()).string() + "/open", 0777);

    const std::string control = declare("control", type("Control", "/bin/sh", "job.sh"));
    script(control + "/job.sh", "control");

    struct Refused {
        std::string type;
        std::string marker;
        std::string line;
    };
    std::vector<Refused> refused;
    const auto refusing = [&](const std::string& name, const std::string& plugin,
                              const std::string& why) {
        return "refusing job type [" + name + "] of \"" + plugins_root() + "/" + plugin + file +
               "\": " + why;
    };

    // The program a link that leads to nothing yet: what is put there later
    // never runs.
    const std::string dangling = declare("dangling", type("Dangling", "./run", ""));
    folder(dangling + "/later", 0755);
    fs::create_symlink(dangling + "/later/run", dangling + "/run");
    refused.push_back(
        {"Dangling", "dangling",
         refusing("Dangling", "dangling",
                  "its program [" + dangling + "/./run] does not resolve to a file ([" + dangling +
                      "/later/run])")});
    // The program a link to a file in a folder others may write.
    const std::string linked = declare("linked", type("Linked", "./run", ""));
    script(open + "/linked-run", "linked");
    fs::create_symlink(open + "/linked-run", linked + "/run");
    refused.push_back({"Linked", "linked",
                       refusing("Linked", "linked",
                                "its program [" + linked + "/./run] is not trusted: [" + open +
                                    "] has owner [0], mode [777]")});
    // The script another user owns.
    const std::string theirs = declare("theirs", type("Theirs", "/bin/sh", "job.sh"));
    script(theirs + "/job.sh", "theirs", 65534);
    refused.push_back({"Theirs", "theirs",
                       refusing("Theirs", "theirs",
                                "its argument [" + theirs + "/job.sh] is not trusted: [" + theirs +
                                    "/job.sh] has owner [65534], mode [755]")});
    // The script in a plug-in folder others may write: so is where it runs.
    const std::string shared = declare("shared", type("Shared", "/bin/sh", "job.sh"));
    script(shared + "/job.sh", "shared");
    folder(shared, 0777);
    refused.push_back({"Shared", "shared",
                       refusing("Shared", "shared",
                                "its folder [" + shared + "] is not trusted: [" + shared +
                                    "] has owner [0], mode [777]")});
    // The script named by its absolute path in a folder others may write.
    script(open + "/absolute.sh", "absolute");
    declare("absolute", type("Absolute", "/bin/sh", open + "/absolute.sh"));
    refused.push_back({"Absolute", "absolute",
                       refusing("Absolute", "absolute",
                                "its argument [" + open + "/absolute.sh] is not trusted: [" + open +
                                    "] has owner [0], mode [777]")});
    // The script named by its absolute path in a folder others may write,
    // put there only once the job types have loaded.
    declare("later", type("Later", "/bin/sh", open + "/later.sh"));
    refused.push_back({"Later", "later",
                       refusing("Later", "later",
                                "its argument [" + open + "/later.sh] is not trusted: [" + open +
                                    "] has owner [0], mode [777]")});
    // The job-type file another user owns.
    const std::string foreign = declare("foreign", type("Foreign", "/bin/sh", "job.sh"));
    script(foreign + "/job.sh", "foreign");
    ASSERT_EQ(::chown((foreign + file).c_str(), 65534, 65534), 0);
    refused.push_back({"Foreign", "foreign",
                       "Unable to process jobtypes file: \"" + plugins_root() + "/foreign" + file +
                           "\": Unable to read jobtypes config file: " + plugins_root() +
                           "/foreign" + file +
                           ", unsafe owner or mode: owner [65534], mode [644]"});
    // Repointed after the check, by root: the job still runs the file that
    // was checked.
    const std::string relinked = declare("relinked", type("Relinked", "./run", ""));
    script(relinked + "/checked.sh", "relinked-checked");
    script(relinked + "/later.sh", "relinked-later");
    fs::create_symlink(relinked + "/checked.sh", relinked + "/run");

    start_engine();
    script(dangling + "/later/run", "dangling");
    script(open + "/later.sh", "later", 65534);
    fs::remove(relinked + "/run");
    fs::create_symlink(relinked + "/later.sh", relinked + "/run");

    for (const auto& c : refused) {
        EXPECT_THROW(submit(c.type), std::out_of_range) << c.type;
        EXPECT_TRUE(zvtest::AnyLogContains(c.line)) << c.line;
    }
    const auto ran = submit("Control");
    submit("Relinked");
    ASSERT_TRUE(recorder.wait_for(2));
    for (const auto& result : recorder.results()) {
        EXPECT_EQ(result.exit_code, 0) << result.std_err;
        if (result.exec_id == ran) {
            // Called /bin/sh, the shell's own file running.
            EXPECT_EQ(result.std_out, "/bin/sh job.sh " + fs::canonical("/bin/sh").string() + "\n");
        }
    }
    EXPECT_EQ(zvtest::ReadFile(markers + "/control"), "0\n");
    EXPECT_EQ(zvtest::ReadFile(markers + "/relinked-checked"), "0\n");
    EXPECT_FALSE(fs::exists(markers + "/relinked-later"));
    for (const auto& c : refused) {
        EXPECT_FALSE(fs::exists(markers + "/" + c.marker)) << c.type;
    }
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
