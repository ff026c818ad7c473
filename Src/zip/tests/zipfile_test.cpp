// Writing ZIP archives: levels, open modes, entry names, directory walks,
// zip64 entries and failed inputs, checked with unzip and python3.
#include "zip/ZipFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "log_capture.h"
#include "outside_tools.h"
#include "temp_folder.h"
#include "zip/internal/PathText.h"

namespace {

namespace fs = boost::filesystem;
using zvtest::ReadFile;
using zvtest::TempFolder;
using zvtest::WriteFile;
using zvZip::ZipFile;

void MakeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    WriteFile(path.string(), content);
}

// One line per entry of each archive in turn, in archive order:
// "name|method|flags|size|stored size".
std::vector<std::string> ListWithPython(const std::vector<std::string>& archives) {
    const ziptest::ToolRun run = ziptest::RunPython(
        "import sys, zipfile\n"
        "for archive in sys.argv[1:]:\n"
        "    for i in zipfile.ZipFile(archive).infolist():\n"
        "        print('%s|%d|%d|%d|%d' % (i.filename, i.compress_type, i.flag_bits & 6,\n"
        "                                  i.file_size, i.compress_size))\n",
        archives);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::vector<std::string> lines;
    std::istringstream in(run.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The entry names as unzip lists them, after unzip's own test passed.
std::vector<std::string> TestAndListWithUnzip(const std::string& archive) {
    const ziptest::ToolRun tested = ziptest::RunTool({"unzip", "-t", archive});
    EXPECT_EQ(tested.exitCode, 0) << tested.output;
    const ziptest::ToolRun listed = ziptest::RunTool({"unzip", "-Z1", archive});
    EXPECT_EQ(listed.exitCode, 0) << listed.output;
    std::vector<std::string> names;
    std::istringstream in(listed.output);
    for (std::string line; std::getline(in, line);) names.push_back(line);
    std::sort(names.begin(), names.end());
    return names;
}

std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char byte : bytes) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0xF];
    }
    return hex;
}

class ZipFileTest : public zvtest::FreshLogCaptureTest {
protected:
    std::string Archive() const { return m_folder.str("out.zip"); }

    TempFolder m_folder{"zipfile_test"};
};

TEST_F(ZipFileTest, TheOptionsChooseStoredOrDeflatedEntries) {
    ZIPTEST_REQUIRE_TOOL("python3");
    const std::string content(10000, 'a');
    const zvZip::ByteVector_t bytes(content.begin(), content.end());
    // flags: minizip marks level 1 with 6 and level 9 with 2.
    const struct {
        std::uint32_t options;
        std::string expected;
    } cases[] = {
        {0, "e|0|0|10000|10000"}, {2, "e|0|0|10000|10000"}, {0x08, "e|8|6|10000|"},
        {0x18, "e|8|6|10000|"},   {0x10, "e|8|2|10000|"},   {0x12, "e|8|2|10000|"},
        {0x09, "e|8|6|10000|"},
    };
    std::vector<std::string> archives;
    for (const auto& c : cases) {
        archives.push_back(m_folder.str("options-" + std::to_string(c.options) + ".zip"));
        ZipFile zip(static_cast<zvZip::CompressOptions>(c.options));
        ASSERT_EQ(zip.Open(archives.back()), 0u);
        EXPECT_EQ(zip.AddDataFromBuffer(bytes, "e"), 0u);
        EXPECT_EQ(zip.Close(), 0u);
    }
    const std::vector<std::string> listed = ListWithPython(archives);
    ASSERT_EQ(listed.size(), archives.size());
    for (std::size_t i = 0; i < archives.size(); ++i) {
        EXPECT_EQ(listed[i].rfind(cases[i].expected, 0), 0u)
            << "options " << cases[i].options << ": " << listed[i];
    }
}

TEST_F(ZipFileTest, OpenCreatesAppendsOrStartsAnew) {
    ZIPTEST_REQUIRE_TOOL("python3");
    const zvZip::ByteVector_t bytes = {'x', 'y'};
    {
        ZipFile zip(zvZip::Append | zvZip::BestSpeed);
        EXPECT_EQ(zip.Close(), 0u) << "nothing open yet";
        ASSERT_EQ(zip.Open(Archive()), 0u);
        EXPECT_TRUE(zip.IsOpen());
        EXPECT_EQ(zip.AddDataFromBuffer(bytes, "first"), 0u);
        EXPECT_EQ(zip.AddDataFromBuffer(zvZip::ByteVector_t(), "empty"), 0u);
        EXPECT_EQ(zip.Close(), 0u);
        EXPECT_EQ(zip.Close(), 0u);
        ASSERT_EQ(zip.Open(Archive()), 0u);
        EXPECT_EQ(zip.AddDataFromBuffer(bytes, "second"), 0u);
    }
    std::vector<std::string> listed = ListWithPython({Archive()});
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].substr(0, 6), "first|");
    EXPECT_EQ(listed[1], "empty|8|6|0|2");
    EXPECT_EQ(listed[2].substr(0, 7), "second|");

    {
        ZipFile zip(zvZip::Overwrite | zvZip::BestSpeed);
        ASSERT_EQ(zip.Open(Archive()), 0u);
        EXPECT_EQ(zip.AddDataFromBuffer(bytes, "only"), 0u);
    }
    listed = ListWithPython({Archive()});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].substr(0, 5), "only|");
}

TEST_F(ZipFileTest, AFileThatIsNoArchiveIsNotAppendedTo) {
    WriteFile(Archive(), "not an archive");
    MakeFile(m_folder.path() / "a.txt", "a");
    ZipFile zip(zvZip::Append);
    EXPECT_EQ(zip.Open(Archive()), 77u);
    EXPECT_FALSE(zip.IsOpen());
    EXPECT_EQ(zip.AddFile(m_folder.str("a.txt")), 77u);
    EXPECT_EQ(zip.AddDirectory(m_folder.str(), ".*", true), 77u);
    EXPECT_TRUE(zvtest::AnyLogContains("Zip file not opened"));
    EXPECT_EQ(zip.Close(), 0u);
    EXPECT_EQ(ReadFile(Archive()), "not an archive");
}

TEST_F(ZipFileTest, NamesFollowThePrefixTheKeptPathAndTheAppendFromFolder) {
    const fs::path root = m_folder.path();
    MakeFile(root / "var/lib/app/app.cfg", "c");
    MakeFile(root / "data/logs/sub/a.log", "l");
    MakeFile(root / "data/logs2/a.log", "l");
    const std::string logs = (root / "data/logs").string();
    const std::string rootText = root.string().substr(1);  // without the leading "/"
    const struct {
        std::string prefix;
        bool keepPath;
        std::string appendFrom;
        std::string path;
        std::string expected;
    } cases[] = {
        {"agent/Config", false, "", (root / "var/lib/app/app.cfg").string(),
         "agent/Config/app.cfg"},
        {"", false, logs, logs + "/sub/a.log", "sub/a.log"},
        {"agent/Logs", false, logs, logs + "/sub/a.log", "agent/Logs/sub/a.log"},
        {"", false, logs + "/", logs + "/sub/a.log", "sub/a.log"},
        // Only a whole leading folder counts.
        {"", false, logs, (root / "data/logs2/a.log").string(), ""},
        {"", true, "", (root / "var/lib/app/app.cfg").string(), rootText + "/var/lib/app/app.cfg"},
        {"", false, "", (root / "var/lib/app/app.cfg").string(), "app.cfg"},
        // A path that does not exist is named only under a prefix, as given.
        {"agent/Missing", false, "", "/no/such/file.txt", "agent/Missing/no/such/file.txt"},
        {"", true, "", "/no/such/file.txt", ""},
    };
    ZipFile zip(zvZip::Append);
    for (const auto& c : cases) {
        zip.SetPathPrefix(c.prefix);
        zip.SetKeepPath(c.keepPath);
        zip.SetAppendFromDir(c.appendFrom);
        EXPECT_EQ(zip.GetNameInZip(c.path), c.expected) << c.path;
    }
    EXPECT_TRUE(zvtest::AnyLogContains("resulting name in zip [sub/a.log]"));
}

TEST(ZipNames, TheAppendFromFolderMatchesWholeLeadingComponents) {
    const struct {
        std::string path, base;
        bool below;
        std::string rest;
    } cases[] = {
        {"/data/logs/sub/a.log", "/data/logs", true, "sub/a.log"},
        {"/data/logs/sub/a.log", "/data/logs//", true, "sub/a.log"},
        {"/data/logs2/a.log", "/data/logs", false, ""},
        {"/srv/data/logs/a.log", "/data/logs", false, ""},
        {"/data/logs", "/data/logs", true, ""},
        {"/a.log", "/", true, "a.log"},
        {"logs/a.log", "logs", true, "a.log"},
    };
    for (const auto& c : cases) {
        std::string rest = "unchanged";
        EXPECT_EQ(zvZip::detail::TextBelowFolder(c.path, c.base, rest), c.below) << c.path;
        if (c.below) {
            EXPECT_EQ(rest, c.rest) << c.path;
        }
    }
}

TEST_F(ZipFileTest, AddFileUsesTheGivenNameOrFallsBackToTheFileName) {
    ZIPTEST_REQUIRE_TOOL("python3");
    MakeFile(m_folder.path() / "srv/x.log", "outside");
    MakeFile(m_folder.path() / "data/logs/in.log", "inside");
    ZipFile zip(zvZip::Append | zvZip::BestSpeed);
    ASSERT_EQ(zip.Open(Archive()), 0u);
    zip.SetAppendFromDir(m_folder.str("data/logs"));
    EXPECT_EQ(zip.AddFile(m_folder.str("srv/x.log")), 0u);
    EXPECT_TRUE(zvtest::AnyLogContains("Name is Zip is empty. Updated to [x.log]"));
    // A relative path is found below the append-from folder.
    EXPECT_EQ(zip.AddFile("in.log"), 0u);
    zip.SetPathPrefix("ignored/prefix");
    EXPECT_EQ(zip.AddFile(m_folder.str("srv/x.log"), "given/name.txt"), 0u);
    EXPECT_EQ(zip.AddFile(m_folder.str("srv/absent.log")), 2u);
    EXPECT_EQ(zip.AddFile(m_folder.str("srv")), 2u);
    EXPECT_EQ(zip.Close(), 0u);

    const std::vector<std::string> listed = ListWithPython({Archive()});
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].substr(0, 6), "x.log|");
    EXPECT_EQ(listed[1].substr(0, 7), "in.log|");
    EXPECT_EQ(listed[2].substr(0, 15), "given/name.txt|");
}

TEST_F(ZipFileTest, AFolderTreeMakesAnArchiveThatUnzipAccepts) {
    ZIPTEST_REQUIRE_TOOL("unzip");
    const fs::path tree = m_folder.path() / "tree";
    MakeFile(tree / "top.txt", "top");
    MakeFile(tree / "sub/b.txt", std::string(50000, 'b'));
    MakeFile(tree / "sub/deeper/c.bin", std::string("\x00\x01\x02", 3));
    fs::create_directories(tree / "empty");
    {
        ZipFile zip(zvZip::Append | zvZip::BestCompression);
        ASSERT_EQ(zip.Open(Archive()), 0u);
        EXPECT_EQ(zip.AppendFileOrDir(tree.string()), 0u);
        EXPECT_EQ(zip.AppendFromDir(), tree.string());
    }
    EXPECT_EQ(TestAndListWithUnzip(Archive()),
              (std::vector<std::string>{"sub/b.txt", "sub/deeper/c.bin", "top.txt"}));
    const ziptest::ToolRun content = ziptest::RunTool({"unzip", "-p", Archive(), "sub/b.txt"});
    EXPECT_EQ(content.output, std::string(50000, 'b'));
}

TEST_F(ZipFileTest, UnzipAndPythonReadUtf8NamesBack) {
    ZIPTEST_REQUIRE_TOOL("python3");
    ZIPTEST_REQUIRE_TOOL("unzip");
    ZIPTEST_REQUIRE_TOOL("env");
    // Names that are UTF-8 and not ASCII get the language-encoding flag
    // (0x800); ASCII names and bytes that are no UTF-8 keep it clear.
    const struct {
        std::string name;
        int flag;
    } cases[] = {
        {"caf\xC3\xA9/na\xC3\xAFve.txt", 0x800},
        {"\xE6\x97\xA5\xE6\x9C\xAC.txt", 0x800},
        {"\xF0\x9F\x93\x84.txt", 0x800},
        {"plain.txt", 0},
        {"latin1-\xE9.txt", 0},
        {"cut-\xC3.txt", 0},
        {"surrogate-\xED\xA0\x80.txt", 0},
        {"overlong-\xC0\xAF.txt", 0},
    };
    {
        ZipFile zip(zvZip::Overwrite | zvZip::BestSpeed);
        ASSERT_EQ(zip.Open(Archive()), 0u);
        for (const auto& c : cases) {
            EXPECT_EQ(zip.AddDataFromBuffer(zvZip::ByteVector_t(3, 'x'), c.name), 0u) << c.name;
        }
    }

    // python3 decodes a flagged name as UTF-8 and any other as code page
    // 437: the raw bytes of each name in hexadecimal, its flag, and the size
    // of its extra field (the Unicode path field of a flagged name; other
    // entries stay as they were, without one).
    const ziptest::ToolRun listed = ziptest::RunPython(
        "import sys, zipfile\n"
        "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
        "    utf8 = i.flag_bits & 0x800\n"
        "    raw = i.filename.encode('utf-8' if utf8 else 'cp437')\n"
        "    print('%s|%d|%d' % (raw.hex(), utf8, len(i.extra)))\n",
        {Archive()});
    ASSERT_EQ(listed.exitCode, 0) << listed.output;
    std::string expected;
    for (const auto& c : cases) {
        const std::size_t extra = c.flag != 0 ? 9 + c.name.size() : 0;
        expected += Hex(c.name) + "|" + std::to_string(c.flag) + "|" + std::to_string(extra) + "\n";
    }
    EXPECT_EQ(listed.output, expected);
    // And the name python3 shows for a flagged entry is the text itself.
    const ziptest::ToolRun shown = ziptest::RunPython(
        "import sys, zipfile\n"
        "names = zipfile.ZipFile(sys.argv[1]).namelist()\n"
        "sys.exit(0 if names[0] == sys.argv[2] else 1)\n",
        {Archive(), cases[0].name});
    EXPECT_EQ(shown.exitCode, 0) << shown.output;

    // unzip finds the archive sound and, in a UTF-8 locale, lists the flagged
    // names as they were given.
    const ziptest::ToolRun tested = ziptest::RunTool({"unzip", "-tq", Archive()});
    EXPECT_EQ(tested.exitCode, 0) << tested.output;
    const ziptest::ToolRun unzipped =
        ziptest::RunTool({"env", "LC_ALL=C.UTF-8", "unzip", "-l", Archive()});
    EXPECT_EQ(unzipped.exitCode, 0) << unzipped.output;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NE(unzipped.output.find("   " + cases[i].name + "\n"), std::string::npos)
            << unzipped.output;
    }
}

TEST_F(ZipFileTest, TheFilterMatchesWholeFileNames) {
    ZIPTEST_REQUIRE_TOOL("unzip");
    const fs::path logs = m_folder.path() / "logs";
    for (const char* name : {"a1.log", "a.log", "ba.log", "a1.log.bak", "deep/a2.log"}) {
        MakeFile(logs / name, name);
    }
    {
        ZipFile zip(zvZip::Append | zvZip::BestSpeed);
        ASSERT_EQ(zip.Open(Archive()), 0u);
        EXPECT_EQ(zip.AddDirectory(logs.string(), "a.*\\.log", false), 0u);
        EXPECT_EQ(zip.AddDirectory(logs.string(), "abc(", true), 9u);
        EXPECT_TRUE(zvtest::AnyLogContains("exception : "));
        EXPECT_EQ(zip.AddDirectory(m_folder.str("logs/a.log"), ".*", true), 2u);
    }
    EXPECT_EQ(TestAndListWithUnzip(Archive()), (std::vector<std::string>{"a.log", "a1.log"}));
    EXPECT_TRUE(zvtest::AnyLogContains("/ba.log] : doesn't match pattern [a.*\\.log]"));
}

TEST_F(ZipFileTest, PathsOfNoKnownKindAreRetriedBelowTheAppendFromFolder) {
    MakeFile(m_folder.path() / "base/sub/f.txt", "f");
    ZipFile zip(zvZip::Append);
    ASSERT_EQ(zip.Open(Archive()), 0u);
    EXPECT_EQ(zip.AppendFileOrDir("no-such-thing"), 19u);
    EXPECT_TRUE(zvtest::AnyLogContains("unknown file or folder [no-such-thing]"));
    zip.SetAppendFromDir(m_folder.str("base"));
    EXPECT_EQ(zip.AppendFileOrDir("sub/f.txt"), 0u);
    EXPECT_EQ(zip.AddDirectory("sub", ".*", true), 0u);
    EXPECT_EQ(zip.AppendFromDir(), m_folder.str("base") + "/sub");
}

// A seekable stream that claims a length it does not have: it yields its
// content and then ends, or fails.
class ClaimingBuffer : public std::streambuf {
public:
    ClaimingBuffer(std::uint64_t claimed, std::string content, bool failAtEnd)
        : m_claimed(claimed), m_content(std::move(content)), m_failAtEnd(failAtEnd) {}

protected:
    pos_type seekoff(off_type offset, std::ios::seekdir dir, std::ios::openmode) override {
        if (offset != 0) return pos_type(off_type(-1));
        if (dir == std::ios::end) {
            setg(nullptr, nullptr, nullptr);
            m_atEnd = true;
        } else if (dir == std::ios::beg) {
            setg(&m_content[0], &m_content[0], &m_content[0] + m_content.size());
            m_atEnd = false;
        }
        return m_atEnd ? pos_type(off_type(m_claimed)) : pos_type(gptr() - eback());
    }
    pos_type seekpos(pos_type position, std::ios::openmode which) override {
        return seekoff(off_type(position), std::ios::beg, which);
    }
    int_type underflow() override {
        if (m_failAtEnd) throw std::runtime_error("the device failed");
        return traits_type::eof();
    }

private:
    std::uint64_t m_claimed;
    std::string m_content;
    bool m_failAtEnd;
    bool m_atEnd = false;
};

struct LocalHeader {
    unsigned versionNeeded = 0;
    unsigned extraLength = 0;
    unsigned firstExtraId = 0;
};

LocalHeader FirstLocalHeader(const std::string& archive) {
    const std::string bytes = ReadFile(archive);
    auto word = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(bytes.at(at))) |
               static_cast<unsigned>(static_cast<unsigned char>(bytes.at(at + 1))) << 8;
    };
    LocalHeader header;
    EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04"));
    header.versionNeeded = word(4);
    header.extraLength = word(28);
    if (header.extraLength >= 2) header.firstExtraId = word(30 + word(26));
    return header;
}

TEST_F(ZipFileTest, AStreamOfFourGigabytesOrMoreGetsAZip64Entry) {
    const struct {
        std::uint64_t claimed;
        bool zip64;
    } cases[] = {{4294967295ULL, true}, {4294967294ULL, false}};
    for (const auto& c : cases) {
        {
            ZipFile zip(zvZip::Overwrite | zvZip::BestSpeed);
            ASSERT_EQ(zip.Open(Archive()), 0u);
            ClaimingBuffer buffer(c.claimed, "small", false);
            std::istream input(&buffer);
            EXPECT_EQ(zip.AddDataFromStream(input, "big", zip_fileinfo{}), 0u);
        }
        const LocalHeader header = FirstLocalHeader(Archive());
        if (c.zip64) {
            EXPECT_EQ(header.versionNeeded, 45u);
            EXPECT_EQ(header.firstExtraId, 0x0001u) << "zip64 extended information";
        } else {
            EXPECT_EQ(header.versionNeeded, 20u);
            EXPECT_EQ(header.extraLength, 0u);
        }
    }
}

TEST_F(ZipFileTest, AnInputThatFailsPartWayFailsTheEntry) {
    ZipFile zip(zvZip::Append | zvZip::BestSpeed);
    ASSERT_EQ(zip.Open(Archive()), 0u);
    // One full buffer, then the device fails.
    ClaimingBuffer buffer(20000, std::string(16384 + 10, 'd'), true);
    std::istream input(&buffer);
    EXPECT_EQ(zip.AddDataFromStream(input, "broken", zip_fileinfo{}), static_cast<DWORD>(-1));
    EXPECT_TRUE(zvtest::AnyLogContains("[broken], expected to read [16384] bytes, but read ["));
    // The archive stays open and usable.
    EXPECT_EQ(zip.AddDataFromBuffer({'o', 'k'}, "next"), 0u);
    EXPECT_EQ(zip.Close(), 0u);
}

TEST_F(ZipFileTest, AFileDatedBefore1970CannotBeAdded) {
    const fs::path old = m_folder.path() / "old/ancient.txt";
    MakeFile(old, "old");
    const struct timespec times[2] = {{0, UTIME_OMIT}, {-86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
    ZipFile zip(zvZip::Append);
    ASSERT_EQ(zip.Open(Archive()), 0u);
    EXPECT_ANY_THROW(zip.AddFile(old.string()));
    EXPECT_EQ(zip.AddDirectory(m_folder.str("old"), ".*", true), 9u);
    EXPECT_TRUE(zvtest::AnyLogContains("Cannot convert dates prior to Jan 1, 1970"));
}

}  // namespace
