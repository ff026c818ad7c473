#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "Agent.PluginManager.lib/deployment/installer.h"
#include "Agent.PluginManager.lib/tests/deployment_support.h"
#include "Agent.PluginManager.lib/tests/evaluation_host_facts.h"
#include "core/errors/exceptions.h"
#include "core/text/rjson.h"
#include "core/threading/ResetEvents.h"
#include "log_capture.h"
#include "process_state.h"
#include "wait_until.h"

namespace {

using namespace ywPluginManager;
using ywPluginManagerTest::ModeOf;
using ywPluginManagerTest::OwnerOf;

TEST(DeploymentInstaller, InstalledFilesGetProgramOrDataModesAndNoForeignWrite) {
    zvtest::TempFolder temp;
    const std::string root = temp.str("plugin");
    boost::filesystem::create_directories(root + "/sub");
    const struct {
        const char* name;
        unsigned before;
        int after;
    } files[] = {
        {"data", 0644, 0644},     {"shared", 0666, 0644}, {"private", 0600, 0644},
        {"all", 0777, 0755},      {"owner", 0700, 0755},  {"group", 0010, 0755},
        {"sub/prog", 0754, 0755},
    };
    for (const auto& file : files) {
        zvtest::WriteFile(root + "/" + file.name, "x");
        ::chmod((root + "/" + file.name).c_str(), file.before);
    }
    ::chmod((root + "/sub").c_str(), 0777);
    ::chmod(root.c_str(), 0700);
    const std::string manifest = temp.str("demo.Agent.plugin");
    zvtest::WriteFile(manifest, "{}");
    ::chmod(manifest.c_str(), 0777);

    EXPECT_EQ(installer().applyFilePermissions(root, manifest), 0u);
    for (const auto& file : files) {
        EXPECT_EQ(ModeOf(root + "/" + file.name), file.after) << file.name;
    }
    EXPECT_EQ(ModeOf(root + "/sub"), 0755);
    EXPECT_EQ(ModeOf(root), 0755);
    EXPECT_EQ(ModeOf(manifest), 0644);
    // A missing folder is no failure.
    EXPECT_EQ(installer().applyFilePermissions(temp.str("missing"), manifest), 0u);
}

TEST(DeploymentInstaller, ExtractionKeepsTheArchivesExecuteBitForPrograms) {
    zvtest::TempFolder temp;
    const std::string archive = temp.str("p.zip");
    zvtest::WritePythonModeZip(archive,
                               {{"p/bin/run", "#!/bin/sh\n", 0755}, {"p/data.txt", "d", 0664}});
    const std::string target = temp.str("out/deeper");
    installer setup;
    ASSERT_EQ(setup.unpackAgentPackage(archive, target), 0u);
    ASSERT_EQ(setup.applyFilePermissions(target, temp.str("none")), 0u);
    EXPECT_EQ(ModeOf(target + "/p/bin/run"), 0755);
    EXPECT_EQ(ModeOf(target + "/p/data.txt"), 0644);
    EXPECT_EQ(zvtest::ReadFile(target + "/p/bin/run"), "#!/bin/sh\n");
}

TEST(DeploymentInstaller, ExtractionCodes) {
    zvtest::TempFolder temp;
    zvtest::WriteFile(temp.str("notzip"), "plain text");
    zvtest::WritePythonModeZip(temp.str("escape.zip"), {{"../outside", "x", 0644}});
    const struct {
        const char* name;
        std::string archive;
        DWORD code;
    } cases[] = {
        {"missing archive", temp.str("missing.zip"), installer::kArchiveNotOpened},
        {"not an archive", temp.str("notzip"), installer::kArchiveNotOpened},
        {"entry outside the folder", temp.str("escape.zip"), installer::kExtractionFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(installer().unpackAgentPackage(c.archive, temp.str("out")), c.code);
    }
    EXPECT_FALSE(boost::filesystem::exists(temp.str("outside")));
}

TEST(DeploymentInstaller, VerificationComparesTypesAndSizesAndRemovesItsFolder) {
    zvtest::TempFolder temp;
    const std::string archive = temp.str("p.zip");
    zvtest::WritePythonModeZip(archive, {{"p.Agent.plugin", "{}", 0644}, {"p/bin", "12345", 0644}});
    const struct {
        const char* name;
        const char* installed;  // content of p/bin; nullptr: missing
        DWORD code;
    } cases[] = {
        {"same", "12345", 0},
        {"one byte more", "123456", installer::kInstalledFileDiffers},
        {"one byte less", "1234", installer::kInstalledFileDiffers},
        {"missing", nullptr, installer::kInstalledFileDiffers},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = temp.str(std::string("root-") + c.name);
        boost::filesystem::create_directories(root + "/p");
        zvtest::WriteFile(root + "/p.Agent.plugin", "{}");
        if (c.installed != nullptr) zvtest::WriteFile(root + "/p/bin", c.installed);
        const std::string check = temp.str("check");
        EXPECT_EQ(installer().verifyInstalledPackage(archive, root, "p", check), c.code);
        EXPECT_FALSE(boost::filesystem::exists(check));
    }
}

TEST(DeploymentInstaller, TheCheckFolderIsMadeAfreshAndWhatWasThereStays) {
    zvtest::TempFolder temp;
    const std::string archive = temp.str("p.zip");
    zvtest::WritePythonModeZip(archive, {{"p/bin", "12345", 0644}});
    const std::string root = temp.str("root");
    boost::filesystem::create_directories(root + "/p");
    zvtest::WriteFile(root + "/p/bin", "12345");
    const std::string elsewhere = temp.str("elsewhere");
    boost::filesystem::create_directories(elsewhere);
    const std::string check = temp.str("check");
    const struct {
        const char* name;
        std::function<void()> place;
    } cases[] = {
        {"a link someone placed",
         [&] { boost::filesystem::create_directory_symlink(elsewhere, check); }},
        {"a folder someone placed",
         [&] {
             boost::filesystem::create_directories(check);
             zvtest::WriteFile(check + "/theirs", "x");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.place();
        EXPECT_EQ(installer().verifyInstalledPackage(archive, root, "p", check), DWORD{EEXIST});
        EXPECT_TRUE(boost::filesystem::is_empty(elsewhere));
        EXPECT_TRUE(boost::filesystem::exists(boost::filesystem::symlink_status(check)));
        boost::filesystem::remove_all(check);
    }
    // A fresh one is used and gone afterwards.
    EXPECT_EQ(installer().verifyInstalledPackage(archive, root, "p", check), 0u);
    EXPECT_FALSE(boost::filesystem::exists(check));
}

TEST(DeploymentInstaller, PrivilegedProgramsBelongToRootWithSetUserIdAndNoForeignWrite) {
    zvtest::TempFolder temp;
    const struct {
        unsigned before;
        int after;
    } cases[] = {{0700, 04750}, {0777, 04755}, {0755, 04755}, {0644, 04754}};
    for (const auto& c : cases) {
        const std::string file = temp.str("prog" + std::to_string(c.before));
        zvtest::WriteFile(file, "x");
        ::chmod(file.c_str(), c.before);
        ASSERT_EQ(::chown(file.c_str(), 1234, 4321), 0);
        EXPECT_EQ(installer().makePrivilegedExecutable(file), 0u);
        EXPECT_EQ(ModeOf(file), c.after) << std::oct << c.before;
        struct stat status {};
        ::stat(file.c_str(), &status);
        EXPECT_EQ(status.st_uid, 0u);
        EXPECT_EQ(status.st_gid, 4321u);
    }
}

TEST(DeploymentInstaller, OnlyARegularFileIsMadePrivileged) {
    zvtest::TempFolder temp;
    const std::string target = temp.str("target");
    zvtest::WriteFile(target, "x");
    ::chmod(target.c_str(), 0755);
    ASSERT_EQ(::chown(target.c_str(), 1234, 1234), 0);
    ASSERT_EQ(::symlink(target.c_str(), temp.str("link").c_str()), 0);
    boost::filesystem::create_directory(temp.str("folder"));

    zvtest::StartLogCapture();
    EXPECT_EQ(installer().makePrivilegedExecutable(temp.str("link")), 22u);
    EXPECT_TRUE(zvtest::AnyLogContains("file [" + temp.str("link") + "] is not a regular file"));
    EXPECT_EQ(ModeOf(target), 0755);
    EXPECT_EQ(OwnerOf(target), 1234);
    EXPECT_EQ(installer().makePrivilegedExecutable(temp.str("folder")), 22u);
    EXPECT_EQ(installer().makePrivilegedExecutable(temp.str("missing")), 2u);
}

TEST(DeploymentInstaller, APluginProgramIsMadePrivilegedOnlyForAPrivilegedExe) {
    zvtest::TempFolder temp;
    boost::filesystem::create_directories(temp.str("demo"));
    const struct {
        const char* processType;
        const char* runType;
        bool privileged;
    } cases[] = {
        {"exe", "privileged", true},   {"EXE", "PriviLeged", true},  {"exe", "user", false},
        {"exe", "privileged ", false}, {"dll", "privileged", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.processType) + "/" + c.runType);
        const std::string program = temp.str("demo/run");
        zvtest::WriteFile(program, "x");
        ::chmod(program.c_str(), 0755);
        packageitem package;
        package.processType = c.processType;
        package.runType = c.runType;
        package.path = "demo";
        package.fileName = "run";
        EXPECT_EQ(installer().makePluginExecutablePrivileged(temp.str(), package), 0u);
        EXPECT_EQ(ModeOf(program), c.privileged ? 04755 : 0755);
    }
}

// Runs a script that writes its arguments, one a line, into a file.
class DeploymentProgramRun : public ::testing::Test {
protected:
    DeploymentProgramRun() {
        boost::filesystem::create_directories(folders.staging());
        zvtest::WriteFile(script, "printf '%s\\n' \"$@\" > \"$OUT\"\nexit \"$CODE\"\n");
    }
    std::string arguments() const { return zvtest::ReadFile(output); }

    ywPluginManagerTest::EvaluationHost host;
    ywPluginManagerTest::RequestFolders folders;
    const std::string script = folders.temp.str("args.sh");
    const std::string output = folders.temp.str("args.txt");
    packageitem package;
    ActionRule rule;
};

TEST_F(DeploymentProgramRun, TheStagingFolderReplacesTheFirstCdAsOneWord) {
    // A staging folder with a blank, a quote and a backslash in its name.
    const std::string staging = folders.temp.str("stage \"d\\ir");
    boost::filesystem::create_directories(staging);
    {
        std::lock_guard<std::recursive_mutex> lock(folders.listener.directoryLock);
        folders.listener.stagingDirectory = staging;
    }
    ::setenv("OUT", output.c_str(), 1);
    ::setenv("CODE", "0", 1);
    const evaluationcontext context{folders.listener};
    EXPECT_EQ(installer().runExePackageInternal(context, "/bin/sh", script + " -d %CD% -e %CD%x",
                                                true, package, rule),
              0u);
    EXPECT_EQ(arguments(), "-d\n" + staging + "\n-e\n%CD%x\n");
}

TEST_F(DeploymentProgramRun, ExitCodesPassUnchangedAndNoWaitReturnsAtOnce) {
    const evaluationcontext context{folders.listener};
    ::setenv("OUT", output.c_str(), 1);
    for (const char* code : {"0", "5", "10"}) {
        ::setenv("CODE", code, 1);
        EXPECT_EQ(installer().runExePackage(context, "/bin/sh", script, package, rule),
                  std::stoul(code));
    }
    // A program that cannot be run ends with its error number; a command
    // line that cannot be split fails without a code of its own, which reads
    // as 0xFFFFFFFF (not all 64 bits).
    EXPECT_EQ(installer().runExePackage(context, folders.temp.str("none"), "", package, rule), 2u);
    EXPECT_EQ(installer().runExePackage(context, "/bin/sh", "'unfinished", package, rule),
              0xFFFFFFFFu);
    rule.executeShouldWait = false;
    EXPECT_EQ(installer().runExePackage(context, "/bin/sh", "-c 'exit 7'", package, rule), 0u);
}

TEST_F(DeploymentProgramRun, ATimeOutFailsUnlessDetectionFindsThePackage) {
    const evaluationcontext context{folders.listener};
    rule.executeWaitTimeInSeconds = 0;
    rule.executeTerminateOnTimeout = true;
    EXPECT_EQ(installer().runExePackage(context, "/bin/sleep", "30", package, rule),
              installer::kProgramTimedOut);

    rule.executeShouldDetectOnTimeout = true;
    const std::string marker = folders.temp.str("installed");
    zvtest::WriteFile(marker, "x");
    package = packageitem(zv::rjson::parse(R"({"id":"p","type":"prerequisite","detectionRules":[)" +
                                           ywPluginManagerTest::FileRule(marker, "") + "]}"));
    EXPECT_EQ(installer().runExePackage(context, "/bin/sleep", "30", package, rule), 0u);
    boost::filesystem::remove(marker);
    EXPECT_EQ(installer().runExePackage(context, "/bin/sleep", "30", package, rule),
              installer::kProgramTimedOut);
}

// The plug-in's stop ends a waited package program at once, with whatever
// it started; once stopping, no program is started.
TEST_F(DeploymentProgramRun, AStopEndsTheProgramWithItsGroupAndStartsNoOther) {
    const evaluationcontext context{folders.listener};
    ywCore::manualresetevent stop;
    folders.listener.shutdownEvent = stop.GetHandle();
    rule.executeWaitTimeInSeconds = 60;
    const std::string pidFile = folders.temp.str("background");
    auto run = std::async(std::launch::async, [&] {
        return installer().runExePackage(
            context, "/bin/sh", "-c \"sleep 30 & echo $! > " + pidFile + "; wait\"", package, rule);
    });
    const int pid = zvtest::WaitForPid(pidFile);
    ASSERT_GT(pid, 0);
    stop.set();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(run.get(), installer::kProgramStopped);
    EXPECT_TRUE(zvtest::WaitUntil([&] { return zvtest::NoLiveProcess(pid); }));

    ::setenv("OUT", output.c_str(), 1);
    ::setenv("CODE", "0", 1);
    EXPECT_EQ(installer().runExePackage(context, "/bin/sh", script, package, rule),
              installer::kProgramStopped);
    EXPECT_FALSE(boost::filesystem::exists(output));
}

TEST(DeploymentInstaller, WithoutAnApplicableActionRuleTheFirstCannotBeChosen) {
    ywPluginManagerTest::EvaluationHost host;
    ywPluginManagerTest::RecordingListener listener("/tmp/staging", "/tmp/plugins");
    const evaluationcontext context{listener};
    const std::string rule =
        R"({"$type":"execute","commandline":"","successCodes":"0","rebootCodes":"3010",)"
        R"("binaryRequired":false,"cpu":"any","osDistro":"any","osType":")";
    const packageitem none(
        zv::rjson::parse(R"({"id":"p","actionRules":[)" + rule + R"(windows","binary":"a"}]})"));
    try {
        installer().getFirstApplicableActionRule(context, none);
        ADD_FAILURE() << "no exception";
    } catch (const ywException& e) {
        EXPECT_EQ(e.GetErrorCode(), 22u);
    }
    const packageitem two(
        zv::rjson::parse(R"({"id":"p","actionRules":[)" + rule + R"(windows","binary":"a"},)" +
                         rule + R"(linux","binary":"b"},)" + rule + R"(linux","binary":"c"}]})"));
    EXPECT_EQ(installer().getFirstApplicableActionRule(context, two).binary, "b");
}

}  // namespace
