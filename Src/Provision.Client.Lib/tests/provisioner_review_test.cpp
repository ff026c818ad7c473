// The command-line provisioner under hostile input: password files that do
// not end or are far larger than any password.
#include <gtest/gtest.h>

#include <string>

#include "Provision.Client.Lib/CmdLineProvisioner.h"
#include "Provision.Client.Lib/Limits.h"
#include "temp_folder.h"

namespace {

using ProvisionClientLib::CmdLineProvisioner;

// Lowers the password-file bound for one test.
struct PasswordFileBound {
    explicit PasswordFileBound(std::size_t bytes) {
        ProvisionClientLib::kMaxPasswordFileBytes = bytes;
    }
    ~PasswordFileBound() { ProvisionClientLib::kMaxPasswordFileBytes = m_saved; }
    std::size_t m_saved = ProvisionClientLib::kMaxPasswordFileBytes;
};

TEST(PasswordFileReview, ReadingStopsAtTheBoundInsteadOfFillingTheMemory) {
    zvtest::TempFolder folder{"zv-provreview"};
    const PasswordFileBound bound(4096);
    struct Case {
        const char* what;
        std::string content;
        bool found;
        std::string password;
    };
    const Case cases[] = {
        {"password line within the bound",
         std::string(4000, '\n') + "  pw  \n" + std::string(100000, 'x'), true, "pw"},
        {"one line longer than the bound", std::string(5000, 'x') + "\n", false, ""},
        {"blank lines past the bound", std::string(5000, ' ') + "\npw\n", false, ""},
    };
    for (const Case& c : cases) {
        const std::string file = folder.str("pwd.txt");
        zvtest::WriteFile(file, c.content);
        ywCore::CommandLineArgs args;
        args.Set("pwd_file", file.c_str());
        utf_string password;
        EXPECT_EQ(c.found, CmdLineProvisioner::ReadPasswordFile(args, password)) << c.what;
        EXPECT_EQ(c.password, password) << c.what;
    }
    // A device without end gives no password rather than never returning.
    ywCore::CommandLineArgs endless;
    endless.Set("pwd_file", "/dev/zero");
    utf_string password;
    EXPECT_FALSE(CmdLineProvisioner::ReadPasswordFile(endless, password));
    EXPECT_TRUE(password.empty());
}

}  // namespace
