// The alive block in shared memory: created by its owner, read by the
// owner's children, replaced when stale, and waited on until the owner goes.
#include "AsyncRpcCommon/service/AliveMutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/lexical_cast.hpp>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>

#include "AsyncRpcCommon/service/AgentService.h"
#include "fork_harness.h"
#include "rpc_test_support.h"
#include "wait_until.h"

namespace {

using ywAsyncRpcCommon::AliveMutex;
using ywAsyncRpcCommon::param_map_t;

class AliveMutexTest : public rpctest::RpcTest {
protected:
    void TearDown() override {
        ::shm_unlink(("/" + Shared()).c_str());
        RpcTest::TearDown();
    }
    // Unique per test process; the "/" becomes "_" in the segment's name.
    std::string Name() const { return "Global/alive-test-" + std::to_string(::getpid()); }
    std::string Shared() const { return "Zorvik.Global_alive-test-" + std::to_string(::getpid()); }
    std::string ShmPath() const { return "/dev/shm/" + Shared(); }

    // A block as another writer might have left it.
    void Plant(const std::string& text, mode_t mode) const {
        const std::string name = "/" + Shared();
        ::shm_unlink(name.c_str());
        const int fd = ::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fchmod(fd, mode), 0);
        ASSERT_EQ(::write(fd, text.c_str(), text.size() + 1),
                  static_cast<ssize_t>(text.size() + 1));
        ::close(fd);
    }
    static std::string Block(const std::string& ppid) {
        return "<?xml version=\"1.0\" "
               "encoding=\"utf-8\"?>\n<Agent_Service_Alive><version>1.0</version>"
               "<ppid>" +
               ppid + "</ppid><data><k>planted</k></data></Agent_Service_Alive>";
    }
    mode_t ShmMode() const {
        struct stat info {};
        return ::stat(ShmPath().c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
    }
};

TEST_F(AliveMutexTest, OwnerWritesTheBlockAndOnlyItsChildrenReadIt) {
    const std::string name = Name();
    const param_map_t params = {{"SecureStringCertPath", "/x/cert.pem"},
                                {"SecureStringCertPassword", ""}};
    {
        AliveMutex owner;
        owner.Create(name, params);
        EXPECT_EQ(owner.GetName(), name);
        EXPECT_EQ(ShmMode(), 0600u);
        const std::string pid = std::to_string(::getpid());
        EXPECT_EQ(zvtest::ReadFile(ShmPath()),
                  std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                              "<Agent_Service_Alive>\n\t<version>1.0</version>\n\t<ppid>") +
                      pid +
                      "</ppid>\n\t<data>\n\t\t<SecureStringCertPassword/>\n"
                      "\t\t<SecureStringCertPath>/x/cert.pem</SecureStringCertPath>\n\t</data>\n"
                      "</Agent_Service_Alive>\n" +
                      std::string(1, '\0'));

        const auto outcome = fork_harness::RunInChild([&] {
            fork_harness::Checks checks;
            AliveMutex reader;
            reader.Open(name, true);
            checks.Check(reader.GetParams() == params, "the child read other parameters");
            checks.Check(reader.IsOwnerRunning(), "the child sees no owner");
            // A process that the owner did not start: a child of this child.
            // Forked by hand: under a sanitizer this child is not
            // single-threaded, which the harness needs.
            int report[2];
            if (::pipe2(report, O_CLOEXEC) != 0) return std::string("pipe2 failed");
            const pid_t stranger = ::fork();
            if (stranger < 0) return std::string("fork failed");
            if (stranger == 0) {
                ::close(report[0]);
                std::string result;
                AliveMutex other;
                other.Open(name, false);
                try {
                    other.Open(name, true);
                    result = "no exception for an unrelated process";
                } catch (const w32_exception& e) {
                    if (e.GetErrorCode() != 17 ||
                        std::string(e.what()) !=
                            "error: process with ppid [" + pid + "] is not running.") {
                        result = std::to_string(e.GetErrorCode()) + " " + e.what();
                    }
                }
                fork_harness::WriteAll(report[1], result);
                ::_exit(0);
            }
            ::close(report[1]);
            std::string unrelated;
            char buffer[256];
            for (ssize_t n; (n = ::read(report[0], buffer, sizeof(buffer))) != 0;) {
                if (n > 0) unrelated.append(buffer, static_cast<std::size_t>(n));
                if (n < 0 && errno != EINTR) break;
            }
            ::close(report[0]);
            ::waitpid(stranger, nullptr, 0);
            checks.Check(unrelated.empty(), unrelated);
            return checks.Failures();
        });
        EXPECT_EQ(outcome.report, "");
    }
    // The owner removes its block when it goes.
    EXPECT_NE(::access(ShmPath().c_str(), F_OK), 0);
    EXPECT_TRUE(zvtest::AnyLogContains("memory remove [" + Shared() + "], result [1]"));

    AliveMutex fresh;
    const w32_exception e = rpctest::Failure([&] { fresh.Open(Name(), true); });
    EXPECT_EQ(e.GetErrorCode(), 17u);
    EXPECT_STREQ(e.what(), "error: process with ppid [0] is not running.");
}

TEST_F(AliveMutexTest, CreateReplacesStaleBlocksAndRefusesALiveOne) {
    // A process that has ended and been reaped.
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);

    struct Case {
        std::string ppid;
        mode_t mode;
        const char* what;
    };
    const Case cases[] = {
        {std::to_string(dead), 0600, "a dead writer"},
        {std::to_string(::getpid()), 0600, "this process's own pid"},
        {"abc", 0600, "no number"},
        {"1", 0640, "readable by the group"},
    };
    for (const auto& c : cases) {
        Plant(Block(c.ppid), c.mode);
        AliveMutex owner;
        owner.Create(Name(), {{"fresh", "1"}});
        EXPECT_EQ(ShmMode(), 0600u) << c.what;
        const std::string text = zvtest::ReadFile(ShmPath());
        EXPECT_NE(text.find("<ppid>" + std::to_string(::getpid()) + "</ppid>"), std::string::npos)
            << c.what;
        EXPECT_NE(text.find("<fresh>1</fresh>"), std::string::npos) << c.what;
    }

    // A block of a live process (pid 1) stays.
    Plant(Block("1"), 0600);
    AliveMutex second;
    const w32_exception e = rpctest::Failure([&] { second.Create(Name(), {}); });
    EXPECT_EQ(e.GetErrorCode(), 17u);
    EXPECT_STREQ(e.what(), "error: process with ppid [1] is running.");
    EXPECT_NE(zvtest::ReadFile(ShmPath()).find("planted"), std::string::npos);
}

TEST_F(AliveMutexTest, ReaderNeverTrustsOrTouchesAForeignBlock) {
    Plant(Block(std::to_string(::getpid())), 0640);
    AliveMutex reader;
    const w32_exception e = rpctest::Failure([&] { reader.Open(Name(), true); });
    EXPECT_EQ(e.GetErrorCode(), 17u);
    EXPECT_STREQ(e.what(), "error: process with ppid [0] is not running.");
    EXPECT_EQ(ShmMode(), 0640u);

    Plant(Block("12x"), 0600);
    EXPECT_THROW(reader.Open(Name(), true), boost::bad_lexical_cast);
    Plant(Block(std::to_string(::getpid())), 0600);
    reader.Open(Name(), true);
    EXPECT_EQ(reader.GetParams(), (param_map_t{{"k", "planted"}}));

    // An empty "data" leaves no parameters.
    Plant("<Agent_Service_Alive><ppid>" + std::to_string(::getpid()) +
              "</ppid><data/></Agent_Service_Alive>",
          0600);
    reader.Open(Name(), true);
    EXPECT_TRUE(reader.GetParams().empty());
}

TEST_F(AliveMutexTest, BlockLogLinesCensorSecretParameters) {
    AliveMutex owner;
    owner.Create(Name(), {{"SecureStringCertPassword", "s3cr3t-pw"}, {"CertPath", "/x/c.pem"}});
    EXPECT_NE(zvtest::ReadFile(ShmPath()).find("s3cr3t-pw"), std::string::npos);
    AliveMutex reader;
    reader.Open(Name(), false);
    EXPECT_EQ(reader.GetParams().at("SecureStringCertPassword"), "s3cr3t-pw");
    EXPECT_TRUE(zvtest::LinesContaining("s3cr3t-pw").empty());
    EXPECT_FALSE(zvtest::LinesContaining("<SecureStringCertPassword>*censored*<").empty());
    EXPECT_FALSE(zvtest::LinesContaining("<CertPath>/x/c.pem</CertPath>").empty());
    // A block that is no XML is shown censored as well.
    Plant("<Agent_Service_Alive><ppid>1</ppid><data><db_pwd>planted-pw</db_pwd></data>", 0600);
    reader.Open(Name(), false);
    EXPECT_TRUE(zvtest::LinesContaining("planted-pw").empty());
}

TEST_F(AliveMutexTest, UpdateRewritesOnlyAMissingOrForeignBlock) {
    AliveMutex owner;
    owner.Create(Name(), {{"a", "1"}});
    const std::string written = zvtest::ReadFile(ShmPath());
    zvtest::ClearLog();
    owner.Update();
    EXPECT_FALSE(zvtest::AnyLogContains("memory remove ["));
    ::shm_unlink(("/" + Shared()).c_str());
    owner.Update();
    EXPECT_EQ(zvtest::ReadFile(ShmPath()), written);
    Plant(Block(std::to_string(::getpid())), 0604);
    owner.Update();
    EXPECT_EQ(zvtest::ReadFile(ShmPath()), written);
    EXPECT_EQ(ShmMode(), 0600u);
}

TEST_F(AliveMutexTest, WaitAnyReportsHandlesTimeOutsAndAnOwnerThatWent) {
    AliveMutex owner;
    owner.Create(Name(), {});
    AliveMutex reader;
    reader.Open(Name(), true);
    ywCore::manualresetevent stop;
    ywCore::event_handle_t handles[2] = {reader.GetHandle(), stop.GetHandle()};
    EXPECT_EQ(reader.WaitAny(2, handles, 30, 10), AliveMutex::wait_rc_t(258, 0));
    stop.set();
    EXPECT_EQ(reader.WaitAny(2, handles, 5000, 10), AliveMutex::wait_rc_t(1, 0));
    EXPECT_TRUE(zvtest::AnyLogContains("returns [0x1], extented error code [0x0], elapsed ["));
    ywCore::event_handle_t empty[1];
    EXPECT_EQ(reader.WaitAny(1, empty, 30, 10).first, WAIT_FAILED);
}

TEST_F(AliveMutexTest, ChildSeesTheOwnerGoWithinAboutOnePoll) {
    zvtest::TempFolder folder("alive_wait");
    const std::string result = folder.str("result");
    const std::string name = Name();
    const auto outcome = fork_harness::RunInChildWithin(std::chrono::seconds(30), [&] {
        // The owner: makes the block, starts a reader, waits until the reader
        // has seen it alive, then ends without removing the block.
        AliveMutex owner;
        owner.Create(name, {{"p", "v"}});
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return std::string("pipe2 failed");
        const pid_t reader = ::fork();
        if (reader == 0) {
            ::close(ready[0]);
            std::string report;
            try {
                AliveMutex alive;
                alive.Open(name, true);
                ywCore::manualresetevent stop;
                ywCore::event_handle_t handles[2] = {alive.GetHandle(), stop.GetHandle()};
                const auto whileAlive = alive.WaitAny(2, handles, 200, 50);
                report += std::to_string(whileAlive.first) + " ";
                const auto start = std::chrono::steady_clock::now();
                if (::write(ready[1], "r", 1) != 1) report += "write failed ";
                const auto gone = alive.WaitAny(2, handles, 20000, 100);
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count();
                report += std::to_string(gone.first) + " " + std::to_string(gone.second) + " " +
                          std::to_string(ms);
            } catch (const std::exception& e) {
                report = e.what();
            }
            zvtest::WriteFile(result, report);
            ::_exit(0);
        }
        ::close(ready[1]);
        char c;
        while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);  // the block stays behind, as after a crash
        return std::string();
    });
    ASSERT_FALSE(outcome.timedOut);
    // The reader ends after its owner; wait for its report.
    ASSERT_TRUE(zvtest::WaitUntil([&] { return !zvtest::ReadFile(result).empty(); },
                                  std::chrono::milliseconds(20000)));
    std::istringstream words(zvtest::ReadFile(result));
    unsigned long whileAlive = 0, gone = 1, extended = 1;
    long ms = -1;
    words >> whileAlive >> gone >> extended >> ms;
    EXPECT_EQ(whileAlive, 258u) << zvtest::ReadFile(result);
    EXPECT_EQ(gone, 0u) << zvtest::ReadFile(result);
    EXPECT_EQ(extended, 0u);
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 3000);  // one poll is 100 ms; generous for a loaded machine

    // The next owner replaces the leftover of the one that crashed.
    zvtest::ClearLog();
    AliveMutex next;
    next.Create(Name(), {});
    EXPECT_TRUE(zvtest::AnyLogContains("memory remove [" + Shared() + "], result [1]"));
}

TEST_F(AliveMutexTest, AgentServiceNameIsFixed) {
    const std::string other = "other";
    EXPECT_EQ(ywAsyncRpcCommon::AgentService::GetAgentServiceName(), "ruzazerez");
    EXPECT_EQ(ywAsyncRpcCommon::AgentService::GetAgentServiceName(&other), "ruzazerez");
    EXPECT_TRUE(zvtest::AnyLogContains("returns [ruzazerez]"));
}

}  // namespace
