// The read-only file stream that the libraries open their files through.
#include "core/host/InputFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <string>

#include "temp_folder.h"

namespace {

// The open descriptors of the process that refer to the file.
std::vector<int> DescriptorsOf(const std::string& path) {
    std::vector<int> found;
    struct stat wanted;
    if (::stat(path.c_str(), &wanted) != 0) return found;
    for (const auto& entry : boost::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        struct stat info;
        if (::fstat(fd, &info) != 0) continue;
        if (info.st_dev == wanted.st_dev && info.st_ino == wanted.st_ino) found.push_back(fd);
    }
    return found;
}

TEST(InputFileTest, ReadsThroughACloseOnExecDescriptorThatCloseReleases) {
    zvtest::TempFolder folder;
    const std::string path = folder.str("numbers");
    zvtest::WriteFile(path, "words 42\n");

    ywCore::InputFile in(path);
    ASSERT_TRUE(in.is_open());
    const auto open = DescriptorsOf(path);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_NE(::fcntl(open[0], F_GETFD) & FD_CLOEXEC, 0);

    std::string word;
    int number = 0;
    EXPECT_TRUE(in >> word >> number);
    EXPECT_EQ(word, "words");
    EXPECT_EQ(number, 42);
    in.close();
    EXPECT_FALSE(in.is_open());
    EXPECT_TRUE(DescriptorsOf(path).empty());
}

TEST(InputFileTest, FileThatCannotBeOpenedFailsWithItsErrno) {
    zvtest::TempFolder folder;
    errno = 0;
    ywCore::InputFile in(folder.str("missing"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(in.is_open());
    EXPECT_TRUE(in.fail());
    int number = 7;
    EXPECT_FALSE(in >> number);
}

}  // namespace
