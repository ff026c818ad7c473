// Data objects as text and as files, and the bounds on what a peer's data
// may unpack to.
#include "AsyncRpcCommon/data/DataConversion.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "AsyncRpcCommon/Limits.h"
#include "AsyncRpcCommon/data/FileData.h"
#include "AsyncRpcCommon/data/MemoryData.h"
#include "AsyncRpcCommon/exchange/QueueManifest.h"
#include "AsyncRpcCommon/xml/MapXml.h"
#include "rpc_test_support.h"
#include "zip/Compression.h"

namespace {

using namespace ywAsyncRpcCommon;
namespace fs = boost::filesystem;
using rpctest::Failure;
using zvtest::ReadFile;
using zvtest::WriteFile;

std::string Packed(const std::string& text) {
    const auto bytes =
        zvZip::Compress::GZipData(reinterpret_cast<const BYTE*>(text.data()), text.size());
    return std::string(bytes.begin(), bytes.end());
}

IDataExchange_ptr_t PackedMemory(const std::string& text) {
    DefaultDataCreator creator;
    return TextToData(creator, text, true, "packed", CPropertyMap(), true);
}

class DataConversion : public rpctest::RpcTest {
protected:
    void TearDown() override {
        detail::SetDataLimitsForTests(DataLimits_t{});
        rpctest::RpcTest::TearDown();
    }
    std::string Path(const std::string& name) const { return m_folder.str(name); }
    zvtest::TempFolder m_folder{"dataconversion_test"};
};

TEST_F(DataConversion, TextIsWrittenPackedOrPlainAndReadBack) {
    DefaultDataCreator creator;
    const auto packed = TextToData(creator, "hello", true, "t", CPropertyMap(), true);
    EXPECT_EQ(packed->GetCompression(), "gz");
    const auto plain = TextToData(creator, "hello", true, "t", CPropertyMap(), false);
    EXPECT_EQ(plain->GetCompression(), "");
    EXPECT_EQ(plain->Length(), 5u);
    EXPECT_FALSE(WriteDataText(plain, "", true));

    for (const auto& data : {packed, plain}) {
        std::string text;
        EXPECT_TRUE(ReadDataText(data, text));
        EXPECT_EQ(text, "hello");
        EXPECT_EQ(data->GetPosition(), data->Length());
    }
    std::string untouched = "x";
    EXPECT_FALSE(ReadDataText(IDataExchange_ptr_t(), untouched));
    EXPECT_EQ(untouched, "x");
}

// A text that packs to many pieces is written as it is packed, in memory
// and in a file alike: the object holds the one gzip stream of the text.
TEST_F(DataConversion, ALargeTextIsPackedStraightIntoTheObject) {
    std::string text(1 << 20, '\0');
    std::uint32_t state = 2463534242u;
    for (char& c : text) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>('a' + (state >> 24) % 26);
    }
    DefaultDataCreator creator;
    for (const bool inMemory : {true, false}) {
        SCOPED_TRACE(inMemory);
        const auto data = TextToData(creator, text, inMemory, "t", CPropertyMap(), true);
        EXPECT_EQ(inMemory, data->IsInMemory());
        EXPECT_EQ("gz", data->GetCompression());
        byte_vector_t bytes;
        data->Read(0, static_cast<std::size_t>(data->Length()), bytes);
        EXPECT_EQ(Packed(text), std::string(bytes.begin(), bytes.end()));
        std::string back;
        EXPECT_TRUE(ReadDataText(data, back));
        EXPECT_EQ(text, back);
    }
}

TEST_F(DataConversion, APackedObjectBecomesAnUnpackedFile) {
    auto holder = GetDataAsFile(PackedMemory("unpacked content"), "");
    ASSERT_TRUE(holder);
    EXPECT_EQ(fs::path(holder->GetFileName()).parent_path().string(), rpctest::TempDir());
    EXPECT_EQ(ReadFile(holder->GetFileName()), "unpacked content");
    EXPECT_EQ(rpctest::EntriesIn(rpctest::TempDir()), 1u);  // the packed copy is gone
    holder.reset();
    EXPECT_EQ(rpctest::EntriesIn(rpctest::TempDir()), 0u);

    holder = GetDataAsFile(PackedMemory("to a name"), Path("named.txt"));
    EXPECT_EQ(holder->GetFileName(), Path("named.txt"));
    EXPECT_EQ(ReadFile(Path("named.txt")), "to a name");
}

TEST_F(DataConversion, AFileOpenedToBeLeftStaysWhenHandedOut) {
    WriteFile(Path("plain.txt"), "plain");
    WriteFile(Path("packed.gz"), Packed("was packed"));
    {
        auto plain = std::make_shared<CFileData>(Path("plain.txt"), CFileData::OpenExisting, 0, 1);
        auto holder = GetDataAsFile(plain, "");
        EXPECT_EQ(holder->GetFileName(), Path("plain.txt"));
        EXPECT_FALSE(holder->IsDeleteOnClose());

        auto packed = std::make_shared<CFileData>(Path("packed.gz"), CFileData::OpenExisting, 0, 1);
        packed->GetProperties().Set("Compressed", "GZ");
        auto unpacked = GetDataAsFile(packed, "");
        EXPECT_EQ(ReadFile(unpacked->GetFileName()), "was packed");

        auto copy = GetDataAsFile(plain, Path("copy.txt"));
        EXPECT_EQ(ReadFile(Path("copy.txt")), "plain");
        EXPECT_TRUE(copy->IsDeleteOnClose());
    }
    EXPECT_EQ(ReadFile(Path("plain.txt")), "plain");
    EXPECT_EQ(ReadFile(Path("packed.gz")), Packed("was packed"));
    EXPECT_FALSE(fs::exists(Path("copy.txt")));
    EXPECT_EQ(rpctest::EntriesIn(rpctest::TempDir()), 0u);
}

TEST_F(DataConversion, UnpackingIntoANamedFileLeavesOtherFilesAsTheyWere) {
    WriteFile(Path("packed.gz"), Packed("was packed"));
    WriteFile(Path("kept.txt"), "old");
    {
        // The packed file itself is no target: it was opened to be left.
        auto packed = std::make_shared<CFileData>(Path("packed.gz"), CFileData::OpenExisting, 0, 1);
        packed->GetProperties().Set("compressed", "gz");
        for (const std::string& target : {Path("packed.gz"), m_folder.str() + "/./packed.gz"}) {
            EXPECT_EQ(Failure([&] { GetDataAsFile(packed, target); }).GetErrorCode(), 22u)
                << target;
        }

        // A failed unpacking never reached the named file: it stays.
        DataLimits_t limits;
        limits.maxGunzipToFileBytes = 3;
        detail::SetDataLimitsForTests(limits);
        EXPECT_EQ(Failure([&] { GetDataAsFile(packed, Path("kept.txt")); }).GetErrorCode(), 27u);
    }
    EXPECT_EQ(ReadFile(Path("packed.gz")), Packed("was packed"));
    EXPECT_EQ(ReadFile(Path("kept.txt")), "old");
}

TEST_F(DataConversion, TheBoundsInForceAreTheNamedConstants) {
    EXPECT_EQ(kMaxGunzipToMemoryBytes, 256ULL << 20);
    EXPECT_EQ(kMaxGunzipToFileBytes, 4ULL << 30);
    EXPECT_EQ(kMaxMemoryDataBytes, 256ULL << 20);
    const DataLimits_t limits = GetDataLimits();
    EXPECT_EQ(limits.maxGunzipToMemoryBytes, kMaxGunzipToMemoryBytes);
    EXPECT_EQ(limits.maxGunzipToFileBytes, kMaxGunzipToFileBytes);
    EXPECT_EQ(limits.maxMemoryDataBytes, kMaxMemoryDataBytes);

    // A (sparse) file just over the memory bound is refused before any of it
    // is read.
    WriteFile(Path("huge.bin"), "");
    ASSERT_EQ(::truncate(Path("huge.bin").c_str(), kMaxMemoryDataBytes + 1), 0);
    auto huge = std::make_shared<CFileData>(Path("huge.bin"), CFileData::OpenExisting, 0, 1);
    std::string text;
    const w32_exception e = Failure([&] { ReadDataText(huge, text); });
    EXPECT_EQ(e.GetErrorCode(), 27u);
    EXPECT_STREQ(e.what(), "unpacked data exceeds the limit of [268435456] bytes");
}

// The text is made at the size the stream's last size field declares, but
// that field is only a hint: whatever it says (a peer's, the last of several
// members, zero padding behind the last), what is read, or how it fails
// (code and text), is what GunZipData makes of the same bytes.
TEST_F(DataConversion, APackedTextIsReadAsGunZipDataReadsIt) {
    const std::string text(300000, 'q');
    const std::string packed = Packed(text);
    const auto withSize = [&packed](std::uint32_t size) {
        std::string bytes = packed;
        for (int i = 0; i < 4; ++i) {
            bytes[bytes.size() - 4 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
        }
        return bytes;
    };
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"as packed", packed},
        {"size field zero", withSize(0)},
        {"size field too large", withSize(0xFFFFFFFFu)},
        {"two members", Packed("head-") + packed},
        {"zero padding", packed + std::string(16, '\0')},
        {"half a stream", packed.substr(0, packed.size() / 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const zvZip::ByteVector_t bytes(c.bytes.begin(), c.bytes.end());
        std::string expected;
        std::unique_ptr<w32_exception> failure;
        try {
            const auto unpacked = zvZip::Decompress::GunZipData(bytes, 1u << 20);
            expected.assign(unpacked.begin(), unpacked.end());
        } catch (const w32_exception& e) {
            failure = std::make_unique<w32_exception>(e);
        }
        for (const bool inMemory : {true, false}) {
            SCOPED_TRACE(inMemory);
            DefaultDataCreator creator;
            const auto data = creator.Create(inMemory, "t", CPropertyMap());
            data->Write(0, bytes);
            data->GetProperties().Set("compressed", "gz");
            std::string back = "old";
            if (failure) {
                const w32_exception e = Failure([&] { ReadDataText(data, back); });
                EXPECT_EQ(failure->GetErrorCode(), e.GetErrorCode());
                // The same failure; the operation it names is the sink form.
                const std::string expectedText = failure->what();
                const std::string text = e.what();
                EXPECT_EQ(expectedText.substr(expectedText.find("] - ")),
                          text.substr(text.find("] - ")));
                EXPECT_NE(std::string::npos, text.find("GunZipData")) << text;
                EXPECT_EQ("old", back);
            } else {
                EXPECT_TRUE(ReadDataText(data, back));
                EXPECT_EQ(expected, back);
            }
        }
    }
}

TEST_F(DataConversion, ReadingTextStopsAtTheBounds) {
    DataLimits_t limits;
    limits.maxGunzipToMemoryBytes = 4096;
    limits.maxMemoryDataBytes = 2048;
    detail::SetDataLimitsForTests(limits);

    std::string text;
    const auto bomb = PackedMemory(std::string(100000, 'b'));  // a few hundred bytes packed
    ASSERT_LT(bomb->Length(), 2048u);
    w32_exception e = Failure([&] { ReadDataText(bomb, text); });
    EXPECT_EQ(e.GetErrorCode(), 27u);
    EXPECT_STREQ(e.what(), "unpacked data exceeds the limit of [4096] bytes");

    for (bool compress : {false, true}) {
        auto big = std::make_shared<CMemoryData>();
        big->GetBuffer().assign(2049, 'x');
        if (compress) big->GetProperties().Set("compressed", "gz");
        e = Failure([&] { ReadDataText(big, text); });
        EXPECT_EQ(e.GetErrorCode(), 27u);
        EXPECT_STREQ(e.what(), "unpacked data exceeds the limit of [2048] bytes");
        EXPECT_EQ(big->GetPosition(), 0u);  // nothing was read
    }
}

TEST_F(DataConversion, UnpackingToAFileStopsAtTheBoundAndLeavesNoFile) {
    DataLimits_t limits;
    limits.maxGunzipToFileBytes = 10000;
    detail::SetDataLimitsForTests(limits);

    const auto bomb = PackedMemory(std::string(1 << 20, 'b'));
    for (const std::string& target : {std::string(), Path("target.txt")}) {
        const w32_exception e = Failure([&] { GetDataAsFile(bomb, target); });
        EXPECT_EQ(e.GetErrorCode(), 27u);
        EXPECT_STREQ(e.what(), "unpacked data exceeds the limit of [10000] bytes");
        EXPECT_EQ(rpctest::EntriesIn(rpctest::TempDir()), 0u);
        EXPECT_EQ(rpctest::EntriesIn(m_folder.str()), 0u);
    }
}

TEST_F(DataConversion, DeepDocumentsAreRefusedByEveryReaderAlsoBehindADocumentType) {
    std::string open, close;
    for (int i = 0; i < 1000; ++i) {
        open += "<a>";
        close += "</a>";
    }
    struct Case {
        std::string prologue;
        const char* error;
    } const cases[] = {
        {"<!DOCTYPE x [ > <!-- ]>", "XML document type declarations are not accepted"},
        {"", "XML nesting depth exceeds the limit of [256] levels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const std::string strMap = c.prologue + "<str_map>" + open + "x" + close + "</str_map>";
        for (const bool packed : {false, true}) {
            zvtest::ClearLog();
            DefaultDataCreator creator;
            CPropertyMap map{{"old", "x"}};
            EXPECT_FALSE(DataToPropertyMap(
                TextToData(creator, strMap, true, "deep", CPropertyMap(), packed), map));
            EXPECT_EQ(map.GetMap(), (CPropertyMap{{"old", "x"}}.GetMap()));
            EXPECT_TRUE(zvtest::AnyLogContains(c.error)) << packed;
        }

        const std::string rpc = c.prologue + "<rpc><ver>1</ver>" + open + close + "</rpc>";
        QueueManifest_t manifest;
        EXPECT_EQ(manifest.FromXml(rpc), std::make_pair(false, false));

        WriteFile(Path("deep.xml"), rpc);
        CMapXml document;
        utf_string error;
        EXPECT_FALSE(document.LoadXmlFile(Path("deep.xml"), error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

}  // namespace
