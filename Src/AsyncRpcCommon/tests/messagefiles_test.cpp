// The local files a message names: which are attached, and which refused.
#include "AsyncRpcCommon/data/MessageFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <string>
#include <vector>

#include "AsyncRpcCommon/data/FileData.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "fork_harness.h"
#include "rpc_test_support.h"

namespace {

using namespace ywAsyncRpcCommon;
namespace fs = boost::filesystem;
using zvtest::WriteFile;

class MessageFiles : public rpctest::RpcTest {
protected:
    void SetUp() override {
        rpctest::RpcTest::SetUp();
        detail::ClearMessageFileRootsForTests();
        fs::create_directories(m_folder.path() / "transfer");
        fs::create_directories(m_folder.path() / "transfer2");
        fs::create_directories(m_folder.path() / "outside");
        AddMessageFileRoot(Path("transfer/"));
        WriteFile(Path("transfer/a.txt"), "A");
        WriteFile(Path("transfer/b.txt"), "B");
        WriteFile(Path("outside/secret.txt"), "S");
        WriteFile(Path("transfer2/near.txt"), "N");
    }
    void TearDown() override {
        detail::ClearMessageFileRootsForTests();
        rpctest::RpcTest::TearDown();
    }
    std::string Path(const std::string& name) const { return m_folder.str(name); }

    // The data names and file names of the attached files.
    static std::vector<std::string> Attached(const AgentMessage_t& message) {
        std::vector<std::string> names;
        for (const auto& file : message.GetFiles()) {
            names.push_back(file->GetName() + "=" +
                            dynamic_cast<CFileData&>(*file).GetHolderFileName());
        }
        return names;
    }

    zvtest::TempFolder m_folder{"messagefiles_test"};
};

TEST_F(MessageFiles, NamesAreReadFromTheNumberedKeys) {
    AgentMessage_t message;
    message.Set("_file_names", Path("transfer/a.txt"));
    message.Set("_file_names1", Path("transfer/b.txt"));
    message.Set("_file_names3", Path("transfer/a.txt"));  // after the gap: not read
    message.GetFiles().push_back(nullptr);                // replaced
    message.FilesFromMessage();
    EXPECT_EQ(Attached(message), (std::vector<std::string>{"a.txt=" + Path("transfer/a.txt"),
                                                           "b.txt=" + Path("transfer/b.txt")}));

    AgentMessage_t counted;
    counted.Set("_file_names0", Path("transfer/b.txt"));
    counted.FilesFromMessage();
    EXPECT_EQ(Attached(counted), (std::vector<std::string>{"b.txt=" + Path("transfer/b.txt")}));
    EXPECT_TRUE(zvtest::AnyLogContains("adding file [" + Path("transfer/b.txt") + "]"));

    // Attached files are read and left.
    message = AgentMessage_t();
    counted = AgentMessage_t();
    EXPECT_TRUE(fs::exists(Path("transfer/a.txt")));
    EXPECT_TRUE(fs::exists(Path("transfer/b.txt")));
}

TEST_F(MessageFiles, OnlyRegularFilesInsideTheAllowedFoldersAreAttached) {
    ASSERT_EQ(::symlink(Path("outside/secret.txt").c_str(), Path("transfer/out.lnk").c_str()), 0);
    ASSERT_EQ(::symlink(Path("transfer/a.txt").c_str(), Path("transfer/in.lnk").c_str()), 0);
    ASSERT_EQ(::mkfifo(Path("transfer/pipe").c_str(), 0600), 0);
    fs::create_directories(m_folder.path() / "transfer" / "folder");
    WriteFile(rpctest::AppData().str("appdata.txt"), "D");

    struct Case {
        std::string name;
        std::string attached;  // empty: refused
    } cases[] = {
        {Path("transfer/a.txt"), "a.txt=" + Path("transfer/a.txt")},
        {Path("transfer/../transfer/b.txt"), "b.txt=" + Path("transfer/b.txt")},
        {Path("transfer/in.lnk"), "in.lnk=" + Path("transfer/a.txt")},
        {rpctest::AppData().str("appdata.txt"),
         "appdata.txt=" + rpctest::AppData().str("appdata.txt")},
        {Path("transfer/out.lnk"), ""},
        {Path("transfer/folder"), ""},
        {Path("transfer/pipe"), ""},
        {Path("outside/secret.txt"), ""},
        {Path("transfer/../outside/secret.txt"), ""},
        {Path("transfer2/near.txt"), ""},  // a folder whose name only starts like the root
        {Path("transfer"), ""},
    };
    for (const auto& c : cases) {
        zvtest::ClearLog();
        AgentMessage_t message;
        message.Set("_file_names", c.name);
        message.Set("_file_names1", Path("transfer/b.txt"));  // attached either way
        message.FilesFromMessage();
        std::vector<std::string> expected;
        if (!c.attached.empty()) expected.push_back(c.attached);
        expected.push_back("b.txt=" + Path("transfer/b.txt"));
        EXPECT_EQ(Attached(message), expected) << c.name;

        const auto refusals = zvtest::LinesContaining(
            "file [" + c.name + "] is not a regular file inside an allowed folder, skipped");
        EXPECT_EQ(refusals.size(), c.attached.empty() ? 1u : 0u) << c.name;
        if (!refusals.empty()) {
            EXPECT_EQ(refusals[0].level, 0x10u);
        }
    }
}

TEST_F(MessageFiles, AMissingFileFailsWith77) {
    AgentMessage_t message;
    message.Set("_file_names", Path("transfer/absent.txt"));
    const w32_exception e = rpctest::Failure([&] { message.FilesFromMessage(); });
    EXPECT_EQ(e.GetErrorCode(), 77u);
    EXPECT_NE(std::string(e.what()).find("failed [0x4d]"), std::string::npos) << e.what();
    EXPECT_FALSE(fs::exists(Path("transfer/absent.txt")));
}

TEST_F(MessageFiles, AFileThatCannotBeOpenedFailsWith77InsteadOfBeingSkipped) {
    // No descriptor left: the file is fine, the check cannot open it.
    const auto outcome = fork_harness::RunInChild([&]() -> std::string {
        rlimit limit{64, 64};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit";
        while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
        }
        AgentMessage_t message;
        message.Set("_file_names", Path("transfer/a.txt"));
        try {
            message.FilesFromMessage();
        } catch (const w32_exception& e) {
            return e.GetErrorCode() == 77 ? "" : "code " + std::to_string(e.GetErrorCode());
        }
        return "no failure, " + std::to_string(message.GetFiles().size()) + " file(s) attached";
    });
    EXPECT_EQ(outcome.report, "");
}

TEST_F(MessageFiles, AnExplicitRootListAllowsOnlyFilesInsideThoseFolders) {
    // The process-wide roots and the application data directory do not
    // count for a caller that names its own folders.
    ASSERT_EQ(::symlink(Path("outside/secret.txt").c_str(), Path("transfer2/out.lnk").c_str()), 0);
    ASSERT_EQ(::symlink(Path("transfer2").c_str(), Path("alias2").c_str()), 0);
    WriteFile(rpctest::AppData().str("appdata.txt"), "D");
    const std::vector<std::string> roots{Path("alias2/"), "", Path("missing")};
    struct Case {
        std::string name;
        MessageFileCheck_t check;
        std::string resolved;
    } cases[] = {
        {Path("transfer2/near.txt"), MessageFileCheck_t::Allowed, Path("transfer2/near.txt")},
        {Path("alias2/near.txt"), MessageFileCheck_t::Allowed, Path("transfer2/near.txt")},
        {Path("transfer2/../transfer2/near.txt"), MessageFileCheck_t::Allowed,
         Path("transfer2/near.txt")},
        {Path("transfer2/out.lnk"), MessageFileCheck_t::Refused, ""},
        {Path("transfer2/../outside/secret.txt"), MessageFileCheck_t::Refused, ""},
        {Path("transfer/a.txt"), MessageFileCheck_t::Refused, ""},
        {rpctest::AppData().str("appdata.txt"), MessageFileCheck_t::Refused, ""},
        {"/etc/hostname", MessageFileCheck_t::Refused, ""},
        {Path("transfer2"), MessageFileCheck_t::Refused, ""},
        {Path("transfer2/absent.txt"), MessageFileCheck_t::Missing, ""},
    };
    for (const auto& c : cases) {
        std::string resolved = "stale";
        EXPECT_EQ(CheckMessageFile(c.name, roots, resolved), c.check) << c.name;
        EXPECT_EQ(resolved, c.resolved) << c.name;
    }
    std::string resolved;
    EXPECT_EQ(CheckMessageFile(Path("transfer2/near.txt"), {}, resolved),
              MessageFileCheck_t::Refused);
}

TEST_F(MessageFiles, RootsAreResolvedOnceEach) {
    ASSERT_EQ(::symlink(Path("transfer").c_str(), Path("alias").c_str()), 0);
    AddMessageFileRoot(Path("alias"));
    AddMessageFileRoot(Path("transfer"));
    EXPECT_EQ(detail::GetMessageFileRootsForTests(), (std::vector<std::string>{Path("transfer")}));
}

}  // namespace
