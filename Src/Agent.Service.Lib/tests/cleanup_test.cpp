// Start-up clean-up of the working files an earlier run left behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <iostream>
#include <string>

#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "core/host/directories.h"
#include "log_capture.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace {

namespace fs = boost::filesystem;
namespace pt = boost::posix_time;

class CleanupTest : public zvtest::FreshLogCaptureTest {
protected:
    void TearDown() override {
        TaskExecuter::destroy();
        FreshLogCaptureTest::TearDown();
    }
    // The process started half a second into the given second.
    TaskExecuter& StartedAt(std::time_t seconds) {
        TaskExecuter& te = *TaskExecuter::instance();
        te.SetProcessStartTimeForTests(pt::from_time_t(seconds) + pt::milliseconds(500));
        return te;
    }
    static constexpr std::time_t kStart = 1700000000;
};

enum class Kind { File, Directory, Link, OtherUsersFile };

struct Entry {
    const char* name;
    Kind kind;
    std::time_t age;  // seconds before the start second; negative: after it
    bool deleted;
};

TEST_F(CleanupTest, DeletesOnlyOwnOldCandidateFiles) {
    const Entry entries[] = {
        {"TaskProperties_1.xml", Kind::File, 100, true},
        {"taskproperties", Kind::File, 1, true},
        {"TaskProp.xml", Kind::File, 100, false},
        {"xTaskProperties", Kind::File, 100, false},
        {"TaskProperties_new.xml", Kind::File, -100, false},
        {"TaskProperties_cutoff.xml", Kind::File, 0, false},
        {"TaskProperties", Kind::Directory, 100, false},
        // A link is judged as itself, never by its target.
        {"TaskProperties1", Kind::Link, 100, false},
        // In the shared /tmp other users' files are theirs.
        {"TaskProperties_other.xml", Kind::OtherUsersFile, 100, false},
    };
    zvtest::TempFolder folder("zv-cleanup");
    zvtest::TempFolder elsewhere("zv-cleanup-target");
    const fs::path target = elsewhere.path() / "target.xml";
    zvtest::WriteFile(target.string(), "target");
    fs::last_write_time(target, kStart - 100);
    bool otherUser = true;
    for (const auto& e : entries) {
        const fs::path path = folder.path() / e.name;
        switch (e.kind) {
            case Kind::File:
            case Kind::OtherUsersFile:
                zvtest::WriteFile(path.string(), "x");
                if (e.kind == Kind::OtherUsersFile) {
                    otherUser = ::chown(path.c_str(), 65534, 65534) == 0;
                }
                break;
            case Kind::Directory:
                fs::create_directory(path);
                zvtest::WriteFile((path / "TaskProperties_inner.xml").string(), "x");
                fs::last_write_time(path / "TaskProperties_inner.xml", kStart - 100);
                break;
            case Kind::Link:
                fs::create_symlink(target, path);
                break;
        }
        if (e.kind != Kind::Link) fs::last_write_time(path, kStart - e.age);
    }

    StartedAt(kStart).TempFilesCleanup(folder.str());

    for (const auto& e : entries) {
        if (e.kind == Kind::OtherUsersFile && !otherUser) continue;  // needs root to make
        EXPECT_EQ(!e.deleted,
                  fs::symlink_status(folder.path() / e.name).type() != fs::file_not_found)
            << e.name;
    }
    EXPECT_TRUE(fs::exists(folder.path() / "TaskProperties" / "TaskProperties_inner.xml"));
    EXPECT_EQ("target", zvtest::ReadFile(target.string()));
    EXPECT_TRUE(
        zvtest::AnyLogContains("Deleting Agent's working files prior to process start "
                               "time [2023-Nov-14 22:13:20.500000] in [" +
                               folder.str() + "]"));
    EXPECT_TRUE(zvtest::AnyLogContains("Removing file [" + folder.str("taskproperties") +
                                       "], mod time [2023-Nov-14 22:13:19], counter ["));
    EXPECT_TRUE(zvtest::AnyLogContains("Files deleted [2], processed [" +
                                       std::to_string(sizeof(entries) / sizeof(entries[0])) +
                                       "] in [" + folder.str() + "]"));
    if (!otherUser) std::cout << "[ NOTE ] another user's file needs root to make\n";
}

TEST_F(CleanupTest, EmptyAndMissingFoldersAreReported) {
    zvtest::TempFolder folder("zv-cleanup");
    TaskExecuter& te = StartedAt(kStart);
    te.TempFilesCleanup(folder.str());
    EXPECT_TRUE(zvtest::AnyLogContains("Files deleted [0], processed [0] in [" + folder.str()));
    te.TempFilesCleanup(folder.str("missing"));
    EXPECT_TRUE(zvtest::AnyLogContains("folder does not exist [" + folder.str("missing") + "]"));
}

TEST_F(CleanupTest, AClockBeforeTheStartQueuesNothing) {
    TaskExecuter& te = *TaskExecuter::instance();
    te.GetScheduler().Start();
    te.SetProcessStartTimeForTests(pt::microsec_clock::universal_time() + pt::hours(1));
    te.InitialCleanup();
    EXPECT_EQ(1u, zvtest::LinesContaining("] precedes process start time [").size());
    EXPECT_EQ(1u, zvtest::LinesContaining("OS UTC Time [").size());

    // With the clock past the start the clean-up runs on the pool, over the
    // agent's temporary folder.
    te.SetProcessStartTimeForTests(pt::microsec_clock::universal_time());
    te.InitialCleanup();
    EXPECT_TRUE(zvtest::WaitUntil(
        [] { return zvtest::AnyLogContains("in [" + zv::directories::GetTempDirectory() + "]"); }));
    te.GetScheduler().ShutdownNoThrow(5000);
    // Only the second call queued the work.
    EXPECT_EQ(1u, zvtest::LinesContaining("Deleting Agent's working files prior to").size());
}

}  // namespace
