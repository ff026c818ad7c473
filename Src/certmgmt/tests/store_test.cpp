// Certificate store folders under the program directory: names, modes,
// creation, existence and deletion.
#include "certmgmt/CertSystemStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <string>

#include "core/errors/exceptions.h"
#include "core/host/directories.h"
#include "log_capture.h"
#include "temp_folder.h"

namespace {

using ywCertMgmt::CertSystemStore;
namespace fs = boost::filesystem;

mode_t ModeOf(const fs::path& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

class StoreTest : public zvtest::FreshLogCaptureTest {
protected:
    void TearDown() override {
        boost::system::error_code ec;
        fs::remove_all(Path(), ec);
        zvtest::FreshLogCaptureTest::TearDown();
    }
    static std::string Name() { return "zvtest-certstore-" + std::to_string(::getpid()); }
    static fs::path Path() { return fs::path(zv::directories::GetProgramDirectory()) / Name(); }
};

TEST_F(StoreTest, StoreFoldersAreMadeWithMode0750) {
    const mode_t previous = ::umask(0);
    const std::string path = CertSystemStore::StorePath(Name(), false, 0);
    ::umask(previous);
    EXPECT_EQ(fs::path(path), Path());
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(ModeOf(path), 0750u);

    // An existing store gets its mode back; the set-group-id bit stays.
    ::chmod(path.c_str(), 02777);
    EXPECT_EQ(CertSystemStore::CreateStore(Name(), 0x20000), 0u);
    EXPECT_EQ(ModeOf(path), 02750u);
    EXPECT_TRUE(zvtest::AnyLogContains("path [" + path + "], permissions [02750]"));

    // A read-only path creates nothing.
    fs::remove(path);
    EXPECT_EQ(CertSystemStore::StorePath(Name(), true, 0), path);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(StoreTest, StoreNamesAreOnePathComponent) {
    const fs::path program(zv::directories::GetProgramDirectory());
    const mode_t programMode = ModeOf(program);
    const std::string refused[] = {"/" + Name(), "a/b", Name() + "/", ".", "..",
                                   "a\x01" "b", std::string("a\0b", 3), "a\nb"};
    for (const auto& name : refused) {
        const auto expectRefused = [&](const char* operation, auto call) {
            try {
                call();
                ADD_FAILURE() << operation << " accepted [" << name << "]";
            } catch (const w32_exception& e) {
                EXPECT_EQ(e.GetErrorCode(), 22u) << operation;
                // what() ends at a NUL inside the name.
                EXPECT_STREQ(e.what(), ("invalid store name [" + name + "]").c_str()) << operation;
            }
        };
        expectRefused("StorePath", [&] { CertSystemStore::StorePath(name, false, 0); });
        expectRefused("CreateStore", [&] { CertSystemStore::CreateStore(name, 0); });
        expectRefused("ExistsStore", [&] { CertSystemStore::ExistsStore(name, 0); });
        expectRefused("DeleteStore", [&] { CertSystemStore::DeleteStore(name, 0); });
        EXPECT_EQ(CertSystemStore::DeleteStoreImpl(name, 0), 22u);
    }
    EXPECT_FALSE(fs::exists(program / "a"));

    // The empty name would be the program directory itself.
    try {
        CertSystemStore::DeleteStore("", 0);
        ADD_FAILURE() << "the program directory was deleted";
    } catch (const w32_exception& e) {
        EXPECT_EQ(e.GetErrorCode(), 22u);
        EXPECT_STREQ(e.what(), "Store name was not provided");
    }
    // Only an empty folder is removed: the program directory holds the program.
    EXPECT_EQ(CertSystemStore::DeleteStoreImpl("", 0), 17u);
    EXPECT_THROW(CertSystemStore::DeleteMachineStore(""), w32_exception);
    EXPECT_THROW(CertSystemStore::DeleteUserStore(""), w32_exception);
    EXPECT_TRUE(fs::is_directory(program));
    EXPECT_EQ(ModeOf(program), programMode);

    EXPECT_EQ(CertSystemStore::CreateStore(Name(), 0), 0u);
    EXPECT_EQ(CertSystemStore::ExistsStore(Name(), 0), 0u);
}

TEST_F(StoreTest, ExistsOnlyForAFolder) {
    EXPECT_EQ(CertSystemStore::ExistsStore(Name(), 0), 2u);
    zvtest::WriteFile(Path().string(), "not a folder");
    EXPECT_EQ(CertSystemStore::ExistsStore(Name(), 0), 2u);
    EXPECT_EQ(CertSystemStore::CreateStore(Name(), 0), 2u);
    fs::remove(Path());
    fs::create_directory(Path());
    for (const DWORD flags : {0x0ul, 0x20000ul, 0x10000ul}) {
        EXPECT_EQ(CertSystemStore::ExistsStore(Name(), flags), 0u) << flags;
    }
}

TEST_F(StoreTest, DeletionRemovesOnlyEmptyStores) {
    const auto storeWith = [](const char* content) {
        boost::system::error_code ec;
        fs::remove_all(Path(), ec);
        fs::create_directory(Path());
        if (std::string(content) == "file") zvtest::WriteFile((Path() / "a.pem").string(), "x");
        if (std::string(content) == "folder") fs::create_directory(Path() / "sub");
    };
    const struct {
        const char* content;  // "none" (missing), "empty", "file", "folder"
        DWORD impl;
        std::size_t machine;
        bool remains;
    } cases[] = {
        {"none", 9, 0, false},
        {"empty", 0, 1, false},
        {"file", 17, 0, true},
        {"folder", 17, 0, true},
    };
    for (const auto& c : cases) {
        const bool missing = std::string(c.content) == "none";
        if (missing) {
            boost::system::error_code ec;
            fs::remove_all(Path(), ec);
        } else {
            storeWith(c.content);
        }
        EXPECT_EQ(CertSystemStore::DeleteStoreImpl(Name(), 0), c.impl) << c.content;
        EXPECT_EQ(fs::exists(Path()), c.remains) << c.content;

        if (!missing) storeWith(c.content);
        zvtest::ClearLog();
        EXPECT_EQ(CertSystemStore::DeleteMachineStore(Name()), c.machine) << c.content;
        EXPECT_EQ(fs::exists(Path()), c.remains) << c.content;
        if (c.remains) {
            EXPECT_EQ(zvtest::LinesContaining(" - Store[" + Name() + "] is not empty, file count [1]")
                          .size(),
                      3u)
                << c.content;
        }
    }
    // DeleteStore takes everything with it.
    storeWith("file");
    EXPECT_EQ(CertSystemStore::DeleteStore(Name(), 0), 0u);
    EXPECT_FALSE(fs::exists(Path()));
    EXPECT_TRUE(zvtest::AnyLogContains("path [" + Path().string() + "], count [2], returns [0]"));
    EXPECT_EQ(CertSystemStore::DeleteStore(Name(), 0), 0u);
    storeWith("empty");
    EXPECT_EQ(CertSystemStore::DeleteUserStore(Name()), 1u);
}

TEST_F(StoreTest, FixPathSecurityDoesNotFollowLinks) {
    zvtest::TempFolder folder("store_test");
    const fs::path target = folder.path() / "target";
    const fs::path link = folder.path() / "link";
    fs::create_directory(target);
    ::chmod(target.c_str(), 0777);
    fs::create_directory_symlink(target, link);
    EXPECT_EQ(CertSystemStore::FixPathSecurity(link.string()), 20u);
    EXPECT_EQ(ModeOf(target), 0777u);
    const auto lines = zvtest::LinesContaining("path [" + link.string() + "], permissions [0");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ywCore::logger::warning);

    EXPECT_EQ(CertSystemStore::FixPathSecurity((folder.path() / "missing").string()), 2u);
    EXPECT_EQ(CertSystemStore::FixPathSecurity(target.string()), 0u);
    EXPECT_EQ(ModeOf(target), 0750u);
}

}  // namespace
