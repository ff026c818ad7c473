#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <string>

#include "core/host/directories.h"
#include "temp_folder.h"

namespace {

namespace fs = boost::filesystem;

// root/plain/tool (not executable), root/exec/tool and root/cwd/tool
// (executable), root/exec/ as the only place of "other".
class FindExecutable : public ::testing::Test {
protected:
    void SetUp() override {
        const char* path = ::getenv("PATH");
        had_path_ = path != nullptr;
        if (had_path_) saved_path_ = path;
        saved_cwd_ = fs::current_path();

        MakeFile(root_ / "plain" / "tool", fs::owner_read | fs::owner_write);
        MakeFile(root_ / "exec" / "tool", fs::owner_all);
        MakeFile(root_ / "cwd" / "tool", fs::owner_all);
    }
    void TearDown() override {
        fs::current_path(saved_cwd_);
        if (had_path_) {
            ::setenv("PATH", saved_path_.c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }

    static void MakeFile(const fs::path& file, fs::perms perms) {
        fs::create_directories(file.parent_path());
        std::ofstream(file.string()) << "#!/bin/sh\n";
        fs::permissions(file, perms);
    }

    std::string Path(const std::string& relative) const { return (root_ / relative).string(); }

    zvtest::TempFolder folder_{"zv-findexe"};
    const fs::path& root_ = folder_.path();
    fs::path saved_cwd_;
    std::string saved_path_;
    bool had_path_ = false;
};

TEST_F(FindExecutable, SearchSkipsNonExecutableEntries) {
    ::setenv("PATH", (Path("missing") + ":" + Path("plain") + ":" + Path("exec")).c_str(), 1);
    EXPECT_EQ(zv::directories::FindExecutableInPath("tool"), Path("exec/tool"));

    // A trailing separator on an entry is not doubled.
    ::setenv("PATH", (Path("exec") + "/").c_str(), 1);
    EXPECT_EQ(zv::directories::FindExecutableInPath("tool"), Path("exec/tool"));

    ::setenv("PATH", Path("plain").c_str(), 1);
    EXPECT_EQ(zv::directories::FindExecutableInPath("tool"), "");
    EXPECT_EQ(zv::directories::FindExecutableInPath("nothing-by-this-name"), "");
    EXPECT_EQ(zv::directories::FindExecutableInPath(""), "");
}

TEST_F(FindExecutable, EmptyPathFieldsNeverMeanTheWorkingDirectory) {
    fs::current_path(root_ / "cwd");
    const std::string plain = Path("plain");
    for (const std::string& search :
         {std::string(""), std::string(":"), "::" + plain, plain + ":", ":" + plain + "::"}) {
        ::setenv("PATH", search.c_str(), 1);
        EXPECT_EQ(zv::directories::FindExecutableInPath("tool"), "") << "PATH=[" << search << "]";
    }
    ::unsetenv("PATH");
    EXPECT_EQ(zv::directories::FindExecutableInPath("tool"), "");
}

TEST_F(FindExecutable, PathsAreTakenWhenAnythingExistsThere) {
    ::setenv("PATH", Path("exec").c_str(), 1);
    fs::current_path(root_);
    const std::string cwd = fs::current_path().string();
    const struct {
        std::string name;
        std::string expected;
    } cases[] = {
        {Path("plain"), Path("plain")},            // a directory
        {Path("plain/tool"), Path("plain/tool")},  // not executable, still taken
        {Path("plain/none"), ""},
        {"./plain/tool", cwd + "/./plain/tool"},  // joined, not normalised
        {"plain/tool", cwd + "/plain/tool"},
        {"exec/none", ""},
        {"./tool", ""},  // has a parent: never searched in PATH
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zv::directories::FindExecutableInPath(c.name), c.expected) << c.name;
    }
}

}  // namespace
