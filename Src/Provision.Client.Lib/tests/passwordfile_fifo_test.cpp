// A certificate-password file that is a FIFO: with nobody writing it gives
// no password at once instead of blocking the command for ever, and a
// writer's line is still read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "Provision.Client.Lib/cmdline/CmdLineProvisioner.h"
#include "core/settings/CommandLineArgs.h"
#include "temp_folder.h"

namespace {

using ProvisionClientLib::CmdLineProvisioner;

struct Read {
    bool found = false;
    utf_string password;
};

// Reads `file` in a thread; a read still blocked after the deadline is
// released by a writer that closes at once, and `blocked` is set.
Read ReadWithDeadline(const std::string& file, bool& blocked) {
    auto call = std::async(std::launch::async, [file] {
        ywCore::CommandLineArgs args;
        args.Set("pwd_file", file.c_str());
        Read result;
        result.found = CmdLineProvisioner::ReadPasswordFile(args, result.password);
        return result;
    });
    blocked = call.wait_for(std::chrono::seconds(3)) != std::future_status::ready;
    while (call.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    return call.get();
}

TEST(PasswordFileFifoTest, FifoWithoutWriterGivesNoPasswordWithoutBlocking) {
    zvtest::TempFolder folder{"zv-pwdfifo"};
    const std::string fifo = folder.str("pwd");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    bool blocked = false;
    const Read read = ReadWithDeadline(fifo, blocked);
    EXPECT_FALSE(blocked);
    EXPECT_FALSE(read.found);
    EXPECT_TRUE(read.password.empty());
}

TEST(PasswordFileFifoTest, FifoWithAWriterGivesItsLine) {
    zvtest::TempFolder folder{"zv-pwdfifo"};
    const std::string fifo = folder.str("pwd");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A writer already holds the FIFO and has written its line, as a
    // shell's process substitution does.
    const int writer = ::open(fifo.c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    const std::string line = " secret \n";
    ASSERT_EQ(::write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    bool blocked = false;
    auto call = std::async(std::launch::async, [fifo] {
        ywCore::CommandLineArgs args;
        args.Set("pwd_file", fifo.c_str());
        Read result;
        result.found = CmdLineProvisioner::ReadPasswordFile(args, result.password);
        return result;
    });
    blocked = call.wait_for(std::chrono::seconds(3)) != std::future_status::ready;
    ::close(writer);
    const Read read = call.get();
    EXPECT_FALSE(blocked);
    EXPECT_TRUE(read.found);
    EXPECT_EQ(read.password, "secret");
}

}  // namespace
