// Reading ZIP archives: archives made by zip and python3 extract to the same
// bytes; broken archives, refused entry names and bounds end an extraction
// as broken, with nothing written outside the target folder.
#include "zip/UnzipFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/ControlCharacters.h"
#include "core/errors/exceptions.h"
#include "log_capture.h"
#include "outside_tools.h"
#include "temp_folder.h"
#include "zip/internal/Extract.h"
#include "zip_test_support.h"

namespace {

using ziptest::Failure;

namespace fs = boost::filesystem;
using zvtest::ReadFile;
using zvtest::TempFolder;
using zvtest::WriteFile;
using zvZip::UnzipFile;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Every path below the folder, relative to it, sorted; links are listed, not
// followed.
std::vector<std::string> Tree(const fs::path& folder) {
    std::vector<std::string> paths;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
        paths.push_back(it->path().lexically_relative(folder).string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::string BrokenLine(const std::string& path) {
    return "failed to extract [" + path + "]. Zip is broken.";
}

class UnzipFileTest : public zvtest::FreshLogCaptureTest {
protected:
    // An archive written by python3's zipfile.
    std::string Archive(const Entries& entries, bool deflate = true) {
        const std::string path = m_folder.str("made" + std::to_string(++m_made) + ".zip");
        const ziptest::ToolRun run = ziptest::MakeArchiveWithPython(path, entries, deflate);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        return path;
    }

    TempFolder m_folder{"unzipfile_test"};
    int m_made = 0;
};

TEST_F(UnzipFileTest, AnArchiveMadeByZipExtractsToIdenticalFiles) {
    ZIPTEST_REQUIRE_TOOL("zip");
    ZIPTEST_REQUIRE_TOOL("cmp");
    const fs::path source = m_folder.path() / "source";
    fs::create_directories(source / "sub/deeper");
    fs::create_directories(source / "empty-folder");
    std::string binary;
    for (std::uint64_t i = 0; i < 300000; ++i) binary.push_back(static_cast<char>(i * 7919 % 251));
    const std::vector<std::string> files = {"top.txt", "sub/binary.bin", "sub/deeper/empty.txt",
                                            "notes..txt"};
    WriteFile((source / files[0]).string(), "top\r\n");
    WriteFile((source / files[1]).string(), binary);
    WriteFile((source / files[2]).string(), "");
    WriteFile((source / files[3]).string(), "dots");
    // An old date in the archive; extracted files are dated now.
    const struct timespec old[2] = {{978307200, 0}, {978307200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (source / files[0]).c_str(), old, 0), 0);
    const std::string archive = m_folder.str("made-by-zip.zip");
    const ziptest::ToolRun zipped =
        ziptest::RunTool({"zip", "-q", "-r", archive, "."}, source.string());
    ASSERT_EQ(zipped.exitCode, 0) << zipped.output;

    const fs::path target = m_folder.path() / "target";
    fs::create_directories(target);
    WriteFile((target / "top.txt").string(), "replaced, longer than the new content");
    WriteFile((target / "unrelated.txt").string(), "stays");
    const std::time_t before = std::time(nullptr);

    UnzipFile unzip;
    ASSERT_EQ(unzip.Open(archive), 0u);
    EXPECT_EQ(unzip.ExtractToDirectory(target.string()), 4);
    for (const std::string& file : files) {
        const ziptest::ToolRun same =
            ziptest::RunTool({"cmp", (source / file).string(), (target / file).string()});
        EXPECT_EQ(same.exitCode, 0) << file << ": " << same.output;
    }
    EXPECT_TRUE(fs::is_directory(target / "empty-folder"));
    EXPECT_EQ(ReadFile((target / "unrelated.txt").string()), "stays");
    EXPECT_GE(fs::last_write_time(target / "top.txt"), before);
    EXPECT_EQ(Tree(target), (std::vector<std::string>{
                                "empty-folder", "notes..txt", "sub", "sub/binary.bin", "sub/deeper",
                                "sub/deeper/empty.txt", "top.txt", "unrelated.txt"}));
}

TEST_F(UnzipFileTest, EntriesAreListedAndReadInArchiveOrder) {
    ZIPTEST_REQUIRE_TOOL("python3");
    const std::string archive = Archive({{"a/", ""}, {"a/b.txt", "bee"}, {"c.txt", "sea!"}});
    UnzipFile unzip;
    ASSERT_EQ(unzip.Open(archive), 0u);
    const std::vector<zvZip::ZipEntry> entries = unzip.GetEntries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "a/");
    EXPECT_EQ(entries[1].name, "a/b.txt");
    EXPECT_EQ(entries[1].uncompressedSize, 3u);
    EXPECT_EQ(entries[2].name, "c.txt");
    EXPECT_EQ(entries[2].uncompressedSize, 4u);

    zvZip::ZipFileIterator it(unzip);
    ++it;
    std::ostringstream bytes;
    EXPECT_EQ(unzip.ExtractToStream(bytes, *it), 0u);
    EXPECT_EQ(bytes.str(), "bee");

    const fs::path target = m_folder.path() / "x";
    EXPECT_EQ(unzip.ExtractToDirectory(target.string()), 2);
    EXPECT_EQ(Tree(target), (std::vector<std::string>{"a", "a/b.txt", "c.txt"}));

    // A file whose folder has no entry of its own.
    UnzipFile second;
    ASSERT_EQ(second.Open(Archive({{"a/b/c.txt", "c"}})), 0u);
    EXPECT_EQ(second.ExtractToDirectory((m_folder.path() / "y").string()), 1);
    EXPECT_EQ(ReadFile((m_folder.path() / "y/a/b/c.txt").string()), "c");
}

// The end-of-central-directory record of an archive without entries, with
// its comment.
std::string EndRecordWithoutEntries(const std::string& comment = "") {
    std::string record("PK\x05\x06", 4);
    record.append(16, '\0');
    record.push_back(static_cast<char>(comment.size() & 0xff));
    record.push_back(static_cast<char>(comment.size() >> 8));
    return record + comment;
}

TEST_F(UnzipFileTest, AnArchiveWithoutEntriesOpensAndExtractsNothing) {
    ZIPTEST_REQUIRE_TOOL("python3");
    // python3 writes the bare record; the record alone at the start of the
    // file is what minizip cannot open by itself.
    const std::string bare = Archive({});
    ASSERT_EQ(ReadFile(bare), EndRecordWithoutEntries());
    WriteFile(m_folder.str("comment.zip"), EndRecordWithoutEntries("no entries"));
    // Bytes before the record (a self-extracting stub) move it off the start.
    WriteFile(m_folder.str("stub.zip"), "#!stub\n" + EndRecordWithoutEntries());
    for (const std::string& path : {bare, m_folder.str("comment.zip"), m_folder.str("stub.zip")}) {
        UnzipFile unzip;
        ASSERT_EQ(unzip.Open(path), 0u) << path;
        EXPECT_TRUE(unzip.IsOpen());
        EXPECT_EQ(unzip.ExtractToDirectory(m_folder.str("out")), 0) << path;
        EXPECT_EQ(unzip.Close(), 0u);
        EXPECT_FALSE(unzip.IsOpen());
    }
    EXPECT_FALSE(zvtest::AnyLogContains("failed to open file ["));
}

TEST_F(UnzipFileTest, WhatIsNoArchiveCannotBeOpenedOrExtracted) {
    WriteFile(m_folder.str("text.zip"), "this is no archive");
    // The bare record, but for an entry count of one, or with a comment
    // length that does not reach the end of the file.
    std::string oneEntry = EndRecordWithoutEntries();
    oneEntry[8] = oneEntry[10] = 1;
    WriteFile(m_folder.str("one-entry.zip"), oneEntry);
    WriteFile(m_folder.str("trailing.zip"), EndRecordWithoutEntries("abc") + "x");
    for (const std::string& path : {m_folder.str("absent.zip"), m_folder.str("text.zip"),
                                    m_folder.str("one-entry.zip"), m_folder.str("trailing.zip")}) {
        UnzipFile unzip;
        EXPECT_EQ(unzip.Open(path), 77u) << path;
        EXPECT_FALSE(unzip.IsOpen());
        EXPECT_EQ(Failure([&] { unzip.ExtractToDirectory(m_folder.str("out")); }).GetErrorCode(),
                  6u);
        EXPECT_EQ(Failure([&] { unzip.GetEntries(); }).GetErrorCode(), 6u);
        EXPECT_EQ(unzip.Close(), 0u);
        EXPECT_EQ(unzip.Close(), 0u);
    }
    EXPECT_TRUE(zvtest::AnyLogContains("failed to open file [" + m_folder.str("absent.zip") + "]"));
    EXPECT_FALSE(fs::exists(m_folder.str("out")));
}

TEST_F(UnzipFileTest, ACorruptByteIsReportedAndLeavesTheOldFile) {
    ZIPTEST_REQUIRE_TOOL("python3");
    std::string content;
    for (int i = 0; i < 5000; ++i) content += std::to_string(i) + ",";
    for (const bool deflate : {false, true}) {
        std::string bytes = ReadFile(Archive({{"data.txt", content}}, deflate));
        // The entry's data follows its local header and name.
        bytes[30 + 8 + 20] ^= 0x55;
        WriteFile(m_folder.str("corrupt.zip"), bytes);
        const fs::path target = m_folder.path() / "target";
        fs::create_directories(target);
        WriteFile((target / "data.txt").string(), "old content");

        UnzipFile unzip;
        ASSERT_EQ(unzip.Open(m_folder.str("corrupt.zip")), 0u);
        EXPECT_EQ(unzip.ExtractToDirectory(target.string()), -1) << "deflate " << deflate;
        EXPECT_TRUE(zvtest::AnyLogContains(BrokenLine((target / "data.txt").string())));
        EXPECT_EQ(ReadFile((target / "data.txt").string()), "old content");
        EXPECT_EQ(Tree(target), (std::vector<std::string>{"data.txt"}));
    }
}

TEST_F(UnzipFileTest, EntryNamesThatCouldLeaveTheFolderAreRefused) {
    ZIPTEST_REQUIRE_TOOL("python3");
    const struct {
        std::string name;
        bool extracted;
    } cases[] = {
        {"../x.txt", false},    {"a/../../x.txt", false}, {"/etc/x.txt", false},
        {"a/../b.txt", false},  {"a\x01z.txt", false},    {"tab\there.txt", false},
        {"link/x.txt", false},  {"leaf-link", false},     {"notes..txt", true},
        {"a/..b/c..txt", true},
    };
    // One archive per name, all made by one run of python3.
    std::vector<std::string> args;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        args.push_back(m_folder.str("name" + std::to_string(i) + ".zip"));
        args.push_back(cases[i].name);
    }
    const ziptest::ToolRun made = ziptest::RunPython(
        "import sys, zipfile\n"
        "for path, name in zip(sys.argv[1::2], sys.argv[2::2]):\n"
        "    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "        z.writestr(zipfile.ZipInfo(name), b'payload')\n",
        args);
    ASSERT_EQ(made.exitCode, 0) << made.output;

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // target/ is extracted into; outside/ is where planted links point.
        TempFolder sandbox("unzipfile_names");
        const fs::path target = sandbox.path() / "target";
        const fs::path outside = sandbox.path() / "outside";
        fs::create_directories(target);
        fs::create_directories(outside);
        WriteFile((outside / "leaf").string(), "outside");
        fs::create_directory_symlink(outside, target / "link");
        fs::create_symlink(outside / "leaf", target / "leaf-link");
        const std::vector<std::string> before = Tree(sandbox.path());

        UnzipFile unzip;
        ASSERT_EQ(unzip.Open(args[2 * i]), 0u);
        zvtest::ClearLog();
        const std::int64_t result = unzip.ExtractToDirectory(target.string());
        const std::string path = target.string() + (c.name.front() == '/' ? "" : "/") + c.name;
        if (c.extracted) {
            EXPECT_EQ(result, 1) << c.name;
            EXPECT_EQ(ReadFile(path), "payload") << c.name;
        } else {
            EXPECT_EQ(result, -1) << c.name;
            // The log shows the name's control characters as "?".
            const std::string logged =
                ywCore::ReplaceControlCharacters(path, ywCore::LineEnds::replaced);
            EXPECT_TRUE(zvtest::AnyLogContains(BrokenLine(logged))) << c.name;
            EXPECT_EQ(Tree(sandbox.path()), before) << c.name;
            EXPECT_EQ(ReadFile((outside / "leaf").string()), "outside");
        }
    }
}

TEST_F(UnzipFileTest, ExtractionStopsAtTheEntryAndByteBounds) {
    ZIPTEST_REQUIRE_TOOL("python3");
    const std::string thousand(1000, 't');
    const std::string archive = Archive({{"1.txt", thousand},
                                         {"2.txt", thousand},
                                         {"d/", ""},
                                         {"3.txt", thousand},
                                         {"4.txt", thousand}});
    const struct {
        std::uint64_t maxEntries, maxBytes;
        std::int64_t result;
        std::vector<std::string> left;
    } cases[] = {
        {5, 4000, 4, {"1.txt", "2.txt", "3.txt", "4.txt", "d"}},
        {3, 4000, -1, {"1.txt", "2.txt", "d"}},
        {5, 2500, -1, {"1.txt", "2.txt", "d"}},
        {5, 999, -1, {}},
    };
    for (const auto& c : cases) {
        TempFolder target("unzipfile_bounds");
        UnzipFile unzip;
        ASSERT_EQ(unzip.Open(archive), 0u);
        zvtest::ClearLog();
        EXPECT_EQ(zvZip::detail::ExtractToDirectory(unzip, target.str(), c.maxEntries, c.maxBytes),
                  c.result);
        EXPECT_EQ(Tree(target.path()), c.left);
        if (c.result < 0) {
            EXPECT_TRUE(zvtest::AnyLogContains("]. Zip is broken."));
        }
    }
    EXPECT_TRUE(zvtest::AnyLogContains("unpacked data exceeds the limit of [999] bytes"));

    // The bytes written count, not the sizes the archive claims: a small
    // archive that unpacks large stops at the bound.
    const std::string bombPath = m_folder.str("bomb.zip");
    const ziptest::ToolRun made = ziptest::RunPython(
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    z.writestr('zeros', b'0' * (1 << 20))\n",
        {bombPath});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    UnzipFile bomb;
    ASSERT_EQ(bomb.Open(bombPath), 0u);
    TempFolder target("unzipfile_bounds");
    EXPECT_EQ(zvZip::detail::ExtractToDirectory(bomb, target.str(), 10, 64 * 1024), -1);
    EXPECT_TRUE(Tree(target.path()).empty());
}

// Files and folders below the folder, counted by find, which walks trees
// deeper than a path may be long.
std::size_t ObjectsBelow(const fs::path& folder) {
    const ziptest::ToolRun run =
        ziptest::RunTool({"find", folder.string(), "-mindepth", "1", "-printf", "."});
    EXPECT_EQ(run.exitCode, 0) << run.output.substr(0, 1000);
    return run.output.size();
}

TEST_F(UnzipFileTest, FoldersThatEntryNamesCreateCountAgainstTheEntryBound) {
    ZIPTEST_REQUIRE_TOOL("python3");
    ZIPTEST_REQUIRE_TOOL("find");
    // Ten entries of 4 KB names, each a chain of about 2,000 folders: an
    // archive of 80 KB that asks for some 20,000 folders.
    std::string chain;
    for (int i = 0; i < 1990; ++i) chain += "d/";
    Entries entries;
    for (int i = 0; i < 10; ++i)
        entries.push_back({"e" + std::to_string(i) + "/" + chain + "f", "x"});
    const std::string archive = Archive(entries);
    ASSERT_LT(fs::file_size(archive), 100u * 1024);

    const fs::path target = m_folder.path() / "target";
    fs::create_directories(target);
    UnzipFile unzip;
    ASSERT_EQ(unzip.Open(archive), 0u);
    EXPECT_EQ(zvZip::detail::ExtractToDirectory(unzip, target.string(), 100, 1 << 20), -1);
    EXPECT_TRUE(zvtest::AnyLogContains("]. Zip is broken."));
    EXPECT_LE(ObjectsBelow(target), 100u);
    ziptest::RunTool({"rm", "-rf", target.string()});

    // Folders on the way count as they are created, with one kept back for
    // the file itself: a file below three new folders takes four of the
    // bound; an entry for a folder that exists takes one.
    const std::string small = Archive({{"a/b/c/1.txt", "1"}, {"a/b/c/2.txt", "2"}, {"a/", ""}});
    const struct {
        std::uint64_t maxEntries;
        std::int64_t result;
        std::vector<std::string> left;
    } cases[] = {
        {6, 2, {"a", "a/b", "a/b/c", "a/b/c/1.txt", "a/b/c/2.txt"}},
        {5, -1, {"a", "a/b", "a/b/c", "a/b/c/1.txt", "a/b/c/2.txt"}},
        {4, -1, {"a", "a/b", "a/b/c", "a/b/c/1.txt"}},
        {3, -1, {"a", "a/b"}},
    };
    for (const auto& c : cases) {
        TempFolder folder("unzipfile_folders");
        UnzipFile bounded;
        ASSERT_EQ(bounded.Open(small), 0u);
        EXPECT_EQ(zvZip::detail::ExtractToDirectory(bounded, folder.str(), c.maxEntries, 1 << 20),
                  c.result)
            << c.maxEntries;
        EXPECT_EQ(Tree(folder.path()), c.left) << c.maxEntries;
    }
}

TEST_F(UnzipFileTest, ADamagedCentralDirectoryFailsTheExtraction) {
    ZIPTEST_REQUIRE_TOOL("python3");
    std::string bytes = ReadFile(Archive({{"1.txt", "one"}, {"2.txt", "two"}, {"3.txt", "three"}}));
    // The end record gives where the central directory starts; the second
    // central header follows the first (46 bytes and its name, extra field
    // and comment).
    auto word = [&](std::size_t at, int size) {
        std::uint32_t value = 0;
        for (int i = size - 1; i >= 0; --i)
            value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
        return value;
    };
    ASSERT_GE(bytes.size(), 22u);
    const std::size_t first = word(bytes.size() - 22 + 16, 4);
    ASSERT_EQ(bytes.compare(first, 4, "PK\x01\x02"), 0);
    const std::size_t second =
        first + 46 + word(first + 28, 2) + word(first + 30, 2) + word(first + 32, 2);
    ASSERT_EQ(bytes.compare(second, 4, "PK\x01\x02"), 0);
    bytes[second + 2] = 'X';
    WriteFile(m_folder.str("damaged.zip"), bytes);

    const fs::path target = m_folder.path() / "target";
    UnzipFile unzip;
    ASSERT_EQ(unzip.Open(m_folder.str("damaged.zip")), 0u);
    EXPECT_EQ(unzip.ExtractToDirectory(target.string()), -1);
    EXPECT_TRUE(zvtest::AnyLogContains(BrokenLine(target.string())));
    // What was extracted before the damage stays.
    EXPECT_EQ(Tree(target), (std::vector<std::string>{"1.txt"}));
}

TEST_F(UnzipFileTest, ExtractToFileReplacesALinkInsteadOfFollowingIt) {
    ZIPTEST_REQUIRE_TOOL("python3");
    UnzipFile unzip;
    ASSERT_EQ(unzip.Open(Archive({{"entry.txt", "from the archive"}})), 0u);
    const fs::path target = m_folder.path() / "target";
    fs::create_directories(target);
    WriteFile(m_folder.str("outside.txt"), "outside");
    fs::create_symlink(m_folder.path() / "outside.txt", target / "entry.txt");

    zvZip::ZipFileIterator it(unzip);
    EXPECT_EQ(unzip.ExtractToFile((target / "entry.txt").string(), *it), 0u);
    EXPECT_FALSE(fs::is_symlink(target / "entry.txt"));
    EXPECT_EQ(ReadFile((target / "entry.txt").string()), "from the archive");
    EXPECT_EQ(ReadFile(m_folder.str("outside.txt")), "outside");

    // A missing folder on the way is created.
    EXPECT_EQ(unzip.ExtractToFile((target / "new/folder/entry.txt").string(), *it), 0u);
    EXPECT_EQ(ReadFile((target / "new/folder/entry.txt").string()), "from the archive");
    // A folder that cannot be created raises code 2.
    const std::string blocked = (target / "entry.txt/sub").string();
    const w32_exception e = Failure([&] { unzip.ExtractToFile(blocked + "/below.txt", *it); });
    EXPECT_EQ(e.GetErrorCode(), 2u);
    EXPECT_NE(std::string(e.what()).find("failed to create [" + blocked + "], error ["),
              std::string::npos)
        << e.what();
}

}  // namespace
