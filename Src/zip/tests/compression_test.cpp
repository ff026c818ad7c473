// zlib and gzip streams of data and files: the formats, checked by outside
// tools, and every failure of every form.
#include "zip/Compression.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/errors/exceptions.h"
#include "log_capture.h"
#include "outside_tools.h"
#include "temp_folder.h"
#include "zip/internal/FilterOperations.h"
#include "zip_test_support.h"

namespace {

using ziptest::Bytes;
using ziptest::Failure;

namespace fs = boost::filesystem;
using zvtest::ReadFile;
using zvtest::TempFolder;
using zvtest::WriteFile;
using zvZip::ByteVector_t;
using zvZip::Compress;
using zvZip::Decompress;
using zvZip::detail::Filter;

std::string Text(const ByteVector_t& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Text with every white-space byte, long enough for several buffers.
std::string SampleText() {
    std::string text = "\t\n\v\f\r x \x00\xff";
    text.push_back('\0');
    for (int i = 0; i < 20000; ++i) text += std::to_string(i * 7919 % 1000) + " ";
    return text;
}

std::size_t EntriesIn(const fs::path& folder) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// The operations of one format, in all their forms.
struct Format {
    const char* name;
    std::function<ByteVector_t(const std::string&)> packBytes, packChars, packVector;
    std::function<ByteVector_t(const ByteVector_t&)> unpackBytes, unpackChars, unpackVector;
    std::function<ByteVector_t(const std::string&)> packFileData, unpackFileData;
    std::function<DWORD(const std::string&, const std::string&)> packFile, unpackFile;
    Filter decompressor;
    const char* unpackDataName;  // in the failure text of the memory form
};

void PrintTo(const Format& format, std::ostream* os) {
    *os << format.name;
}

const Format kZlib = {
    "zlib",
    [](const std::string& s) {
        return Compress::ZipData(reinterpret_cast<const BYTE*>(s.data()), s.size());
    },
    [](const std::string& s) { return Compress::ZipData(s.data(), s.size()); },
    [](const std::string& s) { return Compress::ZipData(Bytes(s)); },
    [](const ByteVector_t& b) { return Decompress::UnZipData(b.data(), b.size()); },
    [](const ByteVector_t& b) {
        return Decompress::UnZipData(reinterpret_cast<const char*>(b.data()), b.size());
    },
    [](const ByteVector_t& b) { return Decompress::UnZipData(b); },
    [](const std::string& p) { return Compress::ZipFileData(p); },
    [](const std::string& p) { return Decompress::UnZipFileData(p); },
    [](const std::string& i, const std::string& o) { return Compress::ZipFile(i, o); },
    [](const std::string& i, const std::string& o) { return Decompress::UnZipFile(i, o); },
    Filter::ZlibDecompressor,
    "UnZipData",
};

const Format kGzip = {
    "gzip",
    [](const std::string& s) {
        return Compress::GZipData(reinterpret_cast<const BYTE*>(s.data()), s.size());
    },
    [](const std::string& s) { return Compress::GZipData(s.data(), s.size()); },
    [](const std::string& s) { return Compress::GZipData(Bytes(s)); },
    [](const ByteVector_t& b) { return Decompress::GunZipData(b.data(), b.size()); },
    [](const ByteVector_t& b) {
        return Decompress::GunZipData(reinterpret_cast<const char*>(b.data()), b.size());
    },
    [](const ByteVector_t& b) { return Decompress::GunZipData(b); },
    [](const std::string& p) { return Compress::GZipFileData(p); },
    [](const std::string& p) { return Decompress::GunZipFileData(p); },
    [](const std::string& i, const std::string& o) { return Compress::GZipFile(i, o); },
    [](const std::string& i, const std::string& o) { return Decompress::GunZipFile(i, o); },
    Filter::GzipDecompressor,
    "GunZipData",
};

class CompressionTest : public zvtest::FreshLogCaptureTest,
                        public ::testing::WithParamInterface<Format> {
protected:
    TempFolder m_folder{"compression_test"};
};

TEST_P(CompressionTest, EveryFormRoundTripsTheSameBytes) {
    const Format& f = GetParam();
    for (const std::string& text : {SampleText(), std::string()}) {
        const ByteVector_t packed = f.packBytes(text);
        EXPECT_EQ(f.packChars(text), packed);
        EXPECT_EQ(f.packVector(text), packed);
        EXPECT_EQ(Text(f.unpackBytes(packed)), text);
        EXPECT_EQ(Text(f.unpackChars(packed)), text);
        EXPECT_EQ(Text(f.unpackVector(packed)), text);

        const std::string plain = m_folder.str("plain.bin");
        WriteFile(plain, text);
        EXPECT_EQ(f.packFileData(plain), packed);
        // The file-to-file forms replace an existing, longer output whole.
        WriteFile(m_folder.str("packed"), std::string(300000, 'o'));
        WriteFile(m_folder.str("unpacked"), std::string(300000, 'o'));
        EXPECT_EQ(f.packFile(plain, m_folder.str("packed")), 0u);
        EXPECT_EQ(ReadFile(m_folder.str("packed")), Text(packed));
        EXPECT_EQ(Text(f.unpackFileData(m_folder.str("packed"))), text);
        EXPECT_EQ(f.unpackFile(m_folder.str("packed"), m_folder.str("unpacked")), 0u);
        EXPECT_EQ(ReadFile(m_folder.str("unpacked")), text);
        EXPECT_EQ(EntriesIn(m_folder.path()), 3u) << "no temporary file stays behind";
    }
}

TEST_P(CompressionTest, CutOrCorruptStreamsFailInEveryForm) {
    const Format& f = GetParam();
    const ByteVector_t packed = f.packBytes(SampleText());
    ByteVector_t corrupt = packed;
    corrupt[packed.size() / 2] ^= 0x55;
    const std::vector<ByteVector_t> broken = {
        ByteVector_t(packed.begin(), packed.end() - 1),
        ByteVector_t(packed.begin(), packed.end() - 6),
        ByteVector_t(packed.begin(), packed.begin() + packed.size() / 2),
        corrupt,
    };
    const std::string input = m_folder.str("broken");
    const std::string output = m_folder.str("output.txt");
    WriteFile(output, "old content");
    for (const ByteVector_t& stream : broken) {
        WriteFile(input, Text(stream));
        const w32_exception inMemory = Failure([&] { f.unpackVector(stream); });
        EXPECT_EQ(inMemory.GetErrorCode(), 9u);
        EXPECT_EQ(std::string(inMemory.what()).rfind("[", 0), 0u) << inMemory.what();
        EXPECT_NE(std::string(inMemory.what()).find(f.unpackDataName), std::string::npos);
        EXPECT_NE(std::string(inMemory.what()).find("] - Exception caught: "), std::string::npos);
        EXPECT_EQ(Failure([&] { f.unpackFileData(input); }).GetErrorCode(), 9u);
        EXPECT_EQ(Failure([&] { f.unpackFile(input, output); }).GetErrorCode(), 9u);
        EXPECT_EQ(ReadFile(output), "old content");
        EXPECT_EQ(EntriesIn(m_folder.path()), 2u) << "no temporary file stays behind";
    }
}

TEST_P(CompressionTest, AMissingInputFailsWithCode2BeforeTheOutputIsTouched) {
    const Format& f = GetParam();
    const std::string output = m_folder.str("output");
    WriteFile(output, "old");
    for (const std::string& input : {m_folder.str("absent"), m_folder.str("output/below")}) {
        const std::vector<std::function<void()>> calls = {
            [&] { f.packFileData(input); },
            [&] { f.unpackFileData(input); },
            [&] { f.packFile(input, output); },
            [&] { f.unpackFile(input, output); },
            [&] { f.packFile(input, m_folder.str("new")); },
        };
        for (const auto& call : calls) {
            const w32_exception e = Failure(call);
            EXPECT_EQ(e.GetErrorCode(), 2u);
            EXPECT_EQ(std::string(e.what()).rfind("[", 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find(" - Exception caught: "), std::string::npos);
            EXPECT_NE(std::string(e.what()).find("File not found [" + input + "]"),
                      std::string::npos)
                << e.what();
        }
    }
    EXPECT_EQ(ReadFile(output), "old");
    EXPECT_EQ(EntriesIn(m_folder.path()), 1u);
}

TEST_P(CompressionTest, UnpackingStopsAtTheBoundInEveryForm) {
    const Format& f = GetParam();
    // A few KB that unpack to 1 MB.
    const ByteVector_t packed = f.packBytes(std::string(1 << 20, 'z'));
    const std::string input = m_folder.str("bomb");
    WriteFile(input, Text(packed));
    const char* site = __PRETTY_FUNCTION__;
    const std::uint64_t bound = 64 * 1024;
    using namespace zvZip::detail;
    const std::vector<std::function<void()>> calls = {
        [&] {
            ApplyFilterToData(f.decompressor, reinterpret_cast<const char*>(packed.data()),
                              packed.size(), site, 1, bound);
        },
        [&] { ApplyFilterToFileData(f.decompressor, input, site, 2, bound); },
        [&] { ApplyFilterToFile(f.decompressor, input, m_folder.str("out"), site, 3, bound); },
    };
    for (const auto& call : calls) {
        const w32_exception e = Failure(call);
        EXPECT_EQ(e.GetErrorCode(), 27u);
        EXPECT_STREQ(e.what(), "unpacked data exceeds the limit of [65536] bytes");
    }
    EXPECT_FALSE(fs::exists(m_folder.str("out")));
    EXPECT_EQ(EntriesIn(m_folder.path()), 1u);

    // Exactly the bound is still allowed.
    EXPECT_EQ(ApplyFilterToFileData(f.decompressor, input, site, 4, 1 << 20).size(), std::size_t(1)
                                                                                         << 20);
}

INSTANTIATE_TEST_SUITE_P(Formats, CompressionTest, ::testing::Values(kZlib, kGzip),
                         [](const auto& info) { return std::string(info.param.name); });

class CompressionFormatTest : public zvtest::FreshLogCaptureTest {
protected:
    TempFolder m_folder{"compression_test"};
};

TEST_F(CompressionFormatTest, StreamsCarryTheFixedHeadersAndTrailers) {
    const std::string text = "hello, hello, hello";
    const ByteVector_t zlib = Compress::ZipData(text.data(), text.size());
    ASSERT_GT(zlib.size(), 6u);
    EXPECT_EQ(zlib[0], 0x78);
    EXPECT_EQ(zlib[1], 0x9C);
    // Adler-32 of the input, most significant byte first.
    std::uint32_t a = 1, b = 0;
    for (const unsigned char c : text) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    const std::uint32_t adler = (b << 16) | a;
    EXPECT_EQ(ByteVector_t(zlib.end() - 4, zlib.end()),
              (ByteVector_t{
                  static_cast<unsigned char>(adler >> 24), static_cast<unsigned char>(adler >> 16),
                  static_cast<unsigned char>(adler >> 8), static_cast<unsigned char>(adler)}));

    const ByteVector_t gzip = Compress::GZipData(text.data(), text.size());
    EXPECT_EQ(ByteVector_t(gzip.begin(), gzip.begin() + 10),
              (ByteVector_t{0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF}));
    EXPECT_EQ(ByteVector_t(gzip.end() - 4, gzip.end()),
              (ByteVector_t{static_cast<unsigned char>(text.size()), 0, 0, 0}));
}

// The sink form is the same stream in pieces: a large input never needs a
// whole packed copy beside it. A sink that fails ends the operation with
// the sink's code.
TEST_F(CompressionFormatTest, TheSinkFormIsTheSameGzipStreamInPieces) {
    // Bytes that pack to several pieces.
    std::string scattered(200000, '\0');
    std::uint32_t state = 2463534242u;
    for (char& c : scattered) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    for (const std::string& text : {scattered, SampleText(), std::string()}) {
        std::vector<std::size_t> pieces;
        ByteVector_t joined;
        Compress::GZipData(reinterpret_cast<const BYTE*>(text.data()), text.size(),
                           [&](const BYTE* data, std::size_t size) {
                               pieces.push_back(size);
                               joined.insert(joined.end(), data, data + size);
                           });
        EXPECT_EQ(Compress::GZipData(text.data(), text.size()), joined);
        if (text == scattered) {
            EXPECT_GT(pieces.size(), 1u);
        }
    }
    const std::string text = SampleText();
    const w32_exception failure = Failure([&] {
        Compress::GZipData(reinterpret_cast<const BYTE*>(text.data()), text.size(),
                           [](const BYTE*, std::size_t) { throw w32_exception("disk full", 28); });
    });
    EXPECT_EQ(28u, failure.GetErrorCode());
    EXPECT_NE(std::string::npos, std::string(failure.what()).find("disk full"));
}

TEST_F(CompressionFormatTest, OutsideToolsReadWhatIsWrittenAndWriteWhatIsRead) {
    ZIPTEST_REQUIRE_TOOL("gzip");
    ZIPTEST_REQUIRE_TOOL("python3");
    const std::string text = SampleText();
    const std::string plain = m_folder.str("plain.txt");
    WriteFile(plain, text);

    const ByteVector_t gzip = Compress::GZipData(text.data(), text.size());
    WriteFile(m_folder.str("data.gz"), Text(gzip));
    const ziptest::ToolRun tested = ziptest::RunTool({"gzip", "-t", m_folder.str("data.gz")});
    EXPECT_EQ(tested.exitCode, 0) << tested.output;
    EXPECT_EQ(Compress::GZipFile(plain, m_folder.str("file.gz")), 0u);
    const ziptest::ToolRun unpacked = ziptest::RunTool({"gzip", "-dc", m_folder.str("file.gz")});
    EXPECT_EQ(unpacked.exitCode, 0);
    EXPECT_EQ(unpacked.output, text);

    const ByteVector_t zlib = Compress::ZipData(text.data(), text.size());
    WriteFile(m_folder.str("data.z"), Text(zlib));
    const ziptest::ToolRun inflated = ziptest::RunPython(
        "import sys, zlib\n"
        "data = zlib.decompress(open(sys.argv[1], 'rb').read())\n"
        "sys.exit(0 if data == open(sys.argv[2], 'rb').read() else 3)\n",
        {m_folder.str("data.z"), plain});
    EXPECT_EQ(inflated.exitCode, 0) << inflated.output;

    // The other way round: gzip's own stream (with a file name in its
    // header) and python's zlib stream at its best level.
    ASSERT_EQ(ziptest::RunTool({"gzip", "-k", plain}).exitCode, 0);
    EXPECT_EQ(Text(Decompress::GunZipFileData(plain + ".gz")), text);
    const ziptest::ToolRun deflated = ziptest::RunPython(
        "import sys, zlib\n"
        "open(sys.argv[2], 'wb').write(zlib.compress(open(sys.argv[1], 'rb').read(), 9))\n",
        {plain, m_folder.str("python.z")});
    ASSERT_EQ(deflated.exitCode, 0) << deflated.output;
    EXPECT_EQ(Text(Decompress::UnZipFileData(m_folder.str("python.z"))), text);
}

TEST_F(CompressionFormatTest, TheOtherFormatFailsWithCode9) {
    const ByteVector_t zlib = Compress::ZipData(std::string("abc").data(), 3);
    const ByteVector_t gzip = Compress::GZipData(std::string("abc").data(), 3);
    EXPECT_EQ(Failure([&] { Decompress::GunZipData(zlib); }).GetErrorCode(), 9u);
    EXPECT_EQ(Failure([&] { Decompress::UnZipData(gzip); }).GetErrorCode(), 9u);
    EXPECT_TRUE(zvtest::AnyLogContains("] - Exception caught: "));
}

TEST_F(CompressionFormatTest, FilesThatCannotBeReadOrWrittenFailWithTheSystemError) {
    const std::string plain = m_folder.str("plain.txt");
    WriteFile(plain, "content");
    // The output's folder is missing: nothing can be created there.
    const std::string output = m_folder.str("absent/out.gz");
    w32_exception e = Failure([&] { Compress::GZipFile(plain, output); });
    EXPECT_EQ(e.GetErrorCode(), static_cast<DWORD>(ENOENT));
    EXPECT_NE(std::string(e.what()).find("[" + output + "]"), std::string::npos) << e.what();

    // A folder opens but cannot be read: its read error must not pass for
    // an empty input.
    fs::create_directory(m_folder.path() / "folder");
    const std::string folder = m_folder.str("folder");
    e = Failure([&] { Compress::ZipFile(folder, m_folder.str("out.z")); });
    EXPECT_EQ(e.GetErrorCode(), static_cast<DWORD>(EISDIR));
    EXPECT_NE(std::string(e.what()).find("[" + folder + "]"), std::string::npos) << e.what();
    EXPECT_EQ(Failure([&] { Compress::GZipFileData(folder); }).GetErrorCode(),
              static_cast<DWORD>(EISDIR));
    EXPECT_FALSE(fs::exists(m_folder.str("out.z")));
}

}  // namespace
