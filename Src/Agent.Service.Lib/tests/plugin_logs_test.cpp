// Clean-up of the plug-ins' log folders: which files are old enough, links,
// folders that are not cleaned, and when the next run comes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <ctime>
#include <limits>
#include <string>
#include <utility>

#include "Agent.Service.Lib/plugins/WorkerProcessManager.h"
#include "log_capture.h"
#include "plugin_test_support.h"
#include "temp_folder.h"

namespace {

namespace fs = boost::filesystem;
using plugintest::PluginFixture;

// Sets the modification time of the path itself (a link is not followed).
void SetModified(const std::string& path, std::time_t when) {
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

void Touch(const std::string& path, std::time_t when) {
    zvtest::WriteFile(path, "log");
    SetModified(path, when);
}

class PluginLogs : public PluginFixture {
protected:
    // A plug-in "p" whose log folder and retention period are given.
    void LogPlugin(const std::string& id, const std::string& folder, const std::string& retention) {
        Write(id + ".Agent.plugin", "{\"id\":\"" + id + "\",\"logsFolder\":\"" + folder +
                                        "\",\"logRetentionPeriod\":\"" + retention + "\"}");
    }
    zvtest::TempFolder logs;
    zvtest::TempFolder outside;
};

TEST_F(PluginLogs, FilesOfTheRetentionAgeAlsoInSubfoldersAreRemovedYoungerOnesStay) {
    LogPlugin("p", logs.str(), "0:16:40");  // 1000 s
    ASSERT_EQ(1u, Load());
    fs::create_directory(logs.path() / "sub");
    // The ages are whole seconds of the clock: a run that crossed a second
    // boundary after the files were stamped is repeated.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::time_t now = std::time(nullptr);
        Touch(logs.str("old.log"), now - 1000);
        Touch(logs.str("sub/old.log"), now - 5000);
        Touch(logs.str("young.log"), now - 999);
        Touch(logs.str("future.log"), now + 1000);
        const double shortest = Manager().ClearPluginsLogFolders();
        if (std::time(nullptr) != now) continue;
        EXPECT_DOUBLE_EQ(1000.0, shortest);
        EXPECT_FALSE(fs::exists(logs.str("old.log")));
        EXPECT_FALSE(fs::exists(logs.str("sub/old.log")));
        EXPECT_TRUE(fs::exists(logs.str("young.log")));
        EXPECT_TRUE(fs::exists(logs.str("future.log")));
        EXPECT_TRUE(fs::is_directory(logs.str("sub")));
        EXPECT_TRUE(
            zvtest::AnyLogContains("removed expired log file [" + logs.str("old.log") + "]"));
        return;
    }
    FAIL() << "the clock crossed a second in every attempt";
}

TEST_F(PluginLogs, AnOldLinkIsRemovedAsALinkAndALinkedFolderIsNotEntered) {
    LogPlugin("p", logs.str(), "0:16:40");
    ASSERT_EQ(1u, Load());
    const std::time_t old = std::time(nullptr) - 100000;
    Touch(outside.str("target.log"), old);
    fs::create_directory(outside.path() / "dir");
    Touch(outside.str("dir/inner.log"), old);
    fs::create_symlink(outside.str("target.log"), logs.str("link.log"));
    SetModified(logs.str("link.log"), old);
    fs::create_directory_symlink(outside.str("dir"), logs.str("linkdir"));
    SetModified(logs.str("linkdir"), old);
    Manager().ClearPluginsLogFolders();
    EXPECT_FALSE(fs::exists(fs::symlink_status(logs.str("link.log"))));
    EXPECT_TRUE(fs::exists(outside.str("target.log")));
    EXPECT_TRUE(fs::exists(outside.str("dir/inner.log")));
    EXPECT_TRUE(fs::is_symlink(logs.str("linkdir")));
}

TEST_F(PluginLogs, NoRetentionMeansTheFolderIsNeverCleaned) {
    LogPlugin("p", logs.str(), "none");
    ASSERT_EQ(1u, Load());
    Touch(logs.str("old.log"), std::time(nullptr) - 100000000);
    EXPECT_EQ(std::numeric_limits<double>::max(), Manager().ClearPluginsLogFolders());
    EXPECT_TRUE(fs::exists(logs.str("old.log")));
    EXPECT_TRUE(
        zvtest::AnyLogContains("plugin [p], log retention period [0] indicates no "
                               "maintenance on log folder [" +
                               logs.str() + "]"));
}

TEST_F(PluginLogs, FoldersThatResolveOutsideAnAbsoluteFolderAreNotCleaned) {
    fs::create_directory_symlink("/", logs.str("root"));
    // A relative name would be cleaned below the working directory.
    fs::create_directory(outside.path() / "logs");
    Touch(outside.str("logs/old.log"), std::time(nullptr) - 3600);
    const fs::path workingDirectory = fs::current_path();
    fs::current_path(outside.path());
    // Retention periods longer than any file's age where the folder is "/".
    const std::pair<std::string, const char*> folders[] = {{"/", "1000000:0:0"},
                                                           {"logs", "0:0:1"},
                                                           {"%NOSUCHVAR%/x", "0:0:1"},
                                                           {logs.str("root"), "1000000:0:0"}};
    int i = 0;
    for (const auto& folder : folders) {
        LogPlugin("p" + std::to_string(i++), folder.first, folder.second);
    }
    ASSERT_EQ(4u, Load());
    Manager().ClearPluginsLogFolders();
    fs::current_path(workingDirectory);
    i = 0;
    for (const auto& folder : folders) {
        EXPECT_TRUE(zvtest::AnyLogContains("plugin [p" + std::to_string(i++) + "], log folder [" +
                                           folder.first + "] is not allowed, skipped"))
            << folder.first;
    }
    EXPECT_TRUE(zvtest::LinesContaining("], retention period [").empty());
    EXPECT_TRUE(fs::exists(outside.str("logs/old.log")));
}

TEST_F(PluginLogs, AManifestWithoutALogFolderIsSkippedWithoutAWarning) {
    // The packaged manifests name no log folder: the plug-ins log into the
    // agent's log folder, which the agent's own rotation keeps.
    Write("p.Agent.plugin", "{\"id\":\"p\"}");
    LogPlugin("q", "", "0:0:1");
    ASSERT_EQ(2u, Load());
    zvtest::ClearLog();
    EXPECT_EQ(std::numeric_limits<double>::max(), Manager().ClearPluginsLogFolders());
    for (const auto& line : zvtest::CapturedLog()) {
        EXPECT_LT(line.level, static_cast<std::uint64_t>(ywCore::logger::warning)) << line.full;
    }
}

struct DelayCase {
    const char* name;
    std::vector<const char*> retentions;  // one plug-in each, with an existing folder
    const char* scheduled;
};

class MaintenanceDelay : public PluginLogs, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(MaintenanceDelay, TheNextRunComesAfterAQuarterOfTheShortestRetentionWithinBounds) {
    int i = 0;
    for (const char* retention : GetParam().retentions) {
        LogPlugin("p" + std::to_string(i++), logs.str(), retention);
    }
    Load();
    Manager().RunPluginsMaintenance();
    EXPECT_TRUE(zvtest::AnyLogContains(std::string("scheduled plugin maintenance after delay [") +
                                       GetParam().scheduled + "] sec(s)"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MaintenanceDelay,
    ::testing::Values(DelayCase{"ShortRetentionRaisedToAMinute", {"0:2:0", "335:59:59"}, "60"},
                      DelayCase{"AnHour", {"1:0:0"}, "900"}, DelayCase{"NoPlugin", {}, "21600"},
                      DelayCase{"DefaultRetention", {"default"}, "21600"}),
    [](const ::testing::TestParamInfo<DelayCase>& info) { return std::string(info.param.name); });

}  // namespace
