// The property table of the process globals: every name and its value, exact
// look-ups, and what each gatherer does when its system call fails.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/settings/globals.h"
#include "globals_test_support.h"
#include "log_capture.h"
#include "os_release.h"

namespace {

using globals_test::FreedLists;
using globals_test::GlobalsTest;

bool Contains(const std::vector<std::string>& texts, const std::string& text) {
    for (const auto& t : texts) {
        if (t == text) return true;
    }
    return false;
}

const char* const kOsNames[] = {"RUNTIME_OSTYPE",   "OSTYPE",   "RUNTIME_OSVERSION", "OSVERSION",
                                "RUNTIME_OSDISTRO", "OSDISTRO", "RUNTIME_CPU",       "AGENTCPU"};

TEST_F(GlobalsTest, GatheringFillsEveryPropertyOfTheTable) {
    host.files["/etc/machine-id"] = "3d1219c7c4c5404aaa1f6d2a48adfda4\n";
    ::setenv("zv_app_log", "/var/log/zv", 1);

    // The distribution is the one the build machine names, not the host's.
    const std::string distro = zvtest::BuildMachineDistro();
    const std::pair<const char*, std::string> expected[] = {
        {"COMPUTERNAME", "host1"},
        {"HOSTNAMECOMPUTERNAME", "host1"},
        {"FQDNCOMPUTERNAME", "host1.example.test"},
        {"CANONICALNAME", "host1.example.test"},
        {"COMPUTERTEXTUALSID", "3d1219c7c4c5404aaa1f6d2a48adfda4"},
        {"OS_PROCESSOR_ARCHITECTURE", "x64"},
        {"NUMPROCESSORS", "8"},
        {"PROCESSTOKENUSER", "alice"},
        {"RUNTIME_OSTYPE", "Linux"},
        {"OSTYPE", "LINUX"},
        {"RUNTIME_OSVERSION", "6.1.0.55"},
        {"OSVERSION", "6.1.0.55"},
        {"RUNTIME_OSDISTRO", "#1 SMP PREEMPT test"},
        {"OSDISTRO", distro},
        {"RUNTIME_CPU", "x86_64"},
        {"AGENTCPU", "x64"},
        {"zv_app_log", "/var/log/zv"},
    };
    ASSERT_TRUE(Globals()->IsInitialized());
    for (const auto& entry : expected) {
        const auto found = Globals()->GetPropertyValue(entry.first);
        EXPECT_TRUE(found.first) << entry.first;
        EXPECT_EQ(found.second, entry.second) << entry.first;
    }
    // The address list is released once, when the gatherer is done with it.
    EXPECT_EQ(FreedLists().load(), 1);

    const auto texts = zvtest::TakeLogTexts();
    const std::vector<std::string> lines = {
        "called. Computer's Name: host1",
        "Computer's Textual Sid: 3d1219c7c4c5404aaa1f6d2a48adfda4",
        "globals::getHardwareInfo() called.",
        "Processor Architecture: x64",
        "Number Processors: 8",
        "globals::getUserInfo() called.",
        "Process Token User: alice",
        "OS type [LINUX], runtime OS type [Linux]",
        "OS version [6.1.0.55]",
        "OS distro [" + distro + "], runtime OS distro [#1 SMP PREEMPT test]",
        "RUNTIME_CPU [x86_64]",
        "AGENTCPU [x64]",
        "log directory [/var/log/zv]",
        "completed"};
    for (const std::string& line : lines) {
        EXPECT_TRUE(Contains(texts, line)) << line;
    }
}

TEST_F(GlobalsTest, LookupsAreExactAndLeaveTheOutputOfAMissOnlyAsItWas) {
    ASSERT_TRUE(Has("COMPUTERNAME"));
    // Case-sensitive names.
    for (const char* other : {"computername", "ComputerName", "ZV_APP_LOG", "NoSuchName"}) {
        std::string value = "unchanged";
        EXPECT_FALSE(Globals()->FindProperty(other, value)) << other;
        EXPECT_EQ(value, "unchanged");
        EXPECT_FALSE(Globals()->GetProperty(other, value)) << other;
        EXPECT_EQ(value, "unchanged");
        EXPECT_EQ(Globals()->GetPropertyValue(other), std::make_pair(false, std::string()));
    }
    std::string value;
    EXPECT_TRUE(Globals()->GetProperty("COMPUTERNAME", value));
    EXPECT_EQ(value, "host1");
}

TEST_F(GlobalsTest, AddressLookupResultsDecideTheFullyQualifiedName) {
    struct Case {
        const char* what;
        int error;
        std::vector<std::string> names;
        bool canonicalSet;
        const char* canonical;
        const char* fqdn;
    };
    const Case cases[] = {
        {"first named entry wins",
         0,
         {"", "a.example.test", "b.example.test"},
         true,
         "a.example.test",
         "a.example.test"},
        {"no entry has a name", 0, {"", ""}, true, "", "host1"},
        {"lookup fails", EAI_NONAME, {"x.example.test"}, false, "", "host1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ywCore::globals::destroy();
        host.addrInfoError = c.error;
        host.canonicalNames = c.names;
        FreedLists() = 0;
        zvtest::ClearLog();
        EXPECT_EQ(Has("CANONICALNAME"), c.canonicalSet);
        EXPECT_EQ(Value("CANONICALNAME"), c.canonical);
        EXPECT_EQ(Value("FQDNCOMPUTERNAME"), c.fqdn);
        EXPECT_EQ(Value("HOSTNAMECOMPUTERNAME"), "host1");
        EXPECT_EQ(FreedLists().load(), c.error == 0 ? 1 : 0);
        const bool reported = Contains(zvtest::TakeLogTexts(), std::string("error getaddrinfo: ") +
                                                                   ::gai_strerror(EAI_NONAME));
        EXPECT_EQ(reported, c.error != 0);
        EXPECT_TRUE(Globals()->IsInitialized());
    }
}

TEST_F(GlobalsTest, UnameFailureLeavesOutOperatingSystemFactsOnly) {
    host.unameError = EFAULT;
    ::setenv("zv_app_log", "/logs", 1);
    EXPECT_TRUE(Globals()->IsInitialized());
    for (const char* name : kOsNames) EXPECT_FALSE(Has(name)) << name;
    EXPECT_EQ(Value("zv_app_log"), "/logs");
    EXPECT_EQ(Value("COMPUTERNAME"), "host1");
    const auto lines = zvtest::TakeLog();
    bool reported = false;
    for (const auto& line : lines) {
        if (line.text == "uname() failed with error [14], (0xe) - " + std::string(::strerror(14))) {
            reported = true;
            EXPECT_EQ(line.level, ywCore::logger::error);
        }
    }
    EXPECT_TRUE(reported);
}

TEST_F(GlobalsTest, FailedUserAndProcessorQueriesGiveFallbackValues) {
    host.userFails = true;
    host.processors = -1;
    EXPECT_EQ(Value("PROCESSTOKENUSER"), "Unknown");
    EXPECT_EQ(Value("NUMPROCESSORS"), "0");
    EXPECT_TRUE(Contains(zvtest::TakeLogTexts(), "GetThreadUserNameEx failed: no user entry"));
    EXPECT_TRUE(Globals()->IsInitialized());
}

TEST_F(GlobalsTest, LogDirectoryComesFromANonEmptyVariableOnly) {
    struct Case {
        const char* value;  // null: not set
        bool set;
    };
    for (const Case c : {Case{nullptr, false}, Case{"", false}, Case{"/x/y", true}}) {
        ywCore::globals::destroy();
        if (c.value) {
            ::setenv("zv_app_log", c.value, 1);
        } else {
            ::unsetenv("zv_app_log");
        }
        zvtest::ClearLog();
        EXPECT_EQ(Has("zv_app_log"), c.set) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(Contains(zvtest::TakeLogTexts(), "log directory [/x/y]"), c.set);
    }
}

TEST_F(GlobalsTest, HostNameFailureLeavesAnEmptyTableUntilInitializeSucceeds) {
    host.hostNameError = EINVAL;
    ywCore::globals* g = Globals();
    EXPECT_FALSE(g->IsInitialized());
    EXPECT_FALSE(g->GetPropertyValue("COMPUTERNAME").first);
    EXPECT_FALSE(g->GetPropertyValue("AGENTCPU").first);
    const auto lines = zvtest::TakeLog();
    bool failed = false;
    for (const auto& line : lines) {
        if (line.text.rfind("failed. Message: ", 0) == 0) {
            failed = true;
            EXPECT_EQ(line.level, ywCore::logger::error);
            EXPECT_NE(line.text.find("failed, error [no name]"), std::string::npos);
        }
        EXPECT_NE(line.text, "completed");
    }
    EXPECT_TRUE(failed);

    // A repeated failure changes nothing.
    ywCore::globals::Initialize();
    EXPECT_FALSE(g->IsInitialized());

    host.hostNameError = 0;
    ywCore::globals::Initialize();
    EXPECT_TRUE(g->IsInitialized());
    EXPECT_EQ(g, Globals());
    EXPECT_EQ(g->GetPropertyValue("COMPUTERNAME").second, "host1");
    EXPECT_EQ(g->GetPropertyValue("AGENTCPU").second, "x64");
    EXPECT_EQ(host.computerNameCalls, 3);

    // Once complete, Initialize gathers nothing again.
    ywCore::globals::Initialize();
    EXPECT_EQ(host.computerNameCalls, 3);
}

TEST_F(GlobalsTest, DestroyedGlobalsGatherAfreshOnNextUse) {
    EXPECT_EQ(Value("COMPUTERNAME"), "host1");
    ywCore::globals::destroy();
    host.hostName = "host2";
    host.canonicalNames = {};
    EXPECT_EQ(Value("COMPUTERNAME"), "host2");
    EXPECT_EQ(Value("FQDNCOMPUTERNAME"), "host2");
    EXPECT_EQ(host.computerNameCalls, 2);
}

// The first logger set-up creates the globals, and a later set-up does not
// gather again.
TEST_F(GlobalsTest, LoggerInitializeGathersOnce) {
    ywCore::logger::instance()->initialize(0, 0x1F, 0, 0, "globals_tests");
    EXPECT_EQ(host.computerNameCalls, 1);
    ywCore::logger::instance()->initialize(nullptr);
    EXPECT_EQ(host.computerNameCalls, 1);
    EXPECT_TRUE(Globals()->IsInitialized());
}

}  // namespace
