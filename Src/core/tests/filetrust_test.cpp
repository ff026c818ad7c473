// Which part of a path another user could change: the path as written, as
// it resolves, and the folders of the links met on the way.
#include "core/host/FileTrust.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <functional>
#include <string>
#include <vector>

#include "core/host/UniqueFd.h"
#include "temp_folder.h"

namespace {

namespace fs = boost::filesystem;

class FileTrust : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the folders' owners need root";
    }
    // A folder below the top with the mode given (the umask left out).
    std::string Folder(const std::string& name, mode_t mode = 0755) {
        const std::string path = top.str(name);
        fs::create_directories(path);
        EXPECT_EQ(0, ::chmod(path.c_str(), mode));
        return path;
    }
    std::string File(const std::string& name) {
        const std::string path = top.str(name);
        zvtest::WriteFile(path, "#!/bin/sh\n");
        EXPECT_EQ(0, ::chmod(path.c_str(), 0755));
        return path;
    }
    void Link(const std::string& target, const std::string& name) {
        ASSERT_EQ(0, ::symlink(target.c_str(), top.str(name).c_str())) << name;
    }

    zvtest::TempFolder top{"zv-filetrust"};
};

// Each case builds a tree below the top and names a path in it; the first
// part found untrusted (empty when none) and where the path leads.
TEST_F(FileTrust, LinksDotsAndOpenFoldersOnTheWayAreFound) {
    const struct {
        const char* name;
        std::function<void()> build;
        std::string path;
        std::string untrusted;  // below the top; "" for none
        std::string resolved;   // below the top; "" when not asserted
    } cases[] = {
        {"a chain of links, relative and absolute, to a trusted file",
         [&] {
             Folder("a");
             File("a/run");
             Link("run", "a/one");
             Link(top.str("a/one"), "a/two");
             Link("./two", "a/three");
         },
         "a/three", "", "a/run"},
        {"a relative link out of its folder into a group-writable one",
         [&] {
             Folder("g", 0775);
             File("g/run");
             Folder("b");
             Link("../g/run", "b/run");
         },
         "b/run", "g", "g/run"},
        {"a '..' after a link leaves the link's target, not its folder",
         [&] {
             Folder("open", 01777);
             Folder("open/sub");
             File("open/run");
             Folder("c");
             Link(top.str("open/sub"), "c/sub");
             File("c/run");
         },
         "c/sub/../run", "open", "open/run"},
        {"a link to a target that does not exist yet, in a sticky folder",
         [&] {
             Folder("sticky", 01777);
             Folder("d");
             Link(top.str("sticky/later"), "d/run");
         },
         "d/run", "sticky", "sticky/later"},
        {"a missing file in a trusted folder is passed over", [&] { Folder("e"); },
         "e/missing/deeper", "", "e/missing/deeper"},
        {"a link whose own folder another user may write",
         [&] {
             Folder("f");
             File("f/run");
             Folder("hop", 0777);
             Link(top.str("f/run"), "hop/run");
         },
         "hop/run", "hop", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.build();
        std::string resolved;
        const ywCore::UntrustedPart_t part =
            ywCore::FindUntrustedPart(top.str(c.path), top.str(), &resolved);
        EXPECT_EQ(c.untrusted.empty() ? "" : top.str(c.untrusted), part.path) << part.reason;
        if (!c.resolved.empty()) {
            EXPECT_EQ(top.str(c.resolved), resolved);
        }
    }
}

// What cannot be followed to its end is not trusted: a loop of links, a
// name longer than a file name may be, a path longer than PATH_MAX.
TEST_F(FileTrust, PathsThatCannotBeFollowedAreNotTrusted) {
    Folder("loop");
    Link(top.str("loop/b"), "loop/a");
    Link(top.str("loop/a"), "loop/b");
    Folder("long");
    File("long/run");
    Link(top.str("long/") + std::string(NAME_MAX + 1, 'n'), "long/run-long");
    std::string deep = top.str("deep");
    fs::create_directories(deep);
    // Each part short, the whole longer than PATH_MAX, every folder there
    // (made, and removed at the end, one below the other: no path call
    // reaches that deep).
    const std::string part(200, 'd');
    std::vector<ywCore::UniqueFd> chain;
    chain.emplace_back(::open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct RemoveChain {
        const std::vector<ywCore::UniqueFd>& chain;
        const std::string& part;
        ~RemoveChain() {
            for (std::size_t i = chain.size(); i-- > 1;) {
                ::unlinkat(chain[i - 1].get(), part.c_str(), AT_REMOVEDIR);
            }
        }
    } removeChain{chain, part};
    while (chain.back() && deep.size() <= PATH_MAX) {
        deep += "/" + part;
        ASSERT_EQ(0, ::mkdirat(chain.back().get(), part.c_str(), 0755)) << deep.size();
        chain.emplace_back(
            ::openat(chain.back().get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    ASSERT_TRUE(chain.back());
    const struct {
        const char* name;
        std::string path;
        std::string reason;
    } cases[] = {
        {"a loop", top.str("loop/a"), "links that cannot be followed (Too many levels"},
        {"a name over NAME_MAX", top.str("long/") + std::string(NAME_MAX + 1, 'n'),
         "links that cannot be followed (File name too long)"},
        {"a link to a name over NAME_MAX", top.str("long/run-long"),
         "links that cannot be followed (File name too long)"},
        {"a path over PATH_MAX", deep + "/run",
         "links that cannot be followed (File name too long)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ywCore::UntrustedPart_t part = ywCore::FindUntrustedPart(c.path, top.str());
        EXPECT_FALSE(part.path.empty());
        EXPECT_EQ(0u, part.reason.find(c.reason)) << part.reason;
    }
}

}  // namespace
