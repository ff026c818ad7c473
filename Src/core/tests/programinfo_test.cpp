// The one-line program description and the console messages that wait for
// ENTER.
#include "core/settings/ProgramInfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem/path.hpp>
#include <sstream>
#include <string>

#include "console_capture.h"
#include "core/host/directories.h"
#include "globals_test_support.h"
#include "log_capture.h"
#include "os_release.h"

namespace {

using globals_test::GlobalsTest;

class ProgramInfoTest : public GlobalsTest {
protected:
    void SetUp() override {
        host.release = "5.4.0-generic";  // OSVERSION 5.4.0.0
        GlobalsTest::SetUp();
    }
};

std::string ProgramFileName() {
    return boost::filesystem::path(zv::directories::GetProgramPath()).filename().string();
}

TEST_F(ProgramInfoTest, InfoTextNamesProgramVersionAndSystem) {
    // The build's distribution, the OS version and the agent's CPU.
    const std::string system = zvtest::BuildMachineDistro() + " 5.4.0.0 x64";
    const struct {
        const char* name;
        const char* version;
        const char* extra;
        std::string expected;
        std::string nameAfter;
        const char* versionAfter;
    } cases[] = {
        {"prog", "1.2", "", "prog 1.2 [" + system + "]\n", "prog", "1.2"},
        {"prog", "", "", "prog 2023.4.0.1193 [" + system + "]\n", "prog", "2023.4.0.1193"},
        {"prog", "1.2", "(debug build)", "prog 1.2 [" + system + "] (debug build)\n", "prog",
         "1.2"},
        {"", "9", "", ProgramFileName() + " 9 [" + system + "]\n", ProgramFileName(), "9"},
    };
    for (const auto& c : cases) {
        std::string name = c.name;
        std::string version = c.version;
        EXPECT_EQ(ywCore::GetProgramInfoText(name, version, c.extra), c.expected);
        EXPECT_EQ(name, c.nameAfter);
        EXPECT_EQ(version, c.versionAfter);
    }
}

TEST_F(ProgramInfoTest, InfoTextLeavesPropertiesTheGlobalsLackEmpty) {
    host.unameError = EFAULT;
    ywCore::globals::destroy();
    std::string name = "prog";
    std::string version = "1.2";
    EXPECT_EQ(ywCore::GetProgramInfoText(name, version, ""), "prog 1.2 [  ]\n");
}

TEST_F(ProgramInfoTest, MessageShowsCaptionTextAndPromptThenReturnsOne) {
    const struct {
        const char* caption;
        const char* input;
    } cases[] = {
        {"", "\n"},          // empty caption: an empty first line
        {"Caption", ""},     // input at its end: no wait
        {"Caption", "x\n"},  // ENTER after another line
    };
    for (const auto& c : cases) {
        std::istringstream in(c.input);
        std::ostringstream out;
        zvtest::ClearLog();
        EXPECT_EQ(ywCore::ShowMessage("the text", c.caption, 0, in, out), 1);
        const std::string head =
            std::string(c.caption) + "\nthe text\nPress ENTER to continue...\n";
        EXPECT_EQ(out.str().substr(0, head.size()), head) << c.caption;
        bool logged = false;
        for (const auto& line : zvtest::TakeLog()) logged |= line.text == "returns [1]";
        EXPECT_TRUE(logged);
    }
}

TEST_F(ProgramInfoTest, ProcessMessageAnnouncesTheProcessId) {
    const std::string pid = std::to_string(::getpid());
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {{"/opt/zv/bin/prog", "/opt/zv/bin/prog"}, {"", ProgramFileName()}};
    for (const auto& c : cases) {
        zvtest::ConsoleRedirect console("\n");
        EXPECT_EQ(ywCore::ShowProcessMessage(c.name), 1);
        EXPECT_EQ(console.output(), "Attach Debugger Now\nPID [" + pid + "] - " + c.shown +
                                        "\nPress ENTER to continue...\n");
    }
}

}  // namespace
