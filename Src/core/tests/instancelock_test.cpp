// The instance lock between processes: refused while another process holds
// it (naming that process), free once the holder and every forked copy have
// gone, never kept by a program the holder started with exec.
#include "core/process/InstanceLock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <string>

#include "core/errors/exceptions.h"
#include "temp_folder.h"

namespace {

using ywCore::InstanceLock;
using zvtest::TempFolder;

// A process that takes the lock, forks what `after` asks for, reports
// through `ready` and then waits until `go` closes.
struct Holder {
    pid_t pid = -1;
    pid_t copy = -1;  // what the holder forked, reported back
    int go = -1;
};

enum class After { Nothing, ForkCopy, ExecSleep };

Holder StartHolder(const std::string& path, After after) {
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) return Holder{};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        ::close(go[1]);
        InstanceLock lock(path);
        int holder = 0;
        if (!lock.TryLock(holder)) ::_exit(3);
        pid_t copy = 0;
        if (after != After::Nothing) {
            // Closed in the copy by its exec: the end of this pipe tells
            // that the program runs.
            int execed[2];
            if (::pipe2(execed, O_CLOEXEC) != 0) ::_exit(5);
            copy = ::fork();
            if (copy == 0) {
                ::close(execed[0]);
                if (after == After::ExecSleep) {
                    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
                    ::_exit(127);
                }
                ::pause();
                ::_exit(0);
            }
            ::close(execed[1]);
            if (after == After::ExecSleep) {
                char byte = 0;
                while (::read(execed[0], &byte, 1) < 0) {
                }
            }
            ::close(execed[0]);
        }
        if (::write(ready[1], &copy, sizeof(copy)) != sizeof(copy)) ::_exit(4);
        char byte = 0;
        while (::read(go[0], &byte, 1) < 0) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    Holder holder;
    holder.pid = pid;
    holder.go = go[1];
    if (::read(ready[0], &holder.copy, sizeof(holder.copy)) != sizeof(holder.copy)) {
        holder.copy = -1;
    }
    ::close(ready[0]);
    return holder;
}

int Reap(const Holder& holder) {
    ::close(holder.go);
    int status = 0;
    ::waitpid(holder.pid, &status, 0);
    return status;
}

// The holder's copy, ours to reap once the holder is gone (the test
// process is their subreaper).
void EndCopy(pid_t copy) {
    if (copy <= 0) return;
    ::kill(copy, SIGKILL);
    int status = 0;
    ::waitpid(copy, &status, 0);
}

TEST(InstanceLockTest, SecondHolderIsRefusedWithTheFirstOnesIdUntilItEnds) {
    TempFolder folder;
    const std::string path = folder.str("zviagent.lock");
    const Holder first = StartHolder(path, After::Nothing);
    ASSERT_GT(first.pid, 0);
    ASSERT_EQ(first.copy, 0);

    InstanceLock second(path);
    int holder = 0;
    EXPECT_FALSE(second.TryLock(holder));
    EXPECT_EQ(holder, first.pid);
    EXPECT_FALSE(second.IsHeld());

    EXPECT_EQ(Reap(first), 0);
    EXPECT_TRUE(second.TryLock(holder));
    EXPECT_EQ(holder, 0);
    EXPECT_TRUE(second.IsHeld());
    second.Record(42);
    InstanceLock third(path);
    EXPECT_FALSE(third.TryLock(holder));
    EXPECT_EQ(holder, 42);
}

TEST(InstanceLockTest, AForkedCopyKeepsTheLockAndAnExecutedProgramDoesNot) {
    const struct {
        const char* name;
        After after;
        bool heldAfterTheHolderEnds;
    } cases[] = {
        {"forked copy (a daemon)", After::ForkCopy, true},
        {"executed program (a plug-in)", After::ExecSleep, false},
    };
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string path = folder.str("zviagent.lock");
        const Holder first = StartHolder(path, c.after);
        ASSERT_GT(first.copy, 0);
        EXPECT_EQ(Reap(first), 0);
        InstanceLock next(path);
        int holder = 0;
        EXPECT_EQ(next.TryLock(holder), !c.heldAfterTheHolderEnds);
        EndCopy(first.copy);
        EXPECT_TRUE(next.TryLock(holder));
    }
}

TEST(InstanceLockTest, PathThatCannotBeOpenedThrowsItsErrno) {
    TempFolder folder;
    boost::filesystem::create_symlink(folder.str("elsewhere"), folder.str("linked.lock"));
    const struct {
        std::string path;
        DWORD code;
    } cases[] = {{folder.str("missing/zviagent.lock"), ENOENT}, {folder.str("linked.lock"), ELOOP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        InstanceLock lock(c.path);
        int holder = -1;
        try {
            lock.TryLock(holder);
            ADD_FAILURE() << "no exception";
        } catch (const w32_exception& e) {
            EXPECT_EQ(e.GetErrorCode(), c.code);
        }
        EXPECT_FALSE(lock.IsHeld());
    }
    EXPECT_FALSE(boost::filesystem::exists(folder.str("elsewhere")));
}

}  // namespace
