#pragma once
// Support of the IPC tests: names that are unique per test process, the
// helper process with its pipes, and the state of a named object.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "Agent.Interprocess.Comm/IpcNames.h"
#include "Agent.Interprocess.Comm/PerformanceCountersHelper.h"
#include "line_peer.h"
#include "log_capture.h"

namespace ipctest {

// Unique per test process, so parallel test runs never share an object.
inline std::string Unique(const std::string& what) {
    return "zvtest." + what + "." + std::to_string(::getpid());
}

// The application-data folder of this test process, and of the helper
// processes it starts (they inherit it, as plug-ins inherit the agent's): a
// fresh temporary folder, set before anything asks for it, removed at exit.
// Short, so that the socket paths of most tests fit a socket address as
// they are; the tests of deeper folders make their own below it.
class TestAppData {
public:
    TestAppData() {
        char pattern[] = "/tmp/zv-ipc-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) {
            m_path = pattern;
            ::setenv("zviagent_appdata", pattern, 1);
        }
    }
    ~TestAppData() {
        boost::system::error_code ec;
        if (!m_path.empty()) boost::filesystem::remove_all(m_path, ec);
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};
inline TestAppData g_appData;

inline std::string SocketFolder() {
    return g_appData.Path() + "/ipc";
}

// What the IPC tests of this process left: entries of the socket folder,
// and shared-memory objects named after this process.
inline std::vector<std::string> LeftOvers() {
    std::vector<std::string> left;
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it(SocketFolder(), ec), end; !ec && it != end;
         it.increment(ec)) {
        left.push_back(it->path().string());
    }
    const std::string mine = "." + std::to_string(::getpid());
    for (boost::filesystem::directory_iterator it("/dev/shm", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find("zvtest.") == std::string::npos) continue;
        // This process's pid as a whole number: ".2644" must not take
        // another test process's ".26444.".
        for (std::size_t at = name.find(mine); at != std::string::npos;
             at = name.find(mine, at + 1)) {
            const std::size_t after = at + mine.size();
            if (after == name.size() || !std::isdigit(static_cast<unsigned char>(name[after]))) {
                left.push_back(it->path().string());
                break;
            }
        }
    }
    return left;
}

// stat of the named shared-memory object; false when it does not exist.
inline bool StatShm(const std::string& name, struct stat& st) {
    const int fd = ::shm_open(("/" + name).c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::fstat(fd, &st) == 0;
    ::close(fd);
    return ok;
}

inline bool ShmExists(const std::string& name) {
    struct stat st {};
    return StatShm(name, st);
}

// Makes the object open to others, as a foreign or careless creator would.
inline void OpenUp(const std::string& name) {
    const int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << name;
    EXPECT_EQ(0, ::fchmod(fd, 0666));
    ::close(fd);
}

// The helper program of these tests, with its standard input and output on
// pipes (see zvtest::LinePeer).
class Peer : public zvtest::LinePeer {
public:
    explicit Peer(const std::vector<std::string>& args, std::function<int()> setUp = {},
                  const std::vector<std::string>& variables = {})
        : zvtest::LinePeer(WithProgram(args), std::move(setUp), variables) {}

private:
    static std::vector<std::string> WithProgram(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {ZV_IPC_TEST_PEER};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
};

// Counter tests: segment and catalog mutex names of this test process, all
// removed at the end, and every log line captured.
class CounterTest : public zvtest::FreshLogCaptureTest {
protected:
    void SetUp() override {
        zvtest::FreshLogCaptureTest::SetUp();
        zvIPC::SetPerfMonName(Unique("PerfMon"));
        zvIPC::SetPerfMonCatalogMutexName(Unique("Catalog"));
    }
    void TearDown() override {
        zvIPC::PerformanceCountersHelper::DeleteCounters();
        for (const auto& category : m_categories) ::shm_unlink(("/" + Segment(category)).c_str());
        zvtest::FreshLogCaptureTest::TearDown();
    }
    // A category of this test; removed at the end.
    std::string Category(const std::string& name) {
        m_categories.push_back("Zorvik: " + name);
        return m_categories.back();
    }
    static std::string Segment(const std::string& category) {
        return zvIPC::PerfMonName() + "." + category;
    }
    static std::vector<std::string> PeerNames() {
        return {zvIPC::PerfMonName(), zvIPC::PerfMonCatalogMutexName()};
    }

private:
    std::vector<std::string> m_categories;
};

}  // namespace ipctest
