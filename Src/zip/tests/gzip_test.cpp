// Gzip streams in memory and in files, and the bounds on what unpacking may
// produce.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <string>
#include <vector>

#include "core/errors/exceptions.h"
#include "log_capture.h"
#include "temp_folder.h"
#include "zip/Compression.h"
#include "zip_test_support.h"

namespace {

using ziptest::Bytes;
using ziptest::Failure;

using zvtest::ReadFile;
using zvtest::TempFolder;
using zvtest::WriteFile;
using zvZip::ByteVector_t;
using zvZip::Compress;
using zvZip::Decompress;

ByteVector_t Gzip(const std::string& text) {
    return Compress::GZipData(reinterpret_cast<const BYTE*>(text.data()), text.size());
}

// Runs the call and returns the w32_exception it throws; fails when it
// throws nothing.

class GzipTest : public zvtest::FreshLogCaptureTest {
protected:
    TempFolder m_folder{"gzip_test"};
};

TEST_F(GzipTest, DataRoundTripsWithTheFixedHeaderAndTrailer) {
    // Text with every white-space byte and a stretch long enough to span
    // several internal buffers.
    std::string text = "a\tb\nc\vd\fe\rf g";
    for (int i = 0; i < 5000; ++i) text += std::to_string(i * 7919 % 1000);
    const ByteVector_t packed = Gzip(text);

    const ByteVector_t header = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};
    ASSERT_GT(packed.size(), 18u);
    EXPECT_EQ(ByteVector_t(packed.begin(), packed.begin() + 10), header);
    // The trailer ends with the length, least significant byte first.
    const std::size_t n = text.size();
    EXPECT_EQ(packed[packed.size() - 4], n & 0xFF);
    EXPECT_EQ(packed[packed.size() - 3], (n >> 8) & 0xFF);
    EXPECT_EQ(Decompress::GunZipData(packed), Bytes(text));
}

TEST_F(GzipTest, StreamsThatAreNotWholeGzipFailWithCode9) {
    const ByteVector_t packed = Gzip(std::string(20000, 'x'));
    const std::vector<ByteVector_t> broken = {
        ByteVector_t(packed.begin(), packed.end() - 4),  // trailer cut
        ByteVector_t(packed.begin(), packed.begin() + packed.size() / 2),
        Bytes("plain text, no gzip header"),
        {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01},  // a zlib stream
    };
    for (const auto& input : broken) {
        const w32_exception e = Failure([&] { Decompress::GunZipData(input); });
        EXPECT_EQ(e.GetErrorCode(), 9u);
        EXPECT_EQ(std::string(e.what()).rfind("[", 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find("GunZipData"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("] - Exception caught: "), std::string::npos);
    }
}

// Every gunzip path: the data form and both file forms.
std::vector<ByteVector_t> GunzipAllWays(const ByteVector_t& input, const TempFolder& folder) {
    WriteFile(folder.str("in.gz"), std::string(input.begin(), input.end()));
    std::vector<ByteVector_t> results;
    results.push_back(Decompress::GunZipData(input));
    results.push_back(Decompress::GunZipFileData(folder.str("in.gz")));
    Decompress::GunZipFile(folder.str("in.gz"), folder.str("out.txt"));
    results.push_back(Bytes(ReadFile(folder.str("out.txt"))));
    return results;
}

TEST_F(GzipTest, ZeroPaddingAfterTheLastMemberIsAcceptedOtherTrailingBytesAreNot) {
    // 100 bytes: the member ends with the length 64 00 00 00, so its own last
    // bytes are zeros as well.
    const std::string text(100, 'p');
    const ByteVector_t member = Gzip(text);
    const ByteVector_t second = Gzip("second");
    const std::size_t toBoundary = 4096 - member.size();
    auto join = [](std::vector<ByteVector_t> parts) {
        ByteVector_t all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    auto zeros = [](std::size_t n) { return ByteVector_t(n, 0); };

    const struct {
        const char* what;
        ByteVector_t input;
        std::string expected;
    } accepted[] = {
        {"1 zero", join({member, zeros(1)}), text},
        {"8 zeros", join({member, zeros(8)}), text},
        {"zeros up to the buffer's end", join({member, zeros(toBoundary)}), text},
        {"zeros across the buffer's end", join({member, zeros(toBoundary + 1)}), text},
        {"a block of zeros", join({member, zeros(10000)}), text},
        {"two members", join({member, second}), text + "second"},
        {"two members and zeros", join({member, second, zeros(512)}), text + "second"},
    };
    for (const auto& c : accepted) {
        for (const ByteVector_t& result : GunzipAllWays(c.input, m_folder)) {
            EXPECT_EQ(result, Bytes(c.expected)) << c.what;
        }
    }

    const struct {
        const char* what;
        ByteVector_t input;
    } refused[] = {
        {"zeros, then a byte", join({member, zeros(100), Bytes("x")})},
        {"zeros past the buffer, then a byte", join({member, zeros(5000), Bytes("x")})},
        {"a byte, then zeros", join({member, Bytes("x"), zeros(100)})},
        {"half a magic, then zeros", join({member, {0x1F}, zeros(100)})},
        {"a magic, then zeros", join({member, {0x1F, 0x8B}, zeros(100)})},
        {"zeros, then a member", join({member, zeros(3), second})},
        {"zeros alone", zeros(100)},
    };
    for (const auto& c : refused) {
        WriteFile(m_folder.str("in.gz"), std::string(c.input.begin(), c.input.end()));
        EXPECT_EQ(Failure([&] { Decompress::GunZipData(c.input); }).GetErrorCode(), 9u) << c.what;
        EXPECT_EQ(
            Failure([&] { Decompress::GunZipFileData(m_folder.str("in.gz")); }).GetErrorCode(), 9u)
            << c.what;
        EXPECT_EQ(Failure([&] {
                      Decompress::GunZipFile(m_folder.str("in.gz"), m_folder.str("refused.txt"));
                  }).GetErrorCode(),
                  9u)
            << c.what;
        EXPECT_FALSE(boost::filesystem::exists(m_folder.str("refused.txt"))) << c.what;
    }
}

TEST_F(GzipTest, UnpackingIntoMemoryStopsAtTheBound) {
    // A few KB of gzip that unpack to 1 MB.
    const ByteVector_t packed = Gzip(std::string(1 << 20, 'z'));
    ASSERT_LT(packed.size(), 5000u);

    const w32_exception e = Failure([&] { Decompress::GunZipData(packed, 64 * 1024); });
    EXPECT_EQ(e.GetErrorCode(), 27u);
    EXPECT_STREQ(e.what(), "unpacked data exceeds the limit of [65536] bytes");
    EXPECT_TRUE(zvtest::AnyLogContains("GunZipData(const zvZip::ByteVector_t&, uint64_t):"));
    EXPECT_TRUE(zvtest::AnyLogContains(
        "] - Exception caught: w32_exception caught: Error [0x1b], [unpacked data exceeds the "
        "limit of [65536] bytes]"));

    // Exactly the bound is still allowed.
    EXPECT_EQ(Decompress::GunZipData(packed, 1 << 20).size(), std::size_t(1) << 20);
    EXPECT_EQ(zvZip::kMaxDecompressToMemoryBytes, 256ULL << 20);
    EXPECT_EQ(zvZip::kMaxDecompressToFileBytes, 4ULL << 30);
}

TEST_F(GzipTest, FileUnpacksIntoANewOrReplacedFile) {
    const std::string text(100000, 'q');
    const ByteVector_t packed = Gzip(text);
    WriteFile(m_folder.str("in.gz"), std::string(packed.begin(), packed.end()));
    WriteFile(m_folder.str("out.txt"), std::string(300000, 'o'));  // longer than the result

    EXPECT_EQ(Decompress::GunZipFile(m_folder.str("in.gz"), m_folder.str("out.txt")), 0u);
    EXPECT_EQ(ReadFile(m_folder.str("out.txt")), text);
    EXPECT_EQ(Decompress::GunZipFile(m_folder.str("in.gz"), m_folder.str("new.txt")), 0u);
    EXPECT_EQ(ReadFile(m_folder.str("new.txt")), text);
}

TEST_F(GzipTest, AMissingInputFailsWithCode2AndLeavesTheOutputAlone) {
    WriteFile(m_folder.str("out.txt"), "old");
    for (const std::string& input : {m_folder.str("absent.gz"), m_folder.str("out.txt/below.gz")}) {
        const w32_exception e =
            Failure([&] { Decompress::GunZipFile(input, m_folder.str("out.txt")); });
        EXPECT_EQ(e.GetErrorCode(), 2u);
        EXPECT_NE(std::string(e.what()).find("GunZipFile"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("File not found [" + input + "]"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(ReadFile(m_folder.str("out.txt")), "old");
    EXPECT_FALSE(boost::filesystem::exists(m_folder.str("absent.gz")));
}

TEST_F(GzipTest, UnpackingIntoAFileStopsAtTheBound) {
    const ByteVector_t packed = Gzip(std::string(1 << 20, 'z'));
    WriteFile(m_folder.str("bomb.gz"), std::string(packed.begin(), packed.end()));

    const w32_exception e = Failure(
        [&] { Decompress::GunZipFile(m_folder.str("bomb.gz"), m_folder.str("out.txt"), 10000); });
    EXPECT_EQ(e.GetErrorCode(), 27u);
    EXPECT_STREQ(e.what(), "unpacked data exceeds the limit of [10000] bytes");
    // A failed call leaves the output path as it was: here, absent.
    EXPECT_FALSE(boost::filesystem::exists(m_folder.str("out.txt")));
    EXPECT_EQ(std::distance(boost::filesystem::directory_iterator(m_folder.path()),
                            boost::filesystem::directory_iterator()),
              1);
}

TEST_F(GzipTest, ACorruptFileFailsWithCode9) {
    WriteFile(m_folder.str("bad.gz"), "this is not gzip");
    const w32_exception e =
        Failure([&] { Decompress::GunZipFile(m_folder.str("bad.gz"), m_folder.str("out.txt")); });
    EXPECT_EQ(e.GetErrorCode(), 9u);
}

}  // namespace
