// Attached package files stored in the staging folder, and the transfer and
// installation requests that carry them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>

#include "handler_test_support.h"
#include "temp_folder.h"

namespace discoverytest {
namespace {

namespace fs = boost::filesystem;

constexpr const char* kTransferId = "0c0ffee0-5555-4000-8000-0000000000f1";

class TransferTest : public HandlerTest {
protected:
    void SetStaging(const std::string& staging) {
        std::lock_guard<std::recursive_mutex> guard(handler->directoryLock);
        handler->stagingDirectory = staging;
    }
    // A file with the text as its content, in the folder (made as needed).
    static std::string MakeFile(const fs::path& folder, const std::string& name,
                                const std::string& text) {
        fs::create_directories(folder);
        const std::string path = (folder / name).string();
        zvtest::WriteFile(path, text);
        return path;
    }
    static MessagePtr WithFiles(const std::string& type, const std::vector<std::string>& paths) {
        auto message = Incoming(type, kTransferId, "{}");
        for (const auto& path : paths) message->GetFiles().emplace_back(path);
        return message;
    }

    zvtest::TempFolder folder{"discovery-transfer"};
};

TEST_F(TransferTest, FilesAreMovedIntoTheStagingFolderReplacingOlderOnes) {
    const std::string staging = folder.str("new/stage/");
    SetStaging(staging);
    const std::string a = MakeFile(folder.path() / "in1", "a.zip", "first a");
    const std::string b = MakeFile(folder.path() / "in1", "b.zip", "b");
    const std::string a2 = MakeFile(folder.path() / "in2", "a.zip", "second a");
    EXPECT_TRUE(handler->ProcessFilesInMessage(WithFiles("TransmitPlugin", {a, b, a2})));
    EXPECT_EQ("second a", zvtest::ReadFile(staging + "a.zip"));
    EXPECT_EQ("b", zvtest::ReadFile(staging + "b.zip"));
    EXPECT_FALSE(fs::exists(a) || fs::exists(b) || fs::exists(a2));
    EXPECT_TRUE(zvtest::AnyLogContains("moved file [" + b + "] to [" + staging + "b.zip]"));
}

TEST_F(TransferTest, FilesOnAnotherFileSystemAreCopied) {
    std::string pattern = "/dev/shm/discovery-transfer-XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) GTEST_SKIP() << "no /dev/shm";
    const fs::path other(pattern);
    struct stat here {
    }, there{};
    ::stat(folder.str().c_str(), &here);
    ::stat(pattern.c_str(), &there);
    if (here.st_dev == there.st_dev) {
        fs::remove_all(other);
        GTEST_SKIP() << "/dev/shm is on the same file system";
    }
    const std::string staging = folder.str("stage");
    SetStaging(staging);
    const std::string source = MakeFile(other, "c.zip", "c");
    EXPECT_TRUE(handler->ProcessFilesInMessage(WithFiles("TransmitPlugin", {source})));
    EXPECT_EQ("c", zvtest::ReadFile(staging + "/c.zip"));
    EXPECT_TRUE(fs::exists(source));
    EXPECT_TRUE(zvtest::AnyLogContains("copied file [" + source + "] to [" + staging + "/c.zip]"));
    fs::remove_all(other);
}

TEST_F(TransferTest, AFileThatCannotBeStoredFailsTheMessageAndTheOthersAreStored) {
    const std::string staging = folder.str("stage");
    SetStaging(staging);
    struct Row {
        const char* what;
        std::string source;
        std::string logged;       // the source as the warning names it
        std::string destination;  // the destination as the warning names it
        const char* error;        // the warning's error text
    };
    const std::string control = MakeFile(folder.path() / "in", "bad\x01name.zip", "x");
    const Row rows[] = {
        {"missing file", folder.str("in/missing.zip"), folder.str("in/missing.zip"),
         staging + "/missing.zip", "No such file or directory"},
        {"dot-dot name", folder.str("in/.."), folder.str("in/.."), staging + "/..",
         "Invalid argument"},
        // The log shows the control character as "?".
        {"control character", control, folder.str("in/bad?name.zip"), staging + "/bad?name.zip",
         "Invalid argument"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        zvtest::ClearLog();
        const std::string good = MakeFile(folder.path() / "in", "good.zip", row.what);
        EXPECT_FALSE(
            handler->ProcessFilesInMessage(WithFiles("TransmitPlugin", {row.source, good})));
        EXPECT_EQ(row.what, zvtest::ReadFile(staging + "/good.zip"));
        EXPECT_EQ(1u, zvtest::LinesContaining("failed to copy file [" + row.logged + "] to [" +
                                              row.destination + "], error [")
                          .size());
        EXPECT_TRUE(zvtest::AnyLogContains(std::string("] : ") + row.error));
    }
    EXPECT_FALSE(fs::exists(staging + "/bad\x01name.zip"));
    EXPECT_EQ(1, std::distance(fs::directory_iterator(staging), fs::directory_iterator()));
}

TEST_F(TransferTest, AStagingFolderThatCannotBeMadeStoresNothing) {
    const std::string blocker = MakeFile(folder.path(), "plain-file", "x");
    const std::pair<std::string, const char*> rows[] = {
        {"", "Invalid argument"},
        {blocker + "/stage", "File exists"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        SetStaging(row.first);
        const std::string source = MakeFile(folder.path() / "in", "d.zip", "d");
        EXPECT_FALSE(handler->ProcessFilesInMessage(WithFiles("TransmitPlugin", {source})));
        EXPECT_TRUE(fs::exists(source));
        const auto lines = zvtest::LinesContaining("Failed to create files directory [" +
                                                   row.first + "], error [");
        ASSERT_EQ(1u, lines.size());
        EXPECT_NE(std::string::npos, lines[0].text.find(row.second)) << lines[0].text;
        zvtest::ClearLog();
    }
}

TEST_F(TransferTest, TransmitPluginAnswersWhetherTheFilesWereStored) {
    const std::string staging = folder.str("stage");
    SetStaging(staging);
    EXPECT_TRUE(handler->ProcessMessage(WithFiles("TransmitPlugin", {})));
    EXPECT_FALSE(fs::exists(staging));
    const std::string good = MakeFile(folder.path() / "in", "e.zip", "e");
    EXPECT_TRUE(handler->ProcessMessage(WithFiles("TransmitPlugin", {good})));
    EXPECT_TRUE(handler->ProcessMessage(WithFiles("TransmitPlugin", {folder.str("in/none.zip")})));
    const auto sent = handler->Sent();
    ASSERT_EQ(3u, sent.size());
    const zv::agent::DeliveryStatus statuses[] = {
        zv::agent::ValidResponse, zv::agent::ValidResponse, zv::agent::ErrorProcessingRequest};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(kTransferId, sent[i]->GetResponseTo());
        EXPECT_EQ(statuses[i], sent[i]->GetResponseStatus());
        EXPECT_EQ("", sent[i]->GetMessageData());
    }
    EXPECT_TRUE(manager.Calls().empty());
}

TEST_F(TransferTest, AnInstallationWhoseFilesCannotBeStoredIsAnsweredOnceAndNotRun) {
    const std::string staging = folder.str("stage");
    SetStaging(staging);
    for (const char* type : {"InstallPlugins", "ReinstallPlugins", "UpgradePlugin"}) {
        SCOPED_TRACE(type);
        const std::size_t before = handler->Sent().size();
        EXPECT_TRUE(handler->ProcessMessage(WithFiles(type, {folder.str("in/none.zip")})));
        const auto sent = handler->Sent();
        ASSERT_EQ(before + 1, sent.size());
        EXPECT_EQ(kTransferId, sent.back()->GetResponseTo());
        EXPECT_EQ(zv::agent::ErrorProcessingRequest, sent.back()->GetResponseStatus());
        EXPECT_EQ(std::string(R"({"ErrorContext":"generalFailure","Result":"Failed to store the )"
                              R"(attached files in the staging directory [)") +
                      staging + R"(].","transactionId":")" + kTransferId + "\"}",
                  sent.back()->GetMessageData());
    }
    EXPECT_TRUE(manager.Calls().empty());

    // Stored files are in place when the manager runs.
    bool staged = false;
    manager.script = [&](const std::string&, MessageTransaction&) {
        staged = fs::exists(staging + "/f.zip");
        return IAgentPluginManager::result_t{"{}", true};
    };
    const std::string good = MakeFile(folder.path() / "in", "f.zip", "f");
    EXPECT_TRUE(handler->ProcessMessage(WithFiles("InstallPlugins", {good})));
    EXPECT_EQ(std::vector<std::string>{"installplugins"}, manager.Calls());
    EXPECT_TRUE(staged);
}

}  // namespace
}  // namespace discoverytest
