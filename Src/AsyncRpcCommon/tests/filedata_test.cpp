// File data objects, their temporary names and the holders of their files.
#include "AsyncRpcCommon/data/FileData.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "fork_harness.h"
#include "rpc_test_support.h"

namespace {

using namespace ywAsyncRpcCommon;
namespace fs = boost::filesystem;
using rpctest::Bytes;
using rpctest::Failure;
using rpctest::Text;
using zvtest::ReadFile;
using zvtest::WriteFile;

constexpr DWORD kWriteNamed = CFileData::CreateNew | CFileData::DeleteOnClose | CFileData::KeepName;
constexpr DWORD kTemporary = CFileData::CreateNew | CFileData::DeleteOnClose;
constexpr DWORD kReadAndDelete = CFileData::OpenExisting | CFileData::DeleteOnClose;
constexpr DWORD kReadAndLeave = CFileData::OpenExisting;

const std::string kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}";

class FileData : public rpctest::RpcTest {
protected:
    std::string Path(const std::string& name) const { return m_folder.str(name); }
    zvtest::TempFolder m_folder{"filedata_test"};
};

TEST_F(FileData, WritesAppendAtTheLengthAndNeverPastIt) {
    CFileData data(Path("out.bin"), kWriteNamed, 0, 1);
    EXPECT_EQ(data.Write(0, Bytes("abc")), 3u);
    EXPECT_EQ(data.Write(1, Bytes("XY")), 3u);  // overwrites inside
    EXPECT_EQ(data.Write(3, Bytes("de")), 5u);  // at the length: appends
    EXPECT_EQ(data.Length(), 5u);

    const w32_exception e = Failure([&] { data.Write(6, Bytes("!")); });
    EXPECT_EQ(e.GetErrorCode(), 22u);
    EXPECT_STREQ(e.what(),
                 "writing past the end of the data is not allowed, data size [5], position [6].");
    EXPECT_TRUE(zvtest::AnyLogContains(e.what()));
    EXPECT_EQ(data.GetPosition(), 5u);
    data.Flush();
    EXPECT_EQ(ReadFile(Path("out.bin")), "aXYde");
}

TEST_F(FileData, ReadsStopAtTheEnd) {
    WriteFile(Path("in.bin"), "abcde");
    CFileData data(Path("in.bin"), kReadAndLeave, 0, 1);
    byte_vector_t out = Bytes("stale content");
    EXPECT_EQ(data.Read(2, 10, out), 5u);
    EXPECT_EQ(Text(out), "cde");
    EXPECT_EQ(data.Read(5, 3, out), 5u);
    EXPECT_TRUE(out.empty());
    // Counts far beyond the end read the rest, as a memory object does.
    for (const std::size_t huge : {std::size_t(1) << 40, SIZE_MAX}) {
        EXPECT_EQ(data.Read(2, huge, out), 5u);
        EXPECT_EQ(Text(out), "cde");
    }
    EXPECT_EQ(data.Read(0, 2, out), 2u);
    EXPECT_EQ(data.Read(2, out), 4u);  // at the current position
    EXPECT_EQ(Text(out), "cd");

    const w32_exception e = Failure([&] { data.Read(6, 1, out); });
    EXPECT_EQ(e.GetErrorCode(), 22u);
    EXPECT_STREQ(e.what(),
                 "reading past the end of the data is not allowed, data size [5], position [6].");
    EXPECT_EQ(data.GetPosition(), 4u);
}

TEST_F(FileData, AfterAFailedWriteTheSizeIsAFailureNotAHugeNumber) {
    // A full disk: the file may not grow past 5000 bytes.
    const auto outcome = fork_harness::RunInChild([]() -> std::string {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{5000, 5000};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit";
        CFileData data("", kTemporary, 0, 1);
        const byte_vector_t chunk(1000, 'x');
        DWORD code = 0;
        for (int i = 0; i < 20 && code == 0; ++i) {
            try {
                data.Write(chunk);
            } catch (const w32_exception& e) {
                code = e.GetErrorCode();
            }
        }
        if (code != 5) return "write: code " + std::to_string(code);
        try {
            return "length " + std::to_string(data.Length());
        } catch (const w32_exception& e) {
            return e.GetErrorCode() == 5 ? "" : "length: code " + std::to_string(e.GetErrorCode());
        }
    });
    EXPECT_EQ(outcome.report, "");
}

TEST_F(FileData, CreatingOverAnExistingFileFailsWith17AndKeepsIt) {
    WriteFile(Path("taken.bin"), "keep me");
    const w32_exception e = Failure([&] { CFileData data(Path("taken.bin"), kWriteNamed, 0, 1); });
    EXPECT_EQ(e.GetErrorCode(), 17u);
    EXPECT_EQ(std::string(e.what()), "failed [0x11] : CFileData::Open() - Create, Name [" +
                                         Path("taken.bin") + "], Filename [" + Path("taken.bin") +
                                         "]");
    EXPECT_EQ(ReadFile(Path("taken.bin")), "keep me");

    const w32_exception missing =
        Failure([&] { CFileData data(Path("absent.bin"), kReadAndDelete, 0, 1); });
    EXPECT_EQ(missing.GetErrorCode(), 77u);
}

TEST_F(FileData, TemporaryPathsTable) {
    const std::string temp = rpctest::TempDir();
    struct Case {
        std::string name;
        DWORD mode;
        std::string pattern;
    } cases[] = {
        {"", 0, temp + "/" + kUuid},
        {"/a/b/report.txt", 0, temp + "/report\\." + kUuid},
        {"report", 0, temp + "/report\\." + kUuid},
        {"/a/b/report.txt", CFileData::KeepExtension, temp + "/report\\.txt\\." + kUuid},
        {"/a/b/report.txt", CFileData::TempBesideName, std::string("/a/b/report\\.") + kUuid},
        {"/a/b/", 0, temp + "/" + kUuid},
    };
    for (const auto& c : cases) {
        const std::string path = MakeTempFilePath(c.name, c.mode);
        EXPECT_TRUE(std::regex_match(path, std::regex(c.pattern))) << c.name << " -> " << path;
    }
    EXPECT_NE(MakeTempFilePath("", 0), MakeTempFilePath("", 0));

    // A new temporary object keeps the caller's data name.
    CFileData unnamed("", kTemporary, 0, 1);
    EXPECT_TRUE(std::regex_match(unnamed.GetHolderFileName(), std::regex(temp + "/" + kUuid)));
    CFileData named("Payload.xml", kTemporary, 0, 1);
    EXPECT_EQ(named.GetName(), "Payload.xml");
    EXPECT_TRUE(
        std::regex_match(named.GetHolderFileName(), std::regex(temp + "/Payload\\." + kUuid)));
}

TEST_F(FileData, TemporaryNamesFromAnyDataNameCanBeCreatedAndStayUnique) {
    const std::string temp = rpctest::TempDir();
    std::string wide;  // 120 two-byte characters: 240 bytes
    for (int i = 0; i < 120; ++i) wide += "\xC3\xBC";
    struct Case {
        std::string name;
        std::string leafPattern;  // before the dot and the UUID
    } cases[] = {
        {std::string("x\0one", 5), "x"},  // the UUID must not be cut off
        {std::string("x\0two", 5), "x"},
        {std::string(250, 'n') + ".txt", std::string(218, 'n')},
        {wide + ".txt", std::string(wide, 0, 218)},  // cut between characters
    };
    std::vector<std::unique_ptr<CFileData>> files;
    for (const auto& c : cases) {
        std::unique_ptr<CFileData> file;
        ASSERT_NO_THROW(file = std::make_unique<CFileData>(c.name, kTemporary, 0, 1));
        const std::string path = file->GetHolderFileName();
        EXPECT_TRUE(std::regex_match(path, std::regex(temp + "/" + c.leafPattern + "\\." + kUuid)))
            << path;
        EXPECT_TRUE(fs::exists(path)) << path;
        files.push_back(std::move(file));
    }
}

TEST_F(FileData, AHolderDeletesItsFileOnceAndNotWhenToldToKeepIt) {
    WriteFile(Path("a"), "1");
    auto holder = std::make_shared<FileHolder_t>(Path("a"), true);
    holder->Close();
    EXPECT_FALSE(fs::exists(Path("a")));
    WriteFile(Path("a"), "again");
    holder->Close();
    holder.reset();
    EXPECT_TRUE(fs::exists(Path("a")));  // the first Close cleared the flag

    WriteFile(Path("b"), "2");
    holder = std::make_shared<FileHolder_t>(Path("b"), true);
    EXPECT_TRUE(holder->SetDeleteOnClose(false));
    holder.reset();
    EXPECT_TRUE(fs::exists(Path("b")));

    FileHolder_t nothing("", true);
    nothing.Close();  // names no file: nothing to do
}

TEST_F(FileData, AFileOpenedToBeLeftIsNeverDeletedByHandingItOut) {
    WriteFile(Path("leave.txt"), "content");
    IFileHolder_ptr_t holder;
    {
        CFileData data(Path("leave.txt"), kReadAndLeave, 0, 1);
        holder = data.GetAsFile(nullptr);
        EXPECT_EQ(holder->GetFileName(), Path("leave.txt"));
        EXPECT_FALSE(holder->IsDeleteOnClose());
        EXPECT_EQ(data.GetAsFile(Path("leave.txt")), holder);  // its own name
    }
    holder.reset();
    EXPECT_EQ(ReadFile(Path("leave.txt")), "content");
}

TEST_F(FileData, AnotherPathToItsOwnFileGivesItsOwnHolder) {
    WriteFile(Path("leave.txt"), "content");
    ASSERT_EQ(::symlink(Path("leave.txt").c_str(), Path("soft.lnk").c_str()), 0);
    ASSERT_EQ(::link(Path("leave.txt").c_str(), Path("hard.lnk").c_str()), 0);
    {
        CFileData data(Path("leave.txt"), kReadAndLeave, 0, 1);
        const IFileHolder_ptr_t own = data.GetAsFile(nullptr);
        for (const std::string& name :
             {m_folder.str() + "/./leave.txt", Path("soft.lnk"), Path("hard.lnk")}) {
            IFileHolder_ptr_t holder;
            EXPECT_NO_THROW(holder = data.GetAsFile(name)) << name;
            EXPECT_EQ(holder, own) << name;
            EXPECT_EQ(ReadFile(Path("leave.txt")), "content") << name;
        }
    }
    EXPECT_EQ(ReadFile(Path("leave.txt")), "content");
}

TEST_F(FileData, AFileOpenedToBeDeletedGoesWithTheLastHolder) {
    WriteFile(Path("delete.txt"), "content");
    IFileHolder_ptr_t holder;
    {
        CFileData data(Path("delete.txt"), kReadAndDelete, 0, 1);
        holder = data.GetAsFile(nullptr);
        EXPECT_TRUE(holder->IsDeleteOnClose());
        data.Close();
        EXPECT_TRUE(data.IsClosed());
    }
    EXPECT_TRUE(fs::exists(Path("delete.txt")));  // still held
    holder.reset();
    EXPECT_FALSE(fs::exists(Path("delete.txt")));
}

TEST_F(FileData, ANameInOtherLetterCaseIsAnotherFileAndGetsACopy) {
    CFileData data(Path("Data.bin"), kWriteNamed, 0, 1);
    data.Write(0, Bytes("payload"));  // not flushed: handing out flushes
    const IFileHolder_ptr_t own = data.GetAsFile(Path("Data.bin"));
    EXPECT_EQ(own->GetFileName(), Path("Data.bin"));

    IFileHolder_ptr_t copy = data.GetAsFile(Path("data.bin"));
    EXPECT_NE(copy, own);
    EXPECT_EQ(copy->GetFileName(), Path("data.bin"));
    EXPECT_TRUE(copy->IsDeleteOnClose());
    EXPECT_EQ(ReadFile(Path("data.bin")), "payload");
    copy.reset();
    EXPECT_FALSE(fs::exists(Path("data.bin")));
    EXPECT_TRUE(fs::exists(Path("Data.bin")));
}

TEST_F(FileData, CloseReleasesTheFile) {
    auto data = std::make_unique<CFileData>("", kTemporary, 0, 1);
    data->Write(0, Bytes("abc"));
    const std::string path = data->GetHolderFileName();
    ASSERT_TRUE(fs::exists(path));
    data->Close();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(data->IsClosed());
    EXPECT_EQ(data->Length(), 0u);
    EXPECT_EQ(data->GetHolderFileName(), "");
    EXPECT_EQ(data->GetPosition(), 0u);
    byte_vector_t out;
    EXPECT_EQ(Failure([&] { data->Read(0, 1, out); }).GetErrorCode(), 9u);
    EXPECT_EQ(Failure([&] { data->Write(0, Bytes("x")); }).GetErrorCode(), 9u);
}

TEST_F(FileData, ValidationTexts) {
    EXPECT_NO_THROW(CFileData::ValidateImpl(0, "ignored"));
    EXPECT_STREQ(Failure([] { CFileData::ValidateImpl(5, ""); }).what(), "failed [0x5]");
    EXPECT_STREQ(Failure([] { CFileData::ValidateImpl(0xAB, "ctx"); }).what(),
                 "failed [0xab] : ctx");
}

}  // namespace
