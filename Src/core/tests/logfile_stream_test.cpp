// The log file stream: opening, sizes, failures and close-on-exec.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <system_error>

#include "core/errors/exceptions.h"
#include "core/logging/logfile.h"
#include "temp_folder.h"

namespace {

using ywCore::CLogStream;
using zvtest::ReadFile;
using zvtest::TempFolder;
using zvtest::WriteFile;

// The descriptor open on the file, or -1.
int DescriptorOf(const std::string& path) {
    const std::string real = boost::filesystem::canonical(path).string();
    for (boost::filesystem::directory_iterator it("/proc/self/fd"), end; it != end; ++it) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(it->path().c_str(), target, sizeof(target) - 1);
        if (n <= 0) continue;
        if (std::string(target, static_cast<std::size_t>(n)) == real) {
            return std::atoi(it->path().filename().c_str());
        }
    }
    return -1;
}

TEST(LogStream, OpenCreatesFileWritesBufferedAndCountsSize) {
    TempFolder folder;
    const std::string name = folder.str("a.log.txt");
    CLogStream stream;
    EXPECT_FALSE(stream.is_open());
    stream.open(name, false);
    ASSERT_TRUE(stream.is_open());
    EXPECT_EQ(stream.get_size(), 0);
    EXPECT_EQ(ReadFile(name), "");
    stream.write_bom();
    stream.write("line\r\n");
    stream.write(std::string("more\r\n"));
    EXPECT_EQ(stream.get_size(), 15);
    EXPECT_EQ(ReadFile(name), "");  // still in the buffer
    stream.flush();
    EXPECT_EQ(ReadFile(name), "\xEF\xBB\xBFline\r\nmore\r\n");
    stream.close();
    EXPECT_FALSE(stream.is_open());
}

// A name that is taken is never opened: an older file keeps its lines, and a
// link planted under the name is not written through, dangling or not.
TEST(LogStream, OpenNeverReusesOrFollowsATakenName) {
    TempFolder folder;
    const std::string target = folder.str("target");
    const struct {
        const char* what;
        void (*make)(const std::string& name, const std::string& target);
    } cases[] = {
        {"older file", [](const std::string& name, const std::string&) { WriteFile(name, "old"); }},
        {"link to a file",
         [](const std::string& name, const std::string& target) {
             WriteFile(target, "precious");
             boost::filesystem::create_symlink(target, name);
         }},
        {"dangling link",
         [](const std::string& name, const std::string& target) {
             boost::filesystem::remove(target);
             boost::filesystem::create_symlink(target, name);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = folder.str(std::string("taken-") + c.what);
        c.make(name, target);
        const std::string before = ReadFile(name);
        const bool target_existed = boost::filesystem::exists(target);
        CLogStream stream;
        try {
            stream.open(name, false);
            ADD_FAILURE() << "opened a taken name";
        } catch (const w32_exception& e) {
            EXPECT_EQ(e.GetErrorCode(), 6u);
            EXPECT_EQ(std::string(e.what()),
                      "Unable to open file handle in CLogStream, filename [" + name + "]");
        }
        EXPECT_FALSE(stream.is_open());
        EXPECT_EQ(ReadFile(name), before);
        EXPECT_EQ(boost::filesystem::exists(target), target_existed);
    }
}

// A write that fails closes the file and throws, whether the buffer fills
// or a flush empties it: the caller learns of the loss and opens a new file.
TEST(LogStream, FailedWriteOrFlushThrowsAndCloses) {
    const std::string big(256 * 1024, 'x');  // more than the buffer holds
    const struct {
        const char* what;
        void (*act)(CLogStream& stream, const std::string& big);
    } cases[] = {
        {"write", [](CLogStream& s, const std::string& text) { s.write(text); }},
        {"flush",
         [](CLogStream& s, const std::string&) {
             s.write("buffered");
             s.flush();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every file is the full device: each write reports "no space".
        CLogStream stream([](const std::string&) {
            const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
            return fd >= 0 ? fd : -errno;
        });
        stream.open("full.log.txt", false);
        ASSERT_TRUE(stream.is_open());
        try {
            c.act(stream, big);
            ADD_FAILURE() << "no exception";
        } catch (const w32_exception& e) {
            EXPECT_EQ(e.GetErrorCode(), 6u);
            EXPECT_EQ(std::string(e.what()),
                      "Unable to write to file in CLogStream, filename [full.log.txt], error [" +
                          std::generic_category().message(ENOSPC) + "]");
        }
        EXPECT_FALSE(stream.is_open());
        EXPECT_THROW(stream.write("next"), w32_exception);
    }
}

TEST(LogStream, DescriptorIsCloseOnExec) {
    TempFolder folder;
    const std::string name = folder.str("b.log.txt");
    CLogStream stream;
    stream.open(name, true);
    const int fd = DescriptorOf(name);
    ASSERT_GE(fd, 0);
    const int flags = ::fcntl(fd, F_GETFD);
    ASSERT_NE(flags, -1);
    EXPECT_TRUE(flags & FD_CLOEXEC);
    stream.close();
    EXPECT_EQ(DescriptorOf(name), -1);
}

TEST(LogStream, ReopenClosesPreviousFile) {
    TempFolder folder;
    CLogStream stream;
    stream.open(folder.str("one"), false);
    stream.write("first");
    stream.open(folder.str("two"), false);
    stream.write("second");
    EXPECT_EQ(stream.get_size(), 6);
    EXPECT_EQ(ReadFile(folder.str("one")), "first");
    EXPECT_EQ(DescriptorOf(folder.str("one")), -1);
}

void ExpectCode6(void (*action)(CLogStream&), const std::string& message) {
    CLogStream stream;
    try {
        action(stream);
        ADD_FAILURE() << "no exception: " << message;
    } catch (const w32_exception& e) {
        EXPECT_EQ(e.GetErrorCode(), 6u);
        EXPECT_EQ(std::string(e.what()), message);
    }
}

TEST(LogStream, FailuresThrowCodeSix) {
    ExpectCode6([](CLogStream& s) { s.write("x"); }, "CLogStream file handle is not opened.");
    ExpectCode6([](CLogStream& s) { (void)s.get_size(); },
                "Cannot get file size, CLogStream file handle is not opened.");
    ExpectCode6([](CLogStream& s) { s.open("/nonexistent-folder/x.log.txt", false); },
                "Unable to open file handle in CLogStream, filename "
                "[/nonexistent-folder/x.log.txt]");
    // Flushing or closing a stream that never opened does nothing.
    CLogStream idle;
    EXPECT_NO_THROW(idle.flush());
    EXPECT_NO_THROW(idle.close());
}

TEST(LogStream, NullTextMakesStreamBad) {
    TempFolder folder;
    CLogStream stream;
    stream.open(folder.str("c"), false);
    EXPECT_TRUE(stream.good());
    stream.write(static_cast<const char*>(nullptr));
    EXPECT_FALSE(stream.good());
}

}  // namespace
