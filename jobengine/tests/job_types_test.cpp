// The job-type table loaded from a plug-ins tree that each test builds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/host/directories.h"
#include "jobengine/exec/JobTypes.h"
#include "jobengine/exec/JobTypesJsonFile.h"
#include "jobengine/records/JsonJobException.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace {

namespace fs = boost::filesystem;
using JobEngine::JobTypes;

const char* const kJobTypesFileName = "JobEngineConfiguration.json";

class JobTypesTest : public zvtest::FreshLogCaptureTest {
protected:
    // A job-type file in the folder below the root (made as needed), as the
    // package managers install it: 0644, owned by the test's user.
    std::string declare(const std::string& folder, const std::string& json,
                        const std::string& name = kJobTypesFileName) {
        fs::create_directories(root.path() / folder);
        const std::string path = (root.path() / folder / name).string();
        zvtest::WriteFile(path, json);
        ::chmod(path.c_str(), 0644);
        return path;
    }
    std::string canonical(const std::string& folder) {
        return fs::canonical(root.path() / folder).string();
    }
    std::vector<std::string> errors() {
        std::vector<std::string> texts;
        for (const auto& line : zvtest::CapturedLog()) {
            if (line.level == ywCore::logger::error) texts.push_back(line.text);
        }
        return texts;
    }
    bool known(JobTypes& types, const std::string& name) {
        try {
            types.GetJobTypeInfo(name);
            return true;
        } catch (const std::out_of_range&) {
            return false;
        }
    }

    zvtest::TempFolder root{"zv-jobtypes"};
};

TEST_F(JobTypesTest, LookupUsesTheFirstTwoCommaSeparatedParts) {
    declare("ping", R"({"JobTypes":{
        "Example.Jobs.PingJob, Example.Jobs":{"command":"sh","args":["ping.py",null,"-v"]},
        "A , B ":{"command":"/bin/true"},
        "A,B":{"command":"/bin/sh","args":null,"extra":1}}, "extra":[]})");
    JobTypes types;
    types.LoadJobTypes(root.str());
    zvtest::ClearLog();

    const auto& ping = types.GetJobTypeInfo(
        "Example.Jobs.PingJob, Example.Jobs, Version=1.0.0.0, Culture=neutral");
    EXPECT_EQ(ping.working_directory, canonical("ping"));
    EXPECT_EQ(ping.command.command, "sh");
    EXPECT_EQ(ping.command.args, (std::vector<std::string>{"ping.py", "", "-v"}));
    EXPECT_EQ(ping.command.to_string(), "sh ping.py  -v");
    // The program as the check found it, links resolved: what the job runs.
    EXPECT_EQ(ping.program, fs::canonical(zv::directories::FindExecutableInPath("sh")).string());
    EXPECT_EQ(ping.timeout, 300);
    EXPECT_EQ(zvtest::LogTexts(),
              std::vector<std::string>{"Using job type key: Example.Jobs.PingJob, Example.Jobs"});
    zvtest::ClearLog();
    EXPECT_EQ(&types.GetJobTypeInfo("Example.Jobs.PingJob, Example.Jobs"), &ping);
    EXPECT_TRUE(zvtest::LogTexts().empty());

    EXPECT_EQ(types.GetJobTypeInfo("A , B ,C").command.to_string(), "/bin/true");
    EXPECT_EQ(types.GetJobTypeInfo("A,B,C").command.to_string(), "/bin/sh");
    EXPECT_FALSE(known(types, "Example.Jobs.PingJob"));
    EXPECT_FALSE(known(types, "example.jobs.pingjob, Example.Jobs"));
    try {
        types.GetJobTypeInfo("a,b");
        ADD_FAILURE() << "found";
    } catch (const JobEngine::JobTypeNotFound& error) {
        // Its own type, so that a start tells it from any other
        // std::out_of_range; a std::out_of_range all the same.
        EXPECT_NE(nullptr, dynamic_cast<const std::out_of_range*>(&error));
        EXPECT_STREQ(error.what(), "map::at");
    }
}

TEST_F(JobTypesTest, WhichDeclarationWins) {
    // Across plug-ins the first folder by name wins; inside one file the
    // last declaration; names differing in case are distinct job types.
    // Each declaration told apart by its argument.
    declare("b-plugin", R"({"JobTypes":{"Shared":{"command":"sh","args":["from-b"]}}})");
    declare("a-plugin", R"({"JobTypes":{"Shared":{"command":"sh","args":["from-a"]},
        "Twice":{"command":"sh","args":["first"]},"Twice":{"command":"sh","args":["last"]},
        "Case":{"command":"sh","args":["upper"]},"case":{"command":"sh","args":["lower"]}}})");
    JobTypes types;
    types.LoadJobTypes(root.str());
    const auto arg = [&](const std::string& name) {
        return types.GetJobTypeInfo(name).command.to_string();
    };
    EXPECT_EQ(arg("Shared"), "sh from-a");
    EXPECT_EQ(types.GetJobTypeInfo("Shared").working_directory, canonical("a-plugin"));
    EXPECT_EQ(arg("Twice"), "sh last");
    EXPECT_EQ(arg("Case"), "sh upper");
    EXPECT_EQ(arg("case"), "sh lower");
    EXPECT_TRUE(errors().empty());

    // A reload adds what is new and keeps what it knew.
    declare("a-plugin", R"({"JobTypes":{"Shared":{"command":"sh","args":["changed"]},
        "New":{"command":"sh","args":["n"]}}})");
    types.LoadJobTypes(root.str());
    EXPECT_EQ(arg("Shared"), "sh from-a");
    EXPECT_EQ(arg("New"), "sh n");
}

TEST_F(JobTypesTest, BadFilesAddNothingAndLogTwoLines) {
    struct Case {
        const char* json;
        const char* reason;
    };
    const Case cases[] = {
        {R"({"JobTypes":{"Good":{"command":"g"},"Bad":{"command":"b","args":"x"}}})",
         "JSON value is not an array."},
        {R"({"JobTypes":{"Good":{"command":"g","args":[1]}}})",
         "JSON value is not a string.  Cannot convert it to a string."},
        {R"({"JobTypes":{"Good":{"command":7}}})",
         "JSON value is not a string.  Cannot convert it to a string."},
        {R"({"JobTypes":{"Good":{}}})", "Key not found"},
        {R"({"JobTypes":{"Good":"g"}})", "Not an object"},
        {R"({"JobTypes":[]})", "JSON value is not an object."},
        {R"([{"JobTypes":{}}])", "Not an object"},
        {R"({"jobTypes":{}})", "Key not found"},
        {" \n", "The document is empty."},
    };
    for (const auto& c : cases) {
        zvtest::ClearLog();
        const std::string path = declare("p\"&q", c.json);
        JobTypes types;
        types.LoadJobTypes(root.str());
        EXPECT_FALSE(known(types, "Good")) << c.json;
        EXPECT_EQ(errors(),
                  (std::vector<std::string>{"Unable to process jobtypes file: \"" + root.str() +
                                                "/p&\"&&q/" + kJobTypesFileName +
                                                "\": Unable to read jobtypes config file: " + path +
                                                ", " + c.reason,
                                            "Expect job not found errors later."}))
            << c.json;
    }
}

// A job-type file of another user is one of the cases of the engine's
// tests, which also run the job types that pass.
TEST_F(JobTypesTest, FilesOthersCanChangeAreRefused) {
    const std::string group = declare("group", R"({"JobTypes":{"G":{"command":"sh"}}})");
    ::chmod(group.c_str(), 0664);
    fs::create_directories(root.path() / "pipe");
    const std::string fifo = (root.path() / "pipe" / kJobTypesFileName).string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    JobTypes types;
    types.LoadJobTypes(root.str());
    EXPECT_FALSE(known(types, "G"));
    const auto lines = errors();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find(group + ", unsafe owner or mode: owner [" +
                            std::to_string(::geteuid()) + "], mode [664]"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[2].find(fifo + ", not a regular file: owner [" + std::to_string(::geteuid()) +
                            "], mode [644]"),
              std::string::npos)
        << lines[2];
}

// The engine runs a job type's program with its own rights: a program that
// another user owns or may write, or that sits in a folder another user
// may write (up to the plug-ins root; what lies above it is the installer's
// affair), or a link that leads to one or lies in one, refuses the job type
// with a line naming the path and why; so does a program that is not
// there.
TEST_F(JobTypesTest, JobTypesWhoseProgramOthersCanChangeAreRefused) {
    zvtest::TempFolder outside("zv-jobtypes-outside");
    const auto program = [](const std::string& path, mode_t mode, uid_t owner = 0) {
        zvtest::WriteFile(path, "#!/bin/sh\n");
        ::chmod(path.c_str(), mode);
        EXPECT_EQ(0, ::chown(path.c_str(), owner, owner)) << "the test needs root";
    };
    const auto folder = [&](const std::string& name, mode_t mode) {
        fs::create_directories(root.path() / name);
        ::chmod((root.path() / name).c_str(), mode);
        return canonical(name);
    };
    const auto type = [](const std::string& name, const std::string& command) {
        return "{\"JobTypes\":{\"" + name + "\":{\"command\":\"" + command + "\"}}}";
    };
    const std::string good = folder("good", 0755);
    program(good + "/run.sh", 0755);
    declare("good", type("Good", "./run.sh"));
    const std::string nobody = folder("nobody", 0755);
    program(nobody + "/run.sh", 0755, 65534);
    declare("nobody", type("Nobody", "./run.sh"));
    const std::string open = folder("open", 0755);
    program(open + "/run.sh", 0777);
    declare("open", type("Open", open + "/run.sh"));
    const std::string shared = folder("shared", 0777);
    program(shared + "/run.sh", 0755);
    declare("shared", type("Shared", "./run.sh"));
    const std::string deep = folder("deep", 0755);
    const std::string bin = folder("deep/bin", 0775);
    program(bin + "/run.sh", 0755);
    declare("deep", type("Deep", "bin/run.sh"));
    const std::string away = outside.str("bin");
    fs::create_directories(away);
    ::chmod(away.c_str(), 0777);
    program(away + "/run.sh", 0755);
    const std::string linked = folder("linked", 0755);
    fs::create_symlink(away + "/run.sh", linked + "/run.sh");
    declare("linked", type("Linked", "./run.sh"));
    // A link into a folder others may write, whose next part does not
    // resolve now: whoever wrote the loop can put a program there later.
    const std::string looped = outside.str("open");
    fs::create_directories(looped);
    ::chmod(looped.c_str(), 0777);
    fs::create_symlink(looped + "/loop", looped + "/loop");
    const std::string looping = folder("looping", 0755);
    fs::create_symlink(looped + "/loop/run.sh", looping + "/run.sh");
    declare("looping", type("Looping", "./run.sh"));
    // A link to a link in a folder others may write, which leads back to a
    // program that passes: whoever may write that folder may point the
    // second link elsewhere.
    fs::create_symlink(good + "/run.sh", away + "/hop");
    const std::string chained = folder("chained", 0755);
    fs::create_symlink(away + "/hop", chained + "/run.sh");
    declare("chained", type("Chained", "./run.sh"));
    declare("system", type("System", "sh"));
    folder("missing", 0755);
    declare("missing", type("Missing", "./not-there.sh"));

    JobTypes types;
    types.LoadJobTypes(root.str());
    for (const char* name : {"Good", "System"}) EXPECT_TRUE(known(types, name)) << name;
    const auto refused = [&](const std::string& name, const std::string& plugin,
                             const std::string& program, const std::string& part,
                             const std::string& reason) {
        EXPECT_FALSE(known(types, name)) << name;
        return "refusing job type [" + name + "] of \"" + root.str() + "/" + plugin + "/" +
               kJobTypesFileName + "\": its program [" + program + "] is not trusted: [" + part +
               "] has " + reason;
    };
    EXPECT_EQ(
        errors(),
        (std::vector<std::string>{
            refused("Chained", "chained", chained + "/./run.sh", away, "owner [0], mode [777]"),
            refused("Deep", "deep", deep + "/bin/run.sh", bin, "owner [0], mode [775]"),
            refused("Linked", "linked", linked + "/./run.sh", away, "owner [0], mode [777]"),
            refused("Looping", "looping", looping + "/./run.sh", looping + "/run.sh",
                    "links that cannot be followed (Too many levels of symbolic links)"),
            "refusing job type [Missing] of \"" + root.str() + "/missing/" + kJobTypesFileName +
                "\": its program [" + canonical("missing") +
                "/./not-there.sh] does not resolve to a file ([" + canonical("missing") +
                "/not-there.sh])",
            refused("Nobody", "nobody", nobody + "/./run.sh", nobody + "/run.sh",
                    "owner [65534], mode [755]"),
            refused("Open", "open", open + "/run.sh", open + "/run.sh", "owner [0], mode [777]"),
            // The folder the job runs in fails first.
            "refusing job type [Shared] of \"" + root.str() + "/shared/" + kJobTypesFileName +
                "\": its folder [" + shared + "] is not trusted: [" + shared +
                "] has owner [0], mode [777]",
        }));
}

// An argument is checked for what it can become before the job runs, not
// only for what it is when the job types load: a name that is no file yet,
// or a folder, where another user may put a file in its place (the
// program, "sh", would read that file as its script). Words and paths
// below folders that only root controls pass, as a folder does that only
// root could replace.
TEST_F(JobTypesTest, ArgumentsThatOthersCouldTurnIntoAScriptAreRefused) {
    zvtest::TempFolder outside("zv-jobtypes-outside");
    const std::string open = outside.str("open");
    fs::create_directories(open + "/dir");
    ::chmod(open.c_str(), 01777);
    ASSERT_EQ(0, ::chown((open + "/dir").c_str(), 65534, 65534)) << "the test needs root";
    const auto type = [](const std::string& name, const std::string& arg) {
        return "\"" + name + "\":{\"command\":\"/bin/sh\",\"args\":[\"" + arg + "\"]}";
    };
    fs::create_directories(root.path() / "plugin" / "sub");
    declare("plugin", "{\"JobTypes\":{" + type("Later", open + "/later.sh") + "," +
                          type("Folder", open + "/dir") + "," + type("Below", open + "/dir/x.sh") +
                          "," + type("Word", "-v") + "," + type("Output", "out.txt") + "," +
                          type("Own", canonical("plugin") + "/sub") + "," + type("Root", "/") +
                          "}}");
    JobTypes types;
    types.LoadJobTypes(root.str());
    for (const char* name : {"Word", "Output", "Own", "Root"}) {
        EXPECT_TRUE(known(types, name)) << name;
    }
    const auto refused = [&](const std::string& name, const std::string& argument,
                             const std::string& part, const std::string& reason) {
        EXPECT_FALSE(known(types, name)) << name;
        return "refusing job type [" + name + "] of \"" + root.str() + "/plugin/" +
               kJobTypesFileName + "\": its argument [" + argument + "] is not trusted: [" + part +
               "] has " + reason;
    };
    EXPECT_EQ(errors(),
              (std::vector<std::string>{
                  refused("Below", open + "/dir/x.sh", open + "/dir", "owner [65534], mode [755]"),
                  refused("Folder", open + "/dir", open, "owner [0], mode [1777]"),
                  refused("Later", open + "/later.sh", open, "owner [0], mode [1777]"),
              }));
}

TEST_F(JobTypesTest, TheWalkSkipsWhatItCannotUseAndGoesOn) {
    declare("deep/one/two/three", R"({"JobTypes":{"Deep":{"command":"sh"}}})");
    declare("odd", R"({"JobTypes":{"Odd":{"command":"sh"}}})", "jobengineconfiguration.json");
    declare("dir/JobEngineConfiguration.json", R"({"JobTypes":{"Inside":{"command":"sh"}}})");
    // The target in a folder of its own (below the root: one in the shared
    // temporary folder is refused, since every user may write there),
    // reached through the link first.
    declare("store/target", R"({"JobTypes":{"Linked":{"command":"sh"}}})");
    fs::create_directory_symlink(root.path() / "store" / "target", root.path() / "linked");
    fs::create_symlink(root.path() / "gone", root.path() / "dangling");
    fs::create_directory_symlink(root.path(), root.path() / "deep" / "one" / "up");

    JobTypes types;
    types.LoadJobTypes(root.str());
    EXPECT_EQ(types.GetJobTypeInfo("Deep").working_directory, canonical("deep/one/two/three"));
    EXPECT_EQ(types.GetJobTypeInfo("Inside").working_directory,
              canonical("dir/JobEngineConfiguration.json"));
    EXPECT_EQ(types.GetJobTypeInfo("Linked").working_directory, canonical("store/target"));
    EXPECT_FALSE(known(types, "Odd"));
    // The link back to the root is not followed again: the dangling link is
    // the only entry skipped.
    EXPECT_EQ(zvtest::LinesContaining("skipping [").size(), 1u);
    EXPECT_TRUE(zvtest::AnyLogContains("skipping [" + root.str() +
                                       "/dangling]: No such file or directory"));
    EXPECT_TRUE(errors().empty());
}

TEST_F(JobTypesTest, MissingRootFails) {
    for (const std::string& missing : {root.str("none"), declare("", "{}", "plain-file")}) {
        JobTypes types;
        try {
            types.LoadJobTypes(missing);
            ADD_FAILURE() << "loaded " << missing;
        } catch (const JobEngine::JsonJobException& error) {
            EXPECT_EQ(error.what(), "Unable to find plugins directory: " + missing);
        }
    }
}

TEST(JobTypesJsonFileRead, DumpAndUnopenableFile) {
    zvtest::TempFolder folder{"zv-jobtypes-file"};
    const std::string path = folder.str(kJobTypesFileName);
    zvtest::WriteFile(path,
                      R"({"JobTypes":{"b":{"command":"run","args":["x","y"]},"a":{"command":"z"},
                  "c":{"command":null}}})");
    ::chmod(path.c_str(), 0644);
    EXPECT_EQ(JobEngine::JobTypesJsonFile(path).to_string(), "a : z\nb : run x y\nc : \n");
    try {
        JobEngine::JobTypesJsonFile missing(folder.str("none"));
        ADD_FAILURE() << "read";
    } catch (const JobEngine::JsonJobException& error) {
        EXPECT_EQ(error.what(), "Unable to open jobtypes config file: " + folder.str("none"));
    }
}

}  // namespace
