// The address both ends of a pair bind and connect: the socket file always
// lives in its folder, however deep the folder, and a name that fits no
// address stays an error naming the path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <string>

#include "Agent.Interprocess.Comm/IpcSocketAddress.h"
#include "core/errors/exceptions.h"
#include "ipc_test_support.h"

namespace {

using zvIPC::IpcSocketAddress;

// A folder of the given length below the test's application-data folder.
std::string FolderOfLength(const std::string& base, std::size_t length) {
    std::string folder = base;
    while (folder.size() + 8 < length) folder += "/nested";
    folder += "/" + std::string(length - folder.size() - 1, 'f');
    return folder;
}

class SocketAddressTest : public zvtest::FreshLogCaptureTest {
protected:
    void TearDown() override {
        zvIPC::SetDescriptorFolder("/proc/self/fd");
        boost::system::error_code ec;
        boost::filesystem::remove_all(m_base, ec);
        zvtest::FreshLogCaptureTest::TearDown();
    }

    const std::string m_base = ipctest::g_appData.Path() + "/address";
    const std::string m_short = m_base + "/s";
    const std::string m_deep = FolderOfLength(m_base, 200);
};

TEST_F(SocketAddressTest, SocketFileLivesInItsFolderWhateverTheFolderDepth) {
    const std::string kNoDescriptors = "/nonexistent/fd";
    struct Case {
        std::string folder;
        std::string descriptors;
    };
    // Without descriptors reachable by path (no /proc), a short path is
    // still used as it is.
    const Case cases[] = {
        {m_short, "/proc/self/fd"},
        {m_deep, "/proc/self/fd"},
        {m_short, kNoDescriptors},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder + " via " + c.descriptors);
        zvIPC::SetDescriptorFolder(c.descriptors);
        boost::filesystem::create_directories(c.folder);
        const std::string path = c.folder + "/Zorvik.ipc.ep";
        ywCore::UniqueFd folder(::open(c.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ywCore::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        {
            // The server end's form: the folder descriptor it checked.
            const IpcSocketAddress address(c.folder, "Zorvik.ipc.ep", folder.get());
            EXPECT_EQ(path, address.Path());
            EXPECT_LT(address.Text().size(), sizeof(sockaddr_un::sun_path));
            ASSERT_EQ(0, ::bind(listener.get(), address.Get(), address.Size())) << address.Text();
            ASSERT_EQ(0, ::listen(listener.get(), 1));
        }
        struct stat st {};
        ASSERT_EQ(0, ::lstat(path.c_str(), &st));
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        {
            // The client end's form: a descriptor of its own.
            const IpcSocketAddress address(c.folder, "Zorvik.ipc.ep");
            ywCore::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            EXPECT_EQ(0, ::connect(client.get(), address.Get(), address.Size())) << address.Text();
        }
        ywCore::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        EXPECT_TRUE(accepted);
        EXPECT_EQ(0, ::unlink(path.c_str()));
    }
}

TEST_F(SocketAddressTest, NamesNoAddressCanHoldAreErrorsNamingThePath) {
    boost::filesystem::create_directories(m_deep);
    struct Case {
        std::string name;
        std::string descriptors;
    };
    const Case cases[] = {
        // Too long even when reached through the folder.
        {"Zorvik.ipc." + std::string(100, 'n'), "/proc/self/fd"},
        // The short form cannot be used without /proc.
        {"Zorvik.ipc.ep", "/nonexistent/fd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " via " + c.descriptors);
        zvIPC::SetDescriptorFolder(c.descriptors);
        for (int end = 0; end < 2; ++end) {
            ywCore::UniqueFd folder(::open(m_deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            try {
                IpcSocketAddress address(m_deep, c.name, end == 0 ? folder.get() : -1);
                ADD_FAILURE() << "taken: " << address.Text();
            } catch (const w32_exception& e) {
                EXPECT_EQ(27u, e.GetErrorCode());
                EXPECT_EQ(
                    "socket path [" + m_deep + "/" + c.name + "] exceeds the limit of [107] bytes",
                    std::string(e.what()));
            }
        }
    }
    // A deep folder that is not there: the client end finds no server end.
    const std::string missing = m_deep + "/missing";
    try {
        IpcSocketAddress address(missing, "Zorvik.ipc.ep");
        ADD_FAILURE() << "taken: " << address.Text();
    } catch (const w32_exception& e) {
        EXPECT_EQ(static_cast<unsigned long>(ENOENT), e.GetErrorCode());
        EXPECT_NE(std::string::npos, std::string(e.what()).find("[" + missing + "]")) << e.what();
    }
}

}  // namespace
