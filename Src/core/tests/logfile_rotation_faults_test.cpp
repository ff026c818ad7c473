// The rotation of log files when the file system fails: renames, deletions
// and creations made to fail through the rotation's file-system table, on
// real files in a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <ctime>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "console_capture.h"
#include "core/logging/LogFileRotation.h"
#include "logger_test_support.h"
#include "temp_folder.h"

namespace fs = boost::filesystem;

namespace {

using ywCore::LogFileNaming;
using ywCore::LogFileRotation;
using ywCore::LogFileSystem;
using zvtest::ConsoleCapture;
using zvtest::ReadFile;
using zvtest::TempFolder;
using zvtest::WriteFile;

const std::string kBom = "\xEF\xBB\xBF";

std::string ErrorText(int error) {
    return std::generic_category().message(error);
}

class RotationFaults : public logger_test::LoggerTest {
protected:
    TempFolder folder;
    LogFileNaming naming;
    // Faults: the error number a call on the name fails with. A fault with a
    // count fails that many calls, then the call works.
    std::map<std::string, int> rename_fails;  // by the name renamed
    std::map<std::string, int> remove_fails;
    std::map<std::string, int> create_fails;
    std::map<std::string, int> fault_count;  // calls left to fail; absent: always
    int create_fails_all = 0;
    bool exists_says_no = false;
    int renames = 0;

    void SetUp() override {
        LoggerTest::SetUp();
        naming.process_base_name = folder.str("agent.77");
        naming.history_pattern = "agent(\\.([0-9])+)*\\.([0-9])+\\.log\\.txt";
    }

    // Whether the call on the name fails now, and with which error.
    int Fault(const std::map<std::string, int>& faults, const std::string& name) {
        const auto it = faults.find(name);
        if (it == faults.end()) return 0;
        const auto left = fault_count.find(name);
        if (left != fault_count.end()) {
            if (left->second == 0) return 0;
            --left->second;
        }
        return it->second;
    }

    LogFileSystem Table() {
        const LogFileSystem real = ywCore::SystemLogFileSystem();
        LogFileSystem table = real;
        table.rename = [this, real](const std::string& from, const std::string& to) {
            ++renames;
            if (const int error = Fault(rename_fails, from)) {
                return std::error_code(error, std::generic_category());
            }
            return real.rename(from, to);
        };
        table.remove = [this, real](const std::string& name) {
            if (const int error = Fault(remove_fails, name)) {
                return std::error_code(error, std::generic_category());
            }
            return real.remove(name);
        };
        table.create = [this, real](const std::string& name) {
            if (create_fails_all != 0) return -create_fails_all;
            if (const int error = Fault(create_fails, name)) return -error;
            return real.create(name);
        };
        table.exists = [this, real](const std::string& name) {
            return !exists_says_no && real.exists(name);
        };
        return table;
    }

    std::string Name(int index) const {
        return LogFileRotation::make_logfile_name(naming.process_base_name, index);
    }

    // Opens the next file and writes the text into it, then closes it.
    void Rotate(LogFileRotation& rotation, int max_files, const std::string& text) {
        rotation.open_next(naming, max_files, false);
        rotation.stream().write(text);
        rotation.close();
    }

    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (fs::directory_iterator it(folder.path()), end; it != end; ++it) {
            names.push_back(it->path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::string NextNameLine(const std::string& name) {
        return "logger::open_logfile [" + name +
               "] caused an exception [Unable to open file handle in CLogStream, filename [" +
               name + "]], will try next name...\r\n";
    }

    static std::size_t Count(const std::string& text, const std::string& part) {
        std::size_t count = 0;
        for (auto pos = text.find(part); pos != std::string::npos;
             pos = text.find(part, pos + part.size())) {
            ++count;
        }
        return count;
    }
};

// While no file can be created, every opening fails, yet the older files
// are shifted once only: they are not chased past the maximum and deleted.
TEST_F(RotationFaults, OneShiftPerOpeningWhateverTheAttemptsMeet) {
    WriteFile(Name(1), "one");
    WriteFile(Name(2), "two");
    WriteFile(Name(3), "three");
    LogFileRotation rotation(Table());
    create_fails_all = EMFILE;
    ConsoleCapture console;
    for (int line = 0; line < 3; ++line) {
        try {
            rotation.open_next(naming, 4, false);
            ADD_FAILURE() << "opened a file";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "unable to create new log file");
        }
    }
    EXPECT_EQ(renames, 3);
    EXPECT_FALSE(fs::exists(Name(1)));
    EXPECT_EQ(ReadFile(Name(2)), "one");
    EXPECT_EQ(ReadFile(Name(3)), "two");
    EXPECT_EQ(ReadFile(Name(4)), "three");
    // Each opening tried the numbers below the maximum.
    const std::string out = console.Text();
    for (int index = 1; index <= 3; ++index) EXPECT_EQ(Count(out, NextNameLine(Name(index))), 3u);
    EXPECT_EQ(Count(out, "will try next name..."), 9u) << out;

    create_fails_all = 0;
    Rotate(rotation, 4, "new");
    EXPECT_EQ(renames, 3);  // number 1 was free
    EXPECT_EQ(rotation.current_file(), Name(1));
    EXPECT_EQ(ReadFile(Name(1)), kBom + "new");
    EXPECT_EQ(ReadFile(Name(4)), "three");
}

TEST_F(RotationFaults, FileThatCannotBeRenamedKeepsItsLinesAndNextNumberIsTaken) {
    WriteFile(Name(1), "old");
    rename_fails[Name(1)] = EBUSY;
    LogFileRotation rotation(Table());
    ConsoleCapture console;
    Rotate(rotation, 3, "new");
    EXPECT_EQ(console.Text(), "logger::rename_file_for_backup - could not rename [" + Name(1) +
                                  "] to [" + Name(2) + "]. Error was [" + ErrorText(EBUSY) +
                                  "].\r\n" + NextNameLine(Name(1)));
    EXPECT_EQ(ReadFile(Name(1)), "old");
    EXPECT_EQ(ReadFile(Name(2)), kBom + "new");
    EXPECT_EQ(rotation.current_file(), Name(2));
}

// A file at the maximum that cannot be deleted stays as it is; the shift
// runs below it, where the oldest file makes room.
TEST_F(RotationFaults, FileAtTheMaximumThatCannotBeDeletedIsLeftAlone) {
    WriteFile(Name(1), "one");
    WriteFile(Name(2), "two");
    WriteFile(Name(3), "three");
    remove_fails[Name(3)] = EPERM;
    LogFileRotation rotation(Table());
    ConsoleCapture console;
    Rotate(rotation, 3, "new");
    // Nothing was cut, and no number passed the maximum.
    EXPECT_EQ(renames, 1);
    EXPECT_EQ(console.Text(),
              "logger::rename_file_for_backup - the maximum configured number of log files has "
              "been reached, but file " +
                  Name(3) + "] couldn't not be deleted. Error was [" + ErrorText(EPERM) + "].\r\n");
    EXPECT_EQ(ReadFile(Name(1)), kBom + "new");
    EXPECT_EQ(ReadFile(Name(2)), "one");
    EXPECT_EQ(ReadFile(Name(3)), "three");
    EXPECT_FALSE(fs::exists(Name(4)));
    EXPECT_EQ(rotation.take_newly_stuck(), std::vector<std::string>{Name(3)});
}

// Names held by something that is not a log file (a folder with content, a
// link) are left alone wherever they are: the rotation runs over the other
// numbers, and the oldest file among them makes room.
TEST_F(RotationFaults, StuckNamesAreLeftAloneAndTheRotationRunsOverTheOthers) {
    enum Kind { kFolder, kLink };
    const struct {
        const char* what;
        Kind kind;
        std::vector<int> stuck;
        // Content of each number that is not stuck, after the rotation ("-"
        // for none); before it, number n holds "file n".
        std::map<int, std::string> after;
    } cases[] = {
        {"folder at the maximum", kFolder, {3}, {{1, "new"}, {2, "file 1"}}},
        {"folder in the middle", kFolder, {2}, {{1, "new"}, {3, "file 1"}}},
        {"folder at number 1", kFolder, {1}, {{2, "new"}, {3, "file 2"}}},
        {"link at the maximum", kLink, {3}, {{1, "new"}, {2, "file 1"}}},
        {"one number left", kFolder, {2, 3}, {{1, "new"}}},
    };
    constexpr int kMax = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder.path());
        fs::create_directory(folder.path());
        const std::string target = folder.str("elsewhere");
        WriteFile(target, "not a log file");
        std::vector<std::string> stuck_names;
        for (int n = 1; n <= kMax; ++n) {
            const bool stuck = std::count(c.stuck.begin(), c.stuck.end(), n) != 0;
            if (!stuck) {
                WriteFile(Name(n), "file " + std::to_string(n));
            } else if (c.kind == kFolder) {
                fs::create_directory(Name(n));
                WriteFile(Name(n) + "/inside", "kept");
                stuck_names.push_back(Name(n));
            } else {
                fs::create_symlink(target, Name(n));
                stuck_names.push_back(Name(n));
            }
        }
        LogFileRotation rotation(Table());
        Rotate(rotation, kMax, "new");
        for (const auto& expected : c.after) {
            const std::string content =
                expected.first == c.after.begin()->first ? kBom + expected.second : expected.second;
            EXPECT_EQ(ReadFile(Name(expected.first)), content) << expected.first;
        }
        for (int n : c.stuck) {
            if (c.kind == kFolder) {
                EXPECT_EQ(ReadFile(Name(n) + "/inside"), "kept") << n;
            } else {
                EXPECT_TRUE(fs::is_symlink(Name(n))) << n;
            }
        }
        EXPECT_EQ(ReadFile(target), "not a log file");
        EXPECT_EQ(Files().size(), c.after.size() + c.stuck.size() + 1);
        EXPECT_EQ(rotation.take_newly_stuck(), stuck_names);

        // The next file finds the same names stuck: nothing new to tell.
        Rotate(rotation, kMax, "next");
        EXPECT_EQ(ReadFile(Name(c.after.begin()->first)), kBom + "next");
        EXPECT_TRUE(rotation.take_newly_stuck().empty());
    }
}

// With every number stuck no file can be opened, and nothing is touched.
TEST_F(RotationFaults, EveryNameStuckOpensNothing) {
    for (int n = 1; n <= 2; ++n) {
        fs::create_directory(Name(n));
        WriteFile(Name(n) + "/inside", "kept");
    }
    LogFileRotation rotation(Table());
    EXPECT_THROW(rotation.open_next(naming, 2, false), std::runtime_error);
    EXPECT_EQ(renames, 0);
    for (int n = 1; n <= 2; ++n) EXPECT_EQ(ReadFile(Name(n) + "/inside"), "kept");
}

// The count limit deletes the oldest files of other processes; one that
// cannot be deleted is reported and ends the deleting.
TEST_F(RotationFaults, OldFileThatCannotBeDeletedIsReportedAndEndsTheDeleting) {
    const time_t now = std::time(nullptr);
    const struct {
        const char* name;
        time_t age;
    } others[] = {{"agent.5.0001.log.txt", 10}, {"agent.6.0001.log.txt", 20}};
    for (const auto& other : others) {
        WriteFile(folder.str(other.name), "other");
        const timespec times[2] = {{now - other.age, 0}, {now - other.age, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, folder.str(other.name).c_str(), times, 0), 0);
    }
    remove_fails[folder.str("agent.6.0001.log.txt")] = EACCES;
    LogFileRotation rotation(Table());
    ConsoleCapture console;
    Rotate(rotation, 2, "new");
    EXPECT_EQ(console.Text(),
              "logger::open_logfile - the maximum configured number of log files has been "
              "reached, but file " +
                  folder.str("agent.6.0001.log.txt") + "] couldn't not be deleted. Error was [" +
                  ErrorText(EACCES) + "].\r\n");
    EXPECT_EQ(Files(), (std::vector<std::string>{"agent.5.0001.log.txt", "agent.6.0001.log.txt",
                                                 "agent.77.0001.log.txt"}));
    EXPECT_EQ(rotation.history(),
              (std::deque<std::string>{Name(1), folder.str("agent.5.0001.log.txt"),
                                       folder.str("agent.6.0001.log.txt")}));
}

// A name taken after it was looked at is not opened: its lines stay and the
// next number is tried.
TEST_F(RotationFaults, NameTakenUnseenIsSkippedNotReused) {
    WriteFile(Name(1), "someone else's");
    exists_says_no = true;
    LogFileRotation rotation(Table());
    ConsoleCapture console;
    Rotate(rotation, 3, "new");
    EXPECT_EQ(console.Text(), NextNameLine(Name(1)));
    EXPECT_EQ(ReadFile(Name(1)), "someone else's");
    EXPECT_EQ(ReadFile(Name(2)), kBom + "new");
}

// After one failure the numbering goes back to the normal form: numbers
// stay within 1..maximum, a file just closed survives the next rotation and
// the maximum number of files is kept.
TEST_F(RotationFaults, AfterOneFailureFilesStayWithinTheMaximum) {
    enum Call { kCreate, kRename, kRemove };
    const struct {
        const char* what;
        Call call;
        int index;
        int error;
    } cases[] = {
        {"creating number 1 fails once", kCreate, 1, ENOSPC},
        {"renaming number 1 fails once", kRename, 1, EBUSY},
        {"renaming number 2 fails once", kRename, 2, EBUSY},
        {"deleting number 3 fails once", kRemove, 3, EPERM},
    };
    constexpr int kMax = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder.path());
        fs::create_directory(folder.path());
        create_fails.clear();
        rename_fails.clear();
        remove_fails.clear();
        fault_count.clear();
        LogFileRotation rotation(Table());
        ConsoleCapture console;
        // Three rotations fill the numbers; the fault hits the fourth.
        for (int i = 0; i < kMax; ++i) Rotate(rotation, kMax, "file " + std::to_string(i));
        std::map<std::string, int>& faults = c.call == kCreate   ? create_fails
                                             : c.call == kRename ? rename_fails
                                                                 : remove_fails;
        faults[Name(c.index)] = c.error;
        fault_count[Name(c.index)] = 1;
        std::string closed = kBom + "file " + std::to_string(kMax - 1);
        for (int i = kMax; i < kMax + 4; ++i) {
            const std::string marker = "file " + std::to_string(i);
            bool opened = true;
            try {
                Rotate(rotation, kMax, marker);
            } catch (const std::runtime_error&) {
                opened = false;  // every number below the maximum was taken
            }
            // The file closed last is still there, under some number.
            bool found = false;
            for (const auto& name : Files()) found |= ReadFile(folder.str(name)) == closed;
            EXPECT_TRUE(found) << marker;
            for (const auto& name : Files()) {
                EXPECT_GE(name, "agent.77.0001.log.txt");
                EXPECT_LE(name, "agent.77.0003.log.txt");
            }
            if (opened) closed = kBom + marker;
        }
        EXPECT_EQ(Files().size(), static_cast<std::size_t>(kMax));
        EXPECT_EQ(ReadFile(Name(1)), kBom + "file 6");
    }
}

// The count limit deletes the oldest files, but never the one this process
// has just closed while there is room for it, even when another process wrote
// a newer file since. With room for one file only the new file stays.
TEST_F(RotationFaults, CountLimitSparesTheFileJustClosed) {
    for (const int max_files : {1, 2}) {
        SCOPED_TRACE(max_files);
        fs::remove_all(folder.path());
        fs::create_directory(folder.path());
        LogFileRotation rotation(Table());
        Rotate(rotation, max_files, "closed");
        const time_t now = std::time(nullptr);
        const timespec old_times[2] = {{now - 100, 0}, {now - 100, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, Name(1).c_str(), old_times, 0), 0);
        WriteFile(folder.str("agent.5.0001.log.txt"), "newer, of another process");

        Rotate(rotation, max_files, "new");
        if (max_files == 1) {
            EXPECT_EQ(Files(), (std::vector<std::string>{"agent.77.0001.log.txt"}));
        } else {
            EXPECT_EQ(Files(),
                      (std::vector<std::string>{"agent.77.0001.log.txt", "agent.77.0002.log.txt"}));
            EXPECT_EQ(ReadFile(Name(2)), kBom + "closed");
        }
        EXPECT_EQ(ReadFile(Name(1)), kBom + "new");
    }
}

}  // namespace
