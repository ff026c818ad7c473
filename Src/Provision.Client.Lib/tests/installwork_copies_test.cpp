// Where the update service lives, which files it takes and how they and the
// configurations are copied, and the install INI file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <string>
#include <vector>

#include "AsyncRpcCommon/config/ParamMapUtility.h"
#include "Provision.Client.Lib/install/InstallWork.h"
#include "environment_scope.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace {

namespace fs = boost::filesystem;
using ProvisionClientLib::InstallWork;

// Points "zviagent_path" at a program for the test's lifetime.
class AgentPathScope : public installtest::EnvironmentScope {
public:
    explicit AgentPathScope(const std::string& program)
        : EnvironmentScope("zviagent_path", program) {}
};

std::string Config(const std::string& target) {
    return "<?xml version=\"1.0\"?>\n<configuration><version>2.0</version>" + target +
           "</configuration>\n";
}

class InstallWorkCopies : public zvtest::FreshLogCaptureTest {
protected:
    zvtest::TempFolder folder{"zv-installwork"};
    const fs::path d = folder.path();
};

TEST_F(InstallWorkCopies, CleanPathIsTheFolderOfAFileOrTheFolderItself) {
    fs::create_directories(d / "opt" / "a");
    zvtest::WriteFile((d / "opt" / "a" / "zviagent").string(), "x");
    fs::create_directories(d / "opt" / "b" / "zviagent");
    const struct {
        std::string given;
        fs::path expected;
    } rows[] = {
        {" \t\"" + (d / "opt/a/zviagent").string() + "\"\r\n ", d / "opt/a"},
        {"\"" + (d / "opt/b/zviagent").string() + "\" ", d / "opt/b/zviagent"},
        {(d / "opt/c/zviagent").string(), d / "opt/c"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(InstallWork::GetCleanPath(row.given), row.expected) << row.given;
    }
}

TEST_F(InstallWorkCopies, UpdateFolderAndConfigNameFollowTheAgentProgram) {
    AgentPathScope scope((d / "opt/a/zviagent").string());
    EXPECT_EQ(InstallWork::GetUpdateServiceDirectory(), (d / "opt/a/.update.service").string());
    // Absolute beside the program, whatever the current directory is.
    EXPECT_EQ(InstallWork::GetAgentConfigName(), (d / "opt/a/zviagent.cfg").string());
    EXPECT_EQ(InstallWork::GetAgentServiceName(), "ruzazerez");

    const auto all = InstallWork::GetAgentUpdateServiceFiles(false);
    EXPECT_EQ(all, (InstallWork::NameSet_t{"zviagent", "fips.so", "fips.cnf", "zviagent.cfg"}));
    EXPECT_EQ(all.count("ZVIAGENT.CFG"), 1u);
    EXPECT_EQ(InstallWork::GetAgentUpdateServiceFiles(true).count("zviagent.cfg"), 0u);
}

TEST_F(InstallWorkCopies, TemplatePredicateRefusesAnyCaseOfTemplate) {
    const struct {
        std::string target;
        bool copied;
    } rows[] = {
        {"/x/zviagent.cfgsave", true},
        {"/x/zviagent.cfg.template", false},
        {"/x/zviagent.cfg.TEMPLATE", false},
        {"/x/Template", true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(InstallWork::IsNotTemplatePath(".cfg", row.target), row.copied) << row.target;
    }
}

TEST_F(InstallWorkCopies, CopyConfigsRenamesMatchingFilesOnly) {
    const fs::path src = d / "src";
    const fs::path dst = d / "dst";
    fs::create_directories(src / "y.cfg");
    fs::create_directories(dst);
    zvtest::WriteFile((src / "x.CFG").string(), "x");
    zvtest::WriteFile((src / "other.txt").string(), "o");
    zvtest::WriteFile((src / "skip.cfg").string(), "s");
    const InstallWork::pred_func_t notSkip = [](const fs::path&, const fs::path& target) {
        return target.filename() != "skip.cfgsave";
    };

    EXPECT_EQ(InstallWork::CopyConfigs(src.string(), dst.string(), ".cfg", ".cfgsave", notSkip), 0);
    EXPECT_EQ(zvtest::ReadFile((dst / "x.cfgsave").string()), "x");
    EXPECT_FALSE(fs::exists(dst / "y.cfgsave"));
    EXPECT_FALSE(fs::exists(dst / "skip.cfgsave"));
    EXPECT_FALSE(fs::exists(dst / "other.cfgsave"));
    EXPECT_TRUE(zvtest::AnyLogContains("predicate: no copy from ["));
    EXPECT_TRUE(zvtest::AnyLogContains("[1] config files were copied to ["));

    fs::create_directories(d / "empty");
    EXPECT_EQ(
        InstallWork::CopyConfigs((d / "empty").string(), dst.string(), ".cfg", ".cfgsave", nullptr),
        2);
    EXPECT_TRUE(zvtest::AnyLogContains("[0] config files were copied to ["));
}

TEST_F(InstallWorkCopies, AMissingTargetFolderIsRefusedNotReplacedByItsParent) {
    const fs::path src = d / "agent";
    fs::create_directories(src);
    for (const char* name : {"zviagent", "fips.so", "fips.cnf", "zviagent.cfg"}) {
        zvtest::WriteFile((src / name).string(), name);
    }
    const fs::path missing = src / ".update.service";

    EXPECT_EQ(InstallWork::CopyAgentUpdateServiceFiles(src.string(), missing.string()), 2);
    EXPECT_EQ(InstallWork::CopyConfigs(src.string(), missing.string(), ".cfg", ".cfgsave", nullptr),
              2);
    EXPECT_EQ(InstallWork::SaveInitFile(missing.string(), "installhelper.support.ini",
                                        (src / "zviagent").string(), ".cfg"),
              2);
    EXPECT_EQ(zvtest::LinesContaining("target directory [" + missing.string() + "] does not exist")
                  .size(),
              3u);
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_FALSE(fs::exists(src / "zviagent.cfgsave"));
    EXPECT_FALSE(fs::exists(src / "installhelper.support.ini"));
    EXPECT_EQ(zvtest::ReadFile((src / "zviagent").string()), "zviagent");
}

TEST_F(InstallWorkCopies, UpdateServiceFilesAreCopiedIntoTheTargetFolder) {
    const fs::path src = d / "agent";
    const fs::path dst = d / "update";
    // A machine without a FIPS provider has no FIPS files: the updater runs
    // without them. The program and its configuration cannot be done
    // without. A folder of a wanted name is not a file.
    const struct {
        const char* what;
        std::vector<std::string> files;
        std::vector<std::string> folders;
        HRESULT expected;
        std::string log;
    } rows[] = {
        {"all four",
         {"zviagent", "fips.so", "fips.cnf", "zviagent.cfg"},
         {},
         0,
         "[4] Agent Updater files were copied to ["},
        {"no FIPS files",
         {"zviagent", "zviagent.cfg"},
         {},
         0,
         "[fips.so] is not in [" + src.string() + "]: the Agent Updater runs without it"},
        {"a folder named like the FIPS module",
         {"ZVIAGENT", "fips.cnf", "zviagent.cfg"},
         {"fips.so"},
         0,
         "[3] Agent Updater files were copied to ["},
        {"no program",
         {"fips.so", "fips.cnf", "zviagent.cfg"},
         {"zviagent"},
         2,
         "[zviagent] is not in [" + src.string() + "]"},
        {"no configuration",
         {"zviagent", "fips.so", "fips.cnf"},
         {},
         2,
         "[3] Agent Updater files were copied to [" + dst.string() + "], returns error code [2]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        zvtest::ClearLog();
        fs::remove_all(src);
        fs::remove_all(dst);
        fs::create_directories(src);
        fs::create_directories(dst);
        zvtest::WriteFile((src / "other").string(), "other");
        for (const auto& name : row.files) zvtest::WriteFile((src / name).string(), name);
        for (const auto& name : row.folders) fs::create_directories(src / name);
        EXPECT_EQ(InstallWork::CopyAgentUpdateServiceFiles(src.string(), dst.string()),
                  row.expected);
        EXPECT_TRUE(zvtest::AnyLogContains(row.log));
        std::vector<std::string> copied;
        for (fs::directory_iterator it(dst), end; it != end; ++it) {
            copied.push_back(it->path().filename().string());
            EXPECT_EQ(zvtest::ReadFile(it->path().string()), copied.back());
        }
        std::sort(copied.begin(), copied.end());
        std::vector<std::string> expected = row.files;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(copied, expected);
    }

    // An existing program path as the target means its folder.
    zvtest::WriteFile((src / "zviagent.cfg").string(), "zviagent.cfg");
    zvtest::WriteFile((dst / "zviagent").string(), "old");
    EXPECT_EQ(InstallWork::CopyAgentUpdateServiceFiles(src.string(), (dst / "zviagent").string()),
              0);
    EXPECT_EQ(zvtest::ReadFile((dst / "zviagent").string()), "zviagent");
    EXPECT_EQ(zvtest::ReadFile((dst / "zviagent.cfg").string()), "zviagent.cfg");
}

// The updater's copy of the program loads the shared libraries beside it:
// the program's own "lib" folder goes with it, its files and nothing else.
TEST_F(InstallWorkCopies, TheProgramsSharedLibrariesGoWithTheUpdatersCopy) {
    const fs::path src = d / "agent";
    const fs::path dst = d / "agent/.update.service";
    fs::create_directories(src / "lib/nested");
    fs::create_directories(dst / "lib");
    for (const char* name : {"zviagent", "zviagent.cfg", "lib/libcore.so", "lib/libzip.so",
                             "lib/nested/libother.so"}) {
        zvtest::WriteFile((src / name).string(), name);
    }
    zvtest::WriteFile((dst / "lib/libzip.so").string(), "an earlier update's copy");
    fs::create_symlink("libcore.so", src / "lib/libcore.so.1");
    zvtest::ClearLog();
    EXPECT_EQ(InstallWork::CopyAgentUpdateServiceFiles(src.string(), dst.string()), 0);
    EXPECT_TRUE(zvtest::AnyLogContains("[4] Agent Updater files were copied to ["));
    std::vector<std::string> copied;
    for (fs::directory_iterator it(dst / "lib"), end; it != end; ++it) {
        copied.push_back(it->path().filename().string());
    }
    std::sort(copied.begin(), copied.end());
    EXPECT_EQ(copied, (std::vector<std::string>{"libcore.so", "libzip.so"}));
    EXPECT_EQ(zvtest::ReadFile((dst / "lib/libcore.so").string()), "lib/libcore.so");
    EXPECT_EQ(zvtest::ReadFile((dst / "lib/libzip.so").string()), "lib/libzip.so");
}

// An earlier update's copies stay where its updater did not stop, and that
// process still maps them: a new copy replaces each file, never writes into
// it, nor through a link that stands in its place.
TEST_F(InstallWorkCopies, ASharedLibraryCopyReplacesTheEarlierFileInsteadOfWritingIntoIt) {
    const fs::path src = d / "agent";
    const fs::path dst = d / "agent/.update.service";
    fs::create_directories(src / "lib");
    fs::create_directories(dst / "lib");
    for (const char* name : {"zviagent", "zviagent.cfg", "lib/libcore.so", "lib/libzip.so"}) {
        zvtest::WriteFile((src / name).string(), name);
    }
    zvtest::WriteFile((dst / "lib/libcore.so").string(), "an earlier update's copy");
    fs::create_hard_link(dst / "lib/libcore.so", d / "mapped");
    zvtest::WriteFile((d / "elsewhere").string(), "another file");
    fs::create_symlink(d / "elsewhere", dst / "lib/libzip.so");
    EXPECT_EQ(InstallWork::CopyAgentUpdateServiceFiles(src.string(), dst.string()), 0);
    EXPECT_EQ(zvtest::ReadFile((d / "mapped").string()), "an earlier update's copy");
    EXPECT_EQ(zvtest::ReadFile((d / "elsewhere").string()), "another file");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dst / "lib/libzip.so")));
    EXPECT_EQ(zvtest::ReadFile((dst / "lib/libcore.so").string()), "lib/libcore.so");
    EXPECT_EQ(zvtest::ReadFile((dst / "lib/libzip.so").string()), "lib/libzip.so");
    std::vector<std::string> names;
    for (fs::directory_iterator it(dst / "lib"), end; it != end; ++it) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"libcore.so", "libzip.so"}));
}

TEST_F(InstallWorkCopies, InitFileNamesTheInstallRootAndTheFirstTarget) {
    const fs::path bin = d / "opt/a/bin";
    fs::create_directories(bin);
    const std::string agent = (bin / "zviagent").string();
    const std::string ini = (bin / "installhelper.support.ini").string();
    zvtest::WriteFile(agent, "program");  // as the target, the program means its folder
    const struct {
        const char* name;
        std::string config;  // empty: no configuration file
        std::string expected;
    } rows[] = {
        {"first host of the list",
         Config("<target><host></host><host0>srv</host0><host1>b</host1>"
                "<port0>17778</port0></target>"),
         "[agent]\r\npath=" + (d / "opt/a").string() + "\r\ntarget=srv\r\nport=17778\r\n"},
        {"no configuration", "",
         "[agent]\r\npath=" + (d / "opt/a").string() + "\r\ntarget=\r\nport=\r\n"},
        {"no target section", Config("<logging/>"),
         "[agent]\r\npath=" + (d / "opt/a").string() + "\r\ntarget=\r\nport=\r\n"},
    };
    for (const auto& row : rows) {
        fs::remove(agent + ".cfg");
        if (!row.config.empty()) zvtest::WriteFile(agent + ".cfg", row.config);
        zvtest::WriteFile(ini, "stale content that is longer than the new one\r\n\r\n\r\n\r\n");
        EXPECT_EQ(InstallWork::SaveInitFile(" \"" + agent + "\"", "installhelper.support.ini",
                                            "\"" + agent + "\" ", ".cfg"),
                  0)
            << row.name;
        EXPECT_EQ(zvtest::ReadFile(ini), row.expected) << row.name;
    }

    // A folder in the file's place cannot be opened for writing.
    fs::remove(ini);
    fs::create_directories(ini);
    EXPECT_EQ(InstallWork::SaveInitFile(bin.string(), "installhelper.support.ini", agent, ".cfg"),
              6);
    EXPECT_TRUE(zvtest::AnyLogContains("failed to create INI file [installhelper.support.ini]"));
}

TEST_F(InstallWorkCopies, ValueListsReadTheBareKeyThenTheNumberedOnes) {
    const struct {
        ywAsyncRpcCommon::param_map_t map;
        std::vector<std::string> expected;
    } rows[] = {
        {{{"port", "1"}, {"port0", "9"}, {"port1", "2"}}, {"1", "2"}},
        {{{"port", ""}, {"port0", ""}}, {""}},
        {{{"PORT0", "a"}, {"port1", "b"}, {"port3", "c"}}, {"a", "b"}},
        {{{"host", "h"}}, {}},
    };
    for (const auto& row : rows) {
        std::vector<std::string> values{"kept"};
        EXPECT_EQ(ywAsyncRpcCommon::param_map_utility::GetValueList(row.map, "port", values),
                  row.expected.size());
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), row.expected.begin(), row.expected.end());
        EXPECT_EQ(values, expected);
    }
}

TEST_F(InstallWorkCopies, DeviceIdsOfTheConfiguredTargets) {
    const std::string cfg = (d / "zviagent.cfg").string();
    zvtest::WriteFile(cfg, Config("<target><host0>a</host0><host1>b</host1><host2>c</host2>"
                                  "<deviceID0>dev-1</deviceID0><deviceID1>DEV-1</deviceID1>"
                                  "<deviceID2>dev-2</deviceID2></target>"));
    EXPECT_EQ(InstallWork::GetConfigTargetDeviceIds(cfg),
              (InstallWork::NameSet_t{"dev-1", "dev-2"}));

    zvtest::WriteFile(cfg, Config("<logging/>"));
    EXPECT_TRUE(InstallWork::GetConfigTargetDeviceIds(cfg).empty());
    EXPECT_TRUE(zvtest::AnyLogContains("config section [target] is missing or cannot be read"));
    EXPECT_TRUE(InstallWork::GetConfigTargetDeviceIds((d / "missing.cfg").string()).empty());

    AgentPathScope scope((d / "zviagent").string());
    zvtest::WriteFile(cfg, Config("<target><host0>a</host0><deviceID0>dev-3</deviceID0></target>"));
    EXPECT_EQ(InstallWork::GetAgentConfigTargetDeviceIds(), (InstallWork::NameSet_t{"dev-3"}));
}

}  // namespace
