// Host and provisioning properties: the key set, order and value forms the
// server receives, the address and log-level helpers, and log file paths.
#include "AsyncRpcCommon/tasks/HostProperties.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/utsname.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "core/host/BootTime.h"
#include "core/host/directories.h"
#include "core/logging/logger.h"
#include "core/settings/fileutils.h"
#include "core/settings/globals.h"
#include "log_capture.h"
#include "netsys/AddressList.h"

namespace {

using ywAsyncRpcCommon::CPropertyMap;
namespace pt = boost::posix_time;

// The globals of a made-up host: uname answers (or fails, which leaves the
// operating-system facts and "AGENTCPU" unset) and no name look-up leaves
// the machine.
class HostProperties : public ::testing::Test {
protected:
    void SetUp() override { UseHost(true); }
    void TearDown() override {
        ywCore::globals::destroy();
        ywCore::logger::destroy();
        ywCore::SetHostFacts(m_previous);
    }

    void UseHost(bool unameWorks) {
        ywCore::globals::destroy();
        ywCore::logger::destroy();
        ywCore::HostFacts facts = ywCore::SystemHostFacts();
        facts.readFile = [](const std::string& path, std::string& text) {
            text = path == "/var/lib/dbus/machine-id" ? "0123456789abcdef0123456789abcdef\n" : "";
            return !text.empty();
        };
        facts.uname = [unameWorks](struct utsname& fields) {
            if (!unameWorks) return EIO;
            std::strcpy(fields.sysname, "Linux");
            std::strcpy(fields.release, "6.1.55-1-lts");
            std::strcpy(fields.version, "#1 SMP test");
            std::strcpy(fields.machine, "x86_64");
            return 0;
        };
        facts.getAddrInfo = [](const char*, const char*, const addrinfo*, addrinfo**) {
            return EAI_NONAME;
        };
        facts.processorsOnline = [] { return 4L; };
        facts.userName = [] { return std::string("root"); };
        const auto replaced = ywCore::SetHostFacts(facts);
        if (!m_replaced) m_previous = replaced;
        m_replaced = true;
        zvtest::StartLogCapture(0x1F);
        ywCore::globals::instance();
        zvtest::ClearLog();
    }

    static std::vector<std::string> Keys(const CPropertyMap& map) {
        std::vector<std::string> keys;
        for (const auto& entry : map) keys.push_back(entry.first);
        return keys;
    }

    // Position of the first captured line holding the text; -1 when none.
    static long LineOf(const std::string& text) {
        const auto lines = zvtest::LogTexts();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
        }
        return -1;
    }

private:
    ywCore::HostFacts m_previous;
    bool m_replaced = false;
};

const char* const kGlobalKeys[] = {
    "FQDNCOMPUTERNAME",
    "HOSTNAMECOMPUTERNAME",
    "COMPUTERTEXTUALSID",
    "OSVERSION",
    "OSTYPE",
    "DOMAINNAME",
    "FLATDOMAINNAME",
    "ISSTANDALONE",
    "DNSDOMAINNAME",
    "CANONICALNAME",
    "DISTINGUISHEDNAME",
    "NUMPROCESSORS",
    "OS_PROCESSOR_ARCHITECTURE",
    "PROCESSTOKENUSER",
    "OSDISTRO",
    "RUNTIME_OSTYPE",
    "RUNTIME_OSVERSION",
    "RUNTIME_OSDISTRO",
};

TEST_F(HostProperties, ProvisionDataHoldsTheKeysInOrderWithTheirValueForms) {
    CPropertyMap map;
    ywAsyncRpcCommon::AddProvisionInformation(map, "dev-1", ywAsyncRpcCommon::kQueryIpNone);

    // Every global the host set, none it did not, nothing more.
    CPropertyMap expected{{"COMPUTERNAME", ""},   {"deviceID", ""},       {"FILEVERSION", ""},
                          {"PRODUCTVERSION", ""}, {"LastBootUpTime", ""}, {"LogLevel", ""},
                          {"AgentCPU", ""}};
    for (const char* key : kGlobalKeys) {
        if (ywCore::globals::instance()->GetPropertyValue(key).first) expected.Set(key, "");
    }
    EXPECT_EQ(Keys(map), Keys(expected));
    EXPECT_TRUE(map.Has("OSDISTRO"));
    EXPECT_FALSE(map.Has("DOMAINNAME"));

    EXPECT_EQ(map.GetValue("COMPUTERNAME"), ywCore::GetComputerName(true));
    EXPECT_EQ(map.GetValue("deviceID"), "dev-1");
    EXPECT_EQ(map.GetValue("OSVERSION"), "6.1.0.55");
    EXPECT_EQ(map.GetValue("COMPUTERTEXTUALSID"),
              ywCore::globals::instance()->GetPropertyValue("COMPUTERTEXTUALSID").second);
    EXPECT_EQ(map.GetValue("FILEVERSION"), "2023.4.0.1193");
    EXPECT_EQ(map.GetValue("PRODUCTVERSION"), map.GetValue("FILEVERSION"));
    EXPECT_EQ(map.GetValue("LogLevel"), "VERBOSE");
    EXPECT_EQ(map.GetValue("AgentCPU"), "x64");

    const std::string boot = map.GetValue("LastBootUpTime");
    EXPECT_TRUE(
        std::regex_match(boot, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?)")))
        << boot;
    const pt::time_duration drift = pt::from_iso_extended_string(boot) - ywCore::GetBootTime();
    EXPECT_LT(std::abs(drift.total_milliseconds()), 1000) << boot;

    // The order of writing shows in the log: name, globals in table order,
    // versions, boot time, log level, processor, and the whole map last.
    std::vector<long> order = {
        LineOf("COMPUTERNAME [" + map.GetValue("COMPUTERNAME") + "], deviceID [dev-1]")};
    for (const char* key : kGlobalKeys)
        order.push_back(LineOf(std::string("property name [") + key + "]"));
    for (const char* text : {"file property name [FILEVERSION], value [2023.4.0.1193], product "
                             "property name [PRODUCTVERSION]",
                             "LastBootUpTime [", "LogLevel [VERBOSE]", "agentCPU [x64]",
                             "Base provision data: ?? key=[AgentCPU], value=[x64] ?? key="}) {
        order.push_back(LineOf(text));
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_GE(order[i], 0) << "step " << i << " not logged";
        if (i > 0) {
            EXPECT_GT(order[i], order[i - 1]) << "step " << i << " out of order";
        }
    }
    EXPECT_GE(LineOf("property name [DOMAINNAME], value [], return code [0]"), 0);
    EXPECT_GE(LineOf("property name [OSTYPE], value [LINUX], return code [1]"), 0);
}

TEST_F(HostProperties, UnsetAgentCpuIsWrittenEmptyAndExistingSpellingsAndIdsStay) {
    UseHost(false);  // no uname: no operating-system facts, no "AGENTCPU"
    CPropertyMap map{{"agentcpu", "old"}, {"DeviceId", "kept"}};
    ywAsyncRpcCommon::AddProvisionInformation(map, "", ywAsyncRpcCommon::kQueryIpNone);
    ASSERT_TRUE(map.Has("AgentCPU"));
    EXPECT_EQ(map.find("AGENTCPU")->first, "agentcpu");
    EXPECT_EQ(map.GetValue("AgentCPU"), "");
    EXPECT_EQ(map.GetValue("deviceID"), "kept");
    EXPECT_EQ(map.find("deviceid")->first, "DeviceId");
    EXPECT_FALSE(map.Has("OSVERSION"));
    EXPECT_FALSE(map.Has("RUNTIME_OSTYPE"));
}

TEST_F(HostProperties, TheProvisionLineHidesSecretValuesAlreadyInTheMap) {
    CPropertyMap map{{"ProxyPassword", "pw-123"}, {"sharedSecret", "sh-456"}, {"note", "plain"}};
    ywAsyncRpcCommon::AddProvisionInformation(map, "dev-1", ywAsyncRpcCommon::kQueryIpNone);
    const auto lines = zvtest::LinesContaining("Base provision data: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ywCore::logger::info);
    const std::string& text = lines[0].text;
    EXPECT_NE(text.find("key=[ProxyPassword], value=[*censored*]"), std::string::npos) << text;
    EXPECT_NE(text.find("key=[sharedSecret], value=[*censored*]"), std::string::npos) << text;
    EXPECT_NE(text.find("key=[note], value=[plain]"), std::string::npos) << text;
    for (const auto& line : zvtest::CapturedLog()) {
        EXPECT_EQ(line.full.find("pw-123"), std::string::npos) << line.full;
        EXPECT_EQ(line.full.find("sh-456"), std::string::npos) << line.full;
    }
}

TEST_F(HostProperties, LogLevelNameFollowsTheLoggersSwitchAndLowestLevel) {
    struct Case {
        bool enabled;
        std::uint64_t mask;
        const char* name;
    };
    const Case cases[] = {{false, 0x1F, "OFF"},  {true, 0, "OFF"},       {true, 12, "INFO"},
                          {true, 0x10, "ERROR"}, {true, 0x3, "VERBOSE"}, {true, 0x1A, "DEBUG"},
                          {true, 0x20, "OFF"}};
    auto* log = ywCore::logger::instance();
    for (const Case& c : cases) {
        log->set_log_levels(c.mask);
        log->set_enabled(c.enabled);
        EXPECT_EQ(ywAsyncRpcCommon::GetLogLevelName(), c.name) << c.enabled << " " << c.mask;
    }

    log->set_enabled(false);
    CPropertyMap map;
    ywAsyncRpcCommon::AddProvisionInformation(map, "", ywAsyncRpcCommon::kQueryIpNone);
    EXPECT_EQ(map.GetValue("LogLevel"), "OFF");
}

TEST_F(HostProperties, AddressesAreNumberedAndLoopbackFreeOnlyWhenAskedFor) {
    ywnetsys::address_list_t all;
    ywnetsys::address_list_t ip4;
    ASSERT_EQ(ywnetsys::GetIpAddresses("", all), 0);
    ASSERT_EQ(ywnetsys::GetIp4Addresses("", ip4), 0);
    ywnetsys::RemoveLoopbackIpAddresses(all);
    ywnetsys::RemoveLoopbackIpAddresses(ip4);

    CPropertyMap none;
    ywAsyncRpcCommon::AddProvisionInformation(none, "", ywAsyncRpcCommon::kQueryIpNone);
    for (const auto& entry : none)
        EXPECT_EQ(entry.first.find("IP"), std::string::npos) << entry.first;

    CPropertyMap map;
    ywAsyncRpcCommon::AddProvisionInformation(map, "", ywAsyncRpcCommon::kQueryIpAllButLoopback);
    for (const auto& [key, list] : {std::make_pair(std::string("IPADDRESS"), all),
                                    std::make_pair(std::string("IP4ADDRESS"), ip4)}) {
        std::size_t index = 0;
        for (const auto& address : list) {
            const std::string numbered = index == 0 ? key : key + std::to_string(index);
            EXPECT_EQ(map.GetValue(numbered), address) << numbered;
            ++index;
        }
        EXPECT_FALSE(map.Has(key + std::to_string(std::max<std::size_t>(index, 1))));
        if (list.empty()) {
            EXPECT_FALSE(map.Has(key));
        }
    }
    for (const auto& entry : map) {
        if (entry.first.rfind("IP", 0) == 0) {
            EXPECT_FALSE(ywnetsys::IsLoopback(entry.second)) << entry.first;
        }
    }

    std::list<std::string> found = {"stale"};
    EXPECT_EQ(ywAsyncRpcCommon::GetComputerIpAddresses(found, "", 5), all.size());
    EXPECT_EQ(found, all);
    CPropertyMap added;
    EXPECT_EQ(ywAsyncRpcCommon::AddComputerIpAddresses(added, "addr", ""), !all.empty());
    EXPECT_EQ(added.size(), all.size());
}

TEST_F(HostProperties, VersionPropertiesNameTheBuiltInVersionOnlyForAnExistingModule) {
    CPropertyMap map;
    EXPECT_FALSE(ywAsyncRpcCommon::SetVersionProperty(map, "F", "P", "/nonexistent/module"));
    EXPECT_EQ(map.GetValue("F"), "0.0.0.0");
    EXPECT_EQ(map.GetValue("P"), "0.0.0.0");
    EXPECT_GE(LineOf("module [/nonexistent/module], return code [0]"), 0);

    EXPECT_TRUE(ywAsyncRpcCommon::SetVersionProperty(map, "F", "P", "/proc/self/exe"));
    EXPECT_EQ(map.GetValue("F"), "2023.4.0.1193");
    EXPECT_EQ(map.GetValue("P"), "2023.4.0.1193");

    EXPECT_TRUE(ywAsyncRpcCommon::SetGlobalProperty(map, "OSTYPE"));
    EXPECT_EQ(map.GetValue("OSTYPE"), "LINUX");
    EXPECT_FALSE(ywAsyncRpcCommon::SetGlobalProperty(map, "DOMAINNAME"));
    EXPECT_FALSE(map.Has("DOMAINNAME"));
}

TEST(HostPropertyForms, BootTimeTextIsIsoExtendedWithAFractionOnlyWhenNotZero) {
    const pt::ptime whole(boost::gregorian::date(2026, 1, 2), pt::time_duration(3, 4, 5));
    EXPECT_EQ(ywAsyncRpcCommon::BootTimeText(whole), "2026-01-02T03:04:05");
    EXPECT_EQ(ywAsyncRpcCommon::BootTimeText(whole + pt::microseconds(7)),
              "2026-01-02T03:04:05.000007");
    EXPECT_EQ(ywAsyncRpcCommon::BootTimeText(whole + pt::milliseconds(250)),
              "2026-01-02T03:04:05.250000");
}

TEST(HostPropertyForms, LogFilePathJoinsTheDirectoryAndTheModulesFileName) {
    struct Case {
        const char* directory;
        const char* module;
        const char* path;
    };
    const Case cases[] = {
        {"/var/log/x", "Discovery", "/var/log/x/Discovery"},
        {"/var/log/x/", "/opt/bin/prog", "/var/log/x/prog"},
        {"/var/log/x", "/opt/bin/", "/var/log/x/."},
        {"", "/opt/bin/prog", "prog"},
        {"logs", "prog.bin", "logs/prog.bin"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ywAsyncRpcCommon::GetModuleLogFilePath(c.directory, c.module), c.path)
            << c.directory << " + " << c.module;
    }
    const std::string program = zv::directories::GetProgramPath();
    const std::string name = program.substr(program.rfind('/') + 1);
    EXPECT_EQ(ywAsyncRpcCommon::GetProgramLogFilePath("/d"), "/d/" + name);
    EXPECT_EQ(ywAsyncRpcCommon::GetDefaultLogFilePath(),
              ywAsyncRpcCommon::GetModuleLogFilePath(zv::directories::GetLogsDirectory(), name));
}

}  // namespace
