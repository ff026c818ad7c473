// A work-based handler's helpers for the collected results: the task's main
// file, attachments stored in a folder, and the set of sent sessions that a
// subclass can wait on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <thread>

#include "AsyncRpcCommon/data/DataCreator.h"
#include "AsyncRpcCommon/data/MemoryData.h"
#include "temp_folder.h"
#include "workhandler_test_support.h"

namespace {

using namespace rpctest;
using zvtest::AnyLogContains;
using zvtest::ReadFile;
using zvtest::TempFolder;
using zvtest::WriteFile;
namespace fs = boost::filesystem;

class WorkHandlerFilesTest : public WorkPairTest {
protected:
    // A received data object held in memory with the bytes.
    static IDataExchange_ptr_t InMemory(const utf_string& name, const std::string& bytes,
                                        const CPropertyMap& properties = CPropertyMap()) {
        auto data = std::make_shared<CMemoryData>(name, properties);
        data->Write(0, reinterpret_cast<const BYTE*>(bytes.data()), bytes.size());
        return data;
    }
    // A received data object kept in a temporary file, as the queue
    // processor makes it for a large transfer.
    static IDataExchange_ptr_t InFile(const utf_string& name, const std::string& bytes) {
        DefaultDataCreator creator;
        auto data = creator.Create(false, name, CPropertyMap());
        data->Write(0, reinterpret_cast<const BYTE*>(bytes.data()), bytes.size());
        data->Flush();
        return data;
    }
    std::shared_ptr<TestWorkHandler> Handler() {
        return std::make_shared<TestWorkHandler>(&server, kClientId, "files");
    }
    static std::vector<std::string> NamesOf(const SessionResults_t& results) {
        std::vector<std::string> names;
        for (const auto& result : results) names.push_back(result.GetEntry()->GetData()->GetName());
        return names;
    }
    // The w32_exception SaveAttachmentFiles throws.
    w32_exception SaveFailure(const std::shared_ptr<TestWorkHandler>& handler,
                              SessionResults_t& results, WorkBaseTaskHandler::file_list files,
                              const fs::path& folder) {
        return Failure([&] { handler->SaveAttachmentFiles(results, files, folder); });
    }

    TempFolder folder{"workhandler"};
};

TEST_F(WorkHandlerFilesTest, TaskXmlFileIsFoundInAnyCaseAndStaysInTheList) {
    SessionResults_t results{Received(InMemory("Other.xml", "x")),
                             Received(InMemory("Task.XML", "<task/>"))};
    const IFileHolder_ptr_t file = WorkBaseTaskHandler::GetTaskXmlFile(results, "task.xml");
    ASSERT_TRUE(file);
    EXPECT_EQ(ReadFile(file->GetFileName()), "<task/>");
    EXPECT_EQ(results.size(), 2u);
    EXPECT_TRUE(AnyLogContains("found Task XML data file [Task.XML]"));
    // The holder owns a file of its own and takes it along.
    const std::string path = file->GetFileName();
    file->Close();
    EXPECT_FALSE(fs::exists(path));

    // A packed task file comes out unpacked.
    const auto packed = std::make_shared<CMemoryData>("packed.xml");
    ASSERT_TRUE(WriteDataText(packed, "<packed/>", true));
    SessionResults_t packedResults{Received(packed)};
    EXPECT_EQ(
        ReadFile(WorkBaseTaskHandler::GetTaskXmlFile(packedResults, "PACKED.xml")->GetFileName()),
        "<packed/>");
}

TEST_F(WorkHandlerFilesTest, TaskXmlFileMissingFailedOrEmptyIsRefused) {
    struct Case {
        const char* label;
        SessionResults_t results;
        DWORD code;
        const char* text;
    } const cases[] = {
        {"no such name",
         {Received(InMemory("other.xml", "x"))},
         2,
         "Task XML File was not found, cannot continue with task execution"},
        {"only a failed transfer",
         {Received(InMemory("task.xml", "<task/>"), 5)},
         2,
         "Task XML File was not found, cannot continue with task execution"},
        {"empty data", {Received(InMemory("task.xml", ""))}, 22, "empty data file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        zvtest::ClearLog();
        SessionResults_t results = c.results;
        const w32_exception e =
            Failure([&] { WorkBaseTaskHandler::GetTaskXmlFile(results, "task.xml"); });
        EXPECT_EQ(e.GetErrorCode(), c.code);
        EXPECT_EQ(std::string(e.what()), c.text);
        EXPECT_EQ(results.size(), 1u);
        const auto errors = zvtest::LinesContaining("empty data file");
        EXPECT_EQ(errors.size(), c.code == 22 ? 1u : 0u);
        if (!errors.empty()) {
            EXPECT_EQ(errors[0].level, ywCore::logger::error);
        }
    }
}

TEST_F(WorkHandlerFilesTest, AttachmentIsStoredOnceUnderItsOwnNameAndLeavesTheList) {
    const auto handler = Handler();
    SessionResults_t results{Received(InMemory("task.xml", "<task/>")),
                             Received(InMemory("Report.TXT", "report")),
                             Received(InFile("big.bin", "big bytes"))};
    WorkBaseTaskHandler::file_list files{"report.txt", "REPORT.TXT", "missing.txt", "BIG.bin"};
    handler->SaveAttachmentFiles(results, files, folder.path());
    EXPECT_EQ(NamesOf(results), std::vector<std::string>{"task.xml"});
    EXPECT_EQ(EntriesIn(folder.str()), 2u);
    EXPECT_EQ(ReadFile(folder.str("Report.TXT")), "report");
    EXPECT_EQ(ReadFile(folder.str("big.bin")), "big bytes");
    EXPECT_TRUE(
        AnyLogContains("TaskID [files] - processing attachment file [Report.TXT] : found "
                       "in attachment files list."));
    EXPECT_EQ(zvtest::LinesContaining("processing attachment file").size(), 2u);
}

TEST_F(WorkHandlerFilesTest, AFailedWriteThrowsAndKeepsTheResult) {
    // The folder is gone: the copy and the new file both fail to open.
    const std::string gone = folder.str("gone");
    for (const bool inMemory : {true, false}) {
        SCOPED_TRACE(inMemory);
        const auto handler = Handler();
        SessionResults_t results{inMemory ? Received(InMemory("a.txt", "a"))
                                          : Received(InFile("a.txt", "a"))};
        WorkBaseTaskHandler::file_list files{"a.txt"};
        EXPECT_THROW(handler->SaveAttachmentFiles(results, files, gone), w32_exception);
        EXPECT_EQ(NamesOf(results), std::vector<std::string>{"a.txt"});
        EXPECT_FALSE(boost::filesystem::exists(gone));
    }
}

TEST_F(WorkHandlerFilesTest, ExistingFileIsReplacedFromAFileButNeverFromMemory) {
    const auto handler = Handler();
    WriteFile(folder.str("a.txt"), "old a");
    WriteFile(folder.str("b.txt"), "old b");
    SessionResults_t results{Received(InFile("a.txt", "new a")),
                             Received(InMemory("b.txt", "new b")),
                             Received(InMemory("c.txt", "new c"))};
    const w32_exception e =
        SaveFailure(handler, results, {"a.txt", "b.txt", "c.txt"}, folder.path());
    EXPECT_EQ(e.GetErrorCode(), 17u);
    const std::string prefix = "void ywAsyncRpcCommon::WorkBaseTaskHandler::SaveAttachmentFiles(";
    const std::string what = e.what();
    EXPECT_EQ(what.rfind(prefix, 0), 0u) << what;
    EXPECT_NE(what.find(" - deviceID [" + std::string(kClientId) +
                        "], TaskID [files], Error processing task attachment file [b.txt] - "),
              std::string::npos)
        << what;
    // The file-backed one replaced its file and left the list; the failed one
    // and the ones after it stay, and the file in the way is untouched.
    EXPECT_EQ(ReadFile(folder.str("a.txt")), "new a");
    EXPECT_EQ(ReadFile(folder.str("b.txt")), "old b");
    EXPECT_FALSE(fs::exists(folder.str("c.txt")));
    EXPECT_EQ(NamesOf(results), (std::vector<std::string>{"b.txt", "c.txt"}));
    EXPECT_TRUE(AnyLogContains("File: Src/AsyncRpcCommon/WorkBaseTaskHandler, Line: 228"));
}

TEST_F(WorkHandlerFilesTest, NamesThatAreNotOnePlainEntryAreRefusedWith22) {
    const fs::path inner = folder.path() / "inner";
    fs::create_directories(inner);
    const std::string nul("a\0b", 3);
    for (const std::string& name :
         {std::string(".."), std::string("."), std::string(""), std::string("a/b"),
          std::string("../up.txt"), std::string("/tmp/abs.txt"), std::string("line\nfeed"),
          std::string("tab\there"), std::string("del\x7f"), nul}) {
        SCOPED_TRACE(::testing::PrintToString(name));
        for (const bool inFile : {false, true}) {
            const auto handler = Handler();
            SessionResults_t results{
                Received(inFile ? InFile("x", "bytes") : InMemory("x", "bytes"))};
            results.front().GetEntry()->GetData()->SetName(name);
            zvtest::ClearLog();
            const w32_exception e = SaveFailure(handler, results, {name}, inner);
            EXPECT_EQ(e.GetErrorCode(), 22u);
            EXPECT_TRUE(
                AnyLogContains("[invalid attachment file name], File: "
                               "Src/AsyncRpcCommon/WorkBaseTaskHandler, Line: 228"));
            EXPECT_EQ(results.size(), 1u);
        }
    }
    // Nothing was written, inside the folder or next to it.
    EXPECT_EQ(EntriesIn(inner.string()), 0u);
    EXPECT_EQ(EntriesIn(folder.str()), 1u);
}

TEST_F(WorkHandlerFilesTest, ALinkUnderTheNameCannotCarryTheWriteOutOfTheFolder) {
    const fs::path inner = folder.path() / "inner";
    fs::create_directories(inner);
    WriteFile(folder.str("outside.txt"), "keep");
    fs::create_symlink(folder.path() / "outside.txt", inner / "link.txt");
    const auto handler = Handler();
    SessionResults_t results{Received(InFile("link.txt", "planted"))};
    EXPECT_EQ(SaveFailure(handler, results, {"link.txt"}, inner).GetErrorCode(), 22u);
    EXPECT_EQ(ReadFile(folder.str("outside.txt")), "keep");

    // A link to a file of the folder itself is still inside.
    WriteFile((inner / "own.txt").string(), "old");
    fs::create_symlink(inner / "own.txt", inner / "alias.txt");
    SessionResults_t inside{Received(InFile("alias.txt", "new"))};
    WorkBaseTaskHandler::file_list alias{"alias.txt"};
    handler->SaveAttachmentFiles(inside, alias, inner);
    EXPECT_EQ(ReadFile((inner / "own.txt").string()), "new");
}

TEST_F(WorkHandlerFilesTest, SentSessionsAreKeptOnceInAnyCase) {
    const auto handler = Handler();
    ReceivedTask_t task(&server, kClientId, kWorkerName);
    const auto entry = std::make_shared<SessionEntry_t>(MapData({}), "Session-1");
    const auto other = std::make_shared<SessionEntry_t>(MapData({}), "SESSION-1");
    EXPECT_FALSE(
        handler->OnSent(task.GetData(), kClientId, SessionResult_t(entry, kSessionSent, 0, "")));
    // A failed send is recorded as well, and logged as an error.
    EXPECT_FALSE(handler->OnSent(task.GetData(), kClientId,
                                 SessionResult_t(other, kSessionError, 5, "broken")));
    EXPECT_TRUE(handler->SentSessions().Contains("session-1"));
    EXPECT_EQ(handler->SentSessions().Add("Session-2"), 2u);
    EXPECT_TRUE(AnyLogContains("TaskID [files], result device ID [" + std::string(kClientId) +
                               "], session [SESSION-1]"));
    const auto failed = zvtest::LinesContaining("TaskID [files], result deviceID [");
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[1].level, ywCore::logger::error);
}

TEST(SignaledNameSetTest, NamesCompareWithoutCaseAndAreKeptOnce) {
    SignaledNameSet_t names;
    EXPECT_EQ(names.Add("Alpha"), 1u);
    EXPECT_EQ(names.Add("ALPHA"), 1u);
    EXPECT_EQ(names.Add("beta"), 2u);
    EXPECT_TRUE(names.Contains("alpha"));
    names.Remove("BETA");
    EXPECT_FALSE(names.Contains("beta"));
    names.Clear();
    EXPECT_FALSE(names.Contains("alpha"));
}

TEST(SignaledNameSetTest, WaitForReturnsAtOnceForANameOrTimesOutForOneNeverAdded) {
    using Clock = std::chrono::steady_clock;
    SignaledNameSet_t names;
    names.Add("here");
    auto start = Clock::now();
    EXPECT_EQ(names.WaitFor("HERE", 5000), 0u);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));

    start = Clock::now();
    EXPECT_EQ(names.WaitFor("never", 100), WAIT_TIMEOUT);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));

    // Other names arriving do not end the wait; its own name does.
    std::thread adder([&] {
        names.Add("other-1");
        names.Add("other-2");
        names.Add("late");
    });
    EXPECT_EQ(names.WaitFor("late", INFINITE), 0u);
    adder.join();
    start = Clock::now();
    std::thread noise([&] {
        for (int i = 0; i < 5; ++i) names.Add("noise-" + std::to_string(i));
    });
    EXPECT_EQ(names.WaitFor("absent", 100), WAIT_TIMEOUT);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
    noise.join();
}

}  // namespace
