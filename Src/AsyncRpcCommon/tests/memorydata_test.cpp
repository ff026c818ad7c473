// Memory data objects and the default data creator.
#include "AsyncRpcCommon/data/MemoryData.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <string>

#include "AsyncRpcCommon/data/DataCreator.h"
#include "AsyncRpcCommon/data/FileData.h"
#include "rpc_test_support.h"

namespace {

using namespace ywAsyncRpcCommon;
namespace fs = boost::filesystem;
using rpctest::Bytes;
using rpctest::Failure;
using rpctest::Text;

class MemoryData : public rpctest::RpcTest {};

TEST_F(MemoryData, WritesWithinAndAtTheEnd) {
    struct Step {
        const char* before;
        IDataExchange::position_t pos;
        const char* bytes;
        IDataExchange::position_t result;
        const char* after;
    } steps[] = {
        {"", 0, "abc", 3, "abc"},         {"abc", 3, "de", 5, "abcde"},
        {"abcde", 1, "WXYZ", 5, "aWXYZ"}, {"abcde", 1, "UVWXYZ", 7, "aUVWXYZ"},
        {"abc", 3, "", 3, "abc"},
    };
    for (const auto& s : steps) {
        CMemoryData data;
        data.GetBuffer() = Bytes(s.before);
        EXPECT_EQ(data.Write(s.pos, Bytes(s.bytes)), s.result) << s.before << "+" << s.bytes;
        EXPECT_EQ(Text(data.GetBuffer()), s.after);
        EXPECT_EQ(data.GetPosition(), s.result);
    }

    CMemoryData data;
    data.Write(0, Bytes("abc"));
    const w32_exception e = Failure([&] { data.Write(5, Bytes("de")); });
    EXPECT_EQ(e.GetErrorCode(), 22u);
    EXPECT_STREQ(e.what(),
                 "writing past the end of the data is not allowed, data size [3], position [5].");
    EXPECT_EQ(Text(data.GetBuffer()), "abc");
}

TEST_F(MemoryData, ReadsGiveWhatIsThere) {
    CMemoryData data;
    data.GetBuffer() = Bytes("abcde");
    byte_vector_t out = Bytes("stale");
    EXPECT_EQ(data.Read(2, 10, out), 5u);
    EXPECT_EQ(Text(out), "cde");
    EXPECT_EQ(data.Read(5, 10, out), 5u);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(data.Read(1, static_cast<std::size_t>(-1), out), 5u);  // no overflow
    EXPECT_EQ(Text(out), "bcde");
    const w32_exception e = Failure([&] { data.Read(6, 1, out); });
    EXPECT_EQ(e.GetErrorCode(), 22u);
    EXPECT_STREQ(e.what(),
                 "reading past the end of the data is not allowed, data size [5], position [6].");
}

TEST_F(MemoryData, TheCurrentPositionFormsAndClose) {
    CMemoryData data;
    data.Write(Bytes("abc"));
    data.Write(Bytes("def"));
    EXPECT_EQ(data.GetPosition(), 6u);
    EXPECT_EQ(data.Length(), 6u);
    EXPECT_EQ(data.SetPosition(0), 6u);
    byte_vector_t out;
    EXPECT_EQ(data.Read(4, out), 4u);
    EXPECT_EQ(Text(out), "abcd");

    data.Close();
    EXPECT_EQ(data.Length(), 0u);
    EXPECT_EQ(data.GetPosition(), 0u);
    EXPECT_FALSE(data.IsClosed());
    EXPECT_TRUE(data.IsDeleteOnClose());
    EXPECT_TRUE(data.SetDeleteOnClose(false));
}

TEST_F(MemoryData, AsAFileItIsANewFileThatGoesWithItsHolder) {
    CMemoryData data;
    data.Write(0, Bytes("memory bytes"));
    data.SetPosition(3);
    zvtest::TempFolder folder("memorydata_test");

    IFileHolder_ptr_t named = data.GetAsFile(folder.str("named.bin"));
    EXPECT_EQ(named->GetFileName(), folder.str("named.bin"));
    EXPECT_EQ(zvtest::ReadFile(folder.str("named.bin")), "memory bytes");
    IFileHolder_ptr_t temporary = data.GetAsFile(nullptr);
    EXPECT_EQ(fs::path(temporary->GetFileName()).parent_path().string(), rpctest::TempDir());
    EXPECT_EQ(zvtest::ReadFile(temporary->GetFileName()), "memory bytes");
    EXPECT_EQ(data.GetPosition(), 3u);

    named.reset();
    temporary.reset();
    EXPECT_FALSE(fs::exists(folder.str("named.bin")));
    EXPECT_EQ(rpctest::EntriesIn(rpctest::TempDir()), 0u);
}

TEST_F(MemoryData, TheDefaultCreatorPicksMemoryOrATemporaryFile) {
    DefaultDataCreator creator;
    const CPropertyMap properties{{"p", "v"}};
    EXPECT_TRUE(creator.Create(true, "named", properties)->IsInMemory());
    const auto unnamed = creator.Create(false, "", properties);
    EXPECT_TRUE(unnamed->IsInMemory());
    EXPECT_EQ(unnamed->GetProperties().GetValue("p"), "v");

    auto file = creator.Create(false, "payload.dat", properties);
    ASSERT_FALSE(file->IsInMemory());
    EXPECT_EQ(file->GetName(), "payload.dat");
    EXPECT_EQ(file->GetProperties().GetValue("p"), "v");
    const std::string path = dynamic_cast<CFileData&>(*file).GetHolderFileName();
    EXPECT_TRUE(fs::exists(path));
    file.reset();
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace
