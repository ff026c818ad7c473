#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "jobengine/exec/PollFdManager.h"
#include "log_capture.h"
#include "netsys/ProcessCreation.h"
#include "netsys/ProcessRegistry.h"
#include "wait_until.h"

namespace {

using JobEngine::PollFdManager;
using ywCore::UniqueFd;
using ywnetsys::ExecProcInfo;
using namespace std::chrono_literals;

constexpr DWORD kChildEndWaitMs = 10000;

struct PipeEnds {
    UniqueFd read;
    UniqueFd write;
    PipeEnds() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read.reset(fds[0]);
            write.reset(fds[1]);
        }
    }
};

// Puts the pipes on the child's standard descriptors; the originals are
// close-on-exec.
class StandardPipes : public ExecProcInfo::ChildProcessCallback {
public:
    StandardPipes(int in, int out, int err) : m_in(in), m_out(out), m_err(err) {}
    void on_process_terminated(zv::pid_t, ywnetsys::ExecProcInfo_ptr_t) override {}
    void before_fork() override {}
    void after_fork(zv::pid_t pid) override {
        if (pid != 0) return;
        ::dup2(m_in, 0);
        ::dup2(m_out, 1);
        ::dup2(m_err, 2);
    }

private:
    int m_in, m_out, m_err;
};

// A child whose standard streams are pipes of the test; the read ends of
// its output go to the manager, the write end of its input to the test.
// Ended whatever the test's outcome.
struct PipedChild {
    PipeEnds in, out, err;
    ywnetsys::ExecProcInfo_ptr_t info;

    PipedChild(const std::string& program, const std::vector<std::string>& args) {
        info = ywnetsys::Create_Process(
            program, args, nullptr,
            std::make_shared<StandardPipes>(in.read.get(), out.write.get(), err.write.get()),
            false);
        in.read.reset();
        out.write.reset();
        err.write.reset();
    }
    ~PipedChild() { info->KillWaitTotal(2000); }
    pid_t pid() const { return info->GetPid(); }
    void register_with(PollFdManager& manager, const zv::uuid::uuid_t& id) {
        manager.add_fd(id, pid(), 1, std::move(out.read));
        manager.add_fd(id, pid(), 2, std::move(err.read));
    }
    bool ended() { return info->WaitForExit(kChildEndWaitMs) == 0; }
};

class PollFdManagerTest : public ::testing::Test {
protected:
    void SetUp() override { zvtest::StartLogCapture(); }
    void TearDown() override { ywnetsys::ProcessRegistry::destroy(); }
    const zv::uuid::uuid_t m_id = zv::uuid::Generate();
};

TEST_F(PollFdManagerTest, OutputWrittenJustBeforeTheEndIsCollected) {
    PollFdManager manager;
    PipedChild child("sh", {"-c", "head -c 20000 /dev/zero | tr '\\000' a; printf e >&2"});
    child.register_with(manager, m_id);
    ASSERT_TRUE(child.ended());
    std::string out, err;
    EXPECT_FALSE(manager.remove_fd(child.pid(), 1, out, true));
    EXPECT_FALSE(manager.remove_fd(child.pid(), 2, err, true));
    EXPECT_EQ(out, std::string(20000, 'a'));
    EXPECT_EQ(err, "e");
    EXPECT_EQ(manager.active_fd_count(), 0u);
}

TEST_F(PollFdManagerTest, DescriptionComesBackFromCatUnchanged) {
    std::string text;
    for (std::size_t i = 0; text.size() < 1024 * 1024; ++i) {
        text += "line " + std::to_string(i) + " {\\u00e9 x}\n";
    }
    text.resize(1024 * 1024);
    PollFdManager manager;
    PipedChild child("cat", {});
    child.register_with(manager, m_id);
    PollFdManager::write_to_child(std::move(child.in.write), text);
    ASSERT_TRUE(child.ended());
    std::string out, err;
    manager.remove_fd(child.pid(), 1, out, true);
    manager.remove_fd(child.pid(), 2, err, true);
    EXPECT_EQ(out.size(), text.size());
    EXPECT_TRUE(out == text);
    EXPECT_EQ(err, "");
}

TEST_F(PollFdManagerTest, ProgressBlockReachesTheCallbackSetAfterConstruction) {
    PollFdManager manager;
    std::vector<std::string> blocks;
    manager._progress_proc_func = [&](const zv::uuid::uuid_t& id, const std::string& text) {
        EXPECT_EQ(id, m_id);
        blocks.push_back(text);
    };
    PipedChild child("sh", {"-c",
                            "printf '#PROGRESS::BEGIN#{\"type\":\"progress\",\"data\":\"p\"}"
                            "#PROGRESS::END#{\"type\":\"result\"}'"});
    child.register_with(manager, m_id);
    ASSERT_TRUE(child.ended());
    std::string out, err;
    manager.remove_fd(child.pid(), 1, out, true);
    manager.remove_fd(child.pid(), 2, err, true);
    EXPECT_EQ(blocks, std::vector<std::string>{"{\"type\":\"progress\",\"data\":\"p\"}"});
    EXPECT_EQ(out, "{\"type\":\"result\"}");
}

TEST_F(PollFdManagerTest, StreamPastTheLimitIsMarkedAndKeepsAtMostTheLimit) {
    constexpr std::size_t kLimit = 1000;
    PollFdManager manager(kLimit);
    PipedChild child("sh", {"-c", "head -c 5000 /dev/zero | tr '\\000' a"});
    child.register_with(manager, m_id);
    ASSERT_TRUE(child.ended());
    std::string out, err;
    EXPECT_TRUE(manager.remove_fd(child.pid(), 1, out, true));
    EXPECT_FALSE(manager.remove_fd(child.pid(), 2, err, true));
    EXPECT_LE(out.size(), kLimit);
    EXPECT_EQ(out, std::string(out.size(), 'a'));
}

TEST_F(PollFdManagerTest, GrandchildStillWritingDoesNotHoldTheRemoval) {
    PollFdManager manager;
    // A slow consumer of progress: the grandchild below writes faster than
    // the manager takes its output away, so the pipe is never empty.
    manager._progress_proc_func = [](const zv::uuid::uuid_t&, const std::string&) {
        std::this_thread::sleep_for(2ms);
    };
    // The grandchild inherits the standard output and writes progress
    // blocks until it is ended; its pid comes on standard error.
    PipedChild child(
        "sh", {"-c",
               "big=$(head -c 4000 /dev/zero | tr '\\000' p); "
               "( while :; do printf '#PROGRESS::BEGIN#%s#PROGRESS::END#' \"$big\"; done ) & "
               "echo $! >&2"});
    child.register_with(manager, m_id);
    ASSERT_TRUE(child.ended());
    std::string err;
    manager.remove_fd(child.pid(), 2, err, true);
    const pid_t grandchild = std::stoi(err);
    ASSERT_GT(grandchild, 1);
    auto removal = std::async(std::launch::async, [&] {
        std::string out;
        manager.remove_fd(child.pid(), 1, out, true);
        return out;
    });
    const bool returned = removal.wait_for(1s) == std::future_status::ready;
    ::kill(grandchild, SIGKILL);
    EXPECT_TRUE(returned);
    EXPECT_EQ(removal.get(), "");
}

TEST_F(PollFdManagerTest, SlotsAreReusedSmallestFirstAndCompactedFromTheEnd) {
    PollFdManager manager;
    std::vector<PipeEnds> pipes(10);
    auto add = [&](pid_t pid, int stream, std::size_t pipe) {
        manager.add_fd(m_id, pid, stream, std::move(pipes[pipe].read));
    };
    auto remove = [&](pid_t pid, int stream) {
        std::string out = "stale";
        manager.remove_fd(pid, stream, out, true);
        EXPECT_EQ(out, "");
    };
    // Four children with two streams each fill the eight first slots.
    for (pid_t pid = 1; pid <= 4; ++pid) {
        add(pid, 1, 2 * (pid - 1));
        add(pid, 2, 2 * (pid - 1) + 1);
    }
    EXPECT_EQ(manager.slot_count(), 8u);
    EXPECT_EQ(manager.slot_of(2, 2), 3);
    add(5, 1, 8);
    EXPECT_EQ(manager.slot_of(5, 1), 8);
    EXPECT_EQ(manager.slot_count(), 9u);
    remove(5, 1);
    EXPECT_EQ(manager.slot_count(), 8u);

    add(5, 1, 9);
    remove(2, 2);
    EXPECT_EQ(manager.slot_count(), 9u);
    EXPECT_EQ(manager.get_fds()[3], -1);
    EXPECT_EQ(manager.active_fd_count(), 8u);
    pipes.emplace_back();
    add(6, 1, 10);
    EXPECT_EQ(manager.slot_of(6, 1), 3);
    remove(5, 1);
    EXPECT_EQ(manager.slot_count(), 8u);
    EXPECT_EQ(manager.slot_of(5, 1), -1);

    const int changes = manager.change_count();
    remove(42, 1);
    EXPECT_EQ(manager.change_count(), changes + 1);
    EXPECT_EQ(manager.active_fd_count(), 8u);
}

TEST_F(PollFdManagerTest, ThreadSleepsWhileNothingIsRegistered) {
    PollFdManager manager;
    ASSERT_TRUE(zvtest::WaitUntil([&] { return manager.cycle_count() > 0; }));
    const auto asleep = manager.cycle_count();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(manager.cycle_count(), asleep);
    PipeEnds pipe;
    manager.add_fd(m_id, 1, 1, std::move(pipe.read));
    EXPECT_TRUE(zvtest::WaitUntil([&] { return manager.cycle_count() > asleep; }, 1000ms));
}

TEST_F(PollFdManagerTest, WriterStopsAtAReaderThatHasGone) {
    PipeEnds pipe;
    pipe.read.reset();
    const int fd = pipe.write.get();
    JobEngine::write_all_and_close(std::move(pipe.write), std::string(200000, 'x'));
    errno = 0;
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
