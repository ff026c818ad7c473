// The agent's answers about itself, end to end against the loopback hub:
// the time and its zone (from the agent's own environment), the details,
// the version, and the plug-ins it knows from their manifests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "agent_hub_support.h"
#include "core/text/version.h"

namespace {

using namespace std::chrono_literals;
using namespace programtest;

// A hub and the agent configured for it (with "AutoUpgrade" off), started
// with the environment variables; `prepare` runs on the folder first.
struct AgentWithHub {
    explicit AgentWithHub(const std::vector<std::string>& variables,
                          const std::function<void(const AgentFolder&)>& prepare = {}) {
        Configure(folder, {{hub.Port(), "SRVA"}}, true);
        const std::string config = folder.Program() + ".cfg";
        std::string text = zvtest::ReadFile(config);
        const std::string fips = "<FipsMode>false</FipsMode>";
        text.replace(text.find(fips), fips.size(), fips + "<AutoUpgrade>false</AutoUpgrade>");
        zvtest::WriteFile(config, text);
        if (prepare) prepare(folder);
        run = std::make_unique<AgentRun>(folder, AgentArguments(), variables);
    }
    ~AgentWithHub() {
        if (run) StopAgent(*run);
    }

    // The answer's status and its "MessageData" parsed (an empty object
    // when no answer came).
    struct Answer {
        std::string status;
        std::string text;
        zv::rjson data = zv::rjson::object();
    };
    Answer Ask(const std::string& type, const std::string& data) {
        const zv::rjson response = AskAgent(hub, type, data, at);
        Answer answer;
        EXPECT_TRUE(response.has("ResponseStatus")) << type << "\n" << TaskLines(hub);
        if (!response.has("ResponseStatus")) return answer;
        answer.status = response.at("ResponseStatus").to_string();
        answer.text = response.at("MessageData").to_string();
        answer.data = zv::rjson::parse(answer.text);
        return answer;
    }

    Certificates certificates;
    HubProcess hub{HubOptions(certificates, CaIdentity(certificates), "SRVA")};
    AgentFolder folder{""};
    std::unique_ptr<AgentRun> run;
    std::size_t at = 0;
};

std::vector<std::string> MemberNames(const zv::rjson& object) {
    std::vector<std::string> names;
    if (!object.is_object()) return names;
    for (const auto& member : object.value().GetObject()) {
        names.emplace_back(member.name.GetString(), member.name.GetStringLength());
    }
    return names;
}

// Seconds between the "YYYY-MM-DDTHH:MM:SS" UTC text and now; a large value
// for a text of another form.
long SecondsFromNow(const std::string& text) {
    std::tm fields{};
    if (!std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")) ||
        ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &fields) == nullptr) {
        return 1000000;
    }
    return static_cast<long>(std::labs(static_cast<long>(::timegm(&fields) - std::time(nullptr))));
}

TEST(AgentHandlersDetails, TimeIsUtcWithTheZoneAndOffsetOfTheAgentsEnvironment) {
    const struct {
        const char* tz;
        const char* offset;
        const char* zone;
    } cases[] = {
        {"UTC", "0", "UTC"},
        {"IST-5:30", "-330", "IST"},
        {"NST3:30", "210", "NST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        AgentWithHub agent({std::string("TZ=") + c.tz});
        // Whatever the request holds, the answer is the same.
        for (const char* data : {"", "{\"offset\":\"7\"}", "not json"}) {
            SCOPED_TRACE(data);
            const auto answer = agent.Ask("GetTime", data);
            EXPECT_EQ(answer.status, "ValidResponse");
            EXPECT_EQ(MemberNames(answer.data),
                      (std::vector<std::string>{"offset", "time", "timezone"}))
                << answer.text;
            if (!answer.data.has("time")) continue;
            EXPECT_EQ(answer.data.at("offset").to_string(), c.offset);
            EXPECT_EQ(answer.data.at("timezone").to_string(), c.zone);
            EXPECT_LE(SecondsFromNow(answer.data.at("time").to_string()), 2) << answer.text;
        }
        const auto details = agent.Ask("GetDetails", "");
        EXPECT_EQ(details.data.at("tzOffset").to_string(), c.offset) << details.text;
        EXPECT_EQ(details.data.at("timezone").to_string(), c.zone);
        EXPECT_LE(SecondsFromNow(details.data.at("timeUTC").to_string()), 2);
    }
}

TEST(AgentHandlersDetails, DetailsVersionAndAnEmptyPluginListOfAnAgentWithoutManifests) {
    AgentWithHub agent({"TZ=UTC"});

    for (const char* data : {"", "[1,2]"}) {
        SCOPED_TRACE(data);
        const auto details = agent.Ask("GetDetails", data);
        EXPECT_EQ(details.status, "ValidResponse");
        std::vector<std::string> expected = {
            "deviceId",      "version",      "hostname",      "dnsName",    "osType",
            "osVersion",     "CPU",          "numProcessors", "osDistro",   "agentCPU",
            "logLevel",      "timeUTC",      "timezone",      "tzOffset",   "LastBootUpTime",
            "rtOsType",      "rtOsVersion",  "rtOsDistro",    "pkg_distro", "pkg_cpuarch",
            "pkg_osversion", "updateEnabled"};
        // The machine's own addresses, if it has any besides loopback ones.
        if (details.data.has("ip")) expected.push_back("ip");
        expected.push_back("FIPS_mode");
        EXPECT_EQ(MemberNames(details.data), expected) << details.text;
        for (const auto& name : MemberNames(details.data)) {
            if (name == "ip") {
                EXPECT_TRUE(details.data.at(name).is_array());
                for (const auto& address : details.data.at(name).to_vector()) {
                    EXPECT_NE(address.rfind("127.", 0), 0u) << address;
                    EXPECT_NE(address, "::1");
                }
            } else {
                EXPECT_TRUE(details.data.at(name).is_string()) << name;
            }
        }
        EXPECT_EQ(details.data.at("deviceId").to_string(), kAgentId);
        EXPECT_EQ(details.data.at("updateEnabled").to_string(), "false");
        EXPECT_EQ(details.data.at("FIPS_mode").to_string(), "false");
    }

    std::uint64_t packed = 0;
    ywCore::InitBuildVersion(packed);
    const std::string version = ywCore::PackedVersionText(packed);
    ASSERT_NE(version, "0.0.0.0");
    for (const char* data : {"", "{\"Version\":\"9.9.9.9\"}"}) {
        SCOPED_TRACE(data);
        const auto answer = agent.Ask("GetVersion", data);
        EXPECT_EQ(answer.status, "ValidResponse");
        EXPECT_EQ(answer.text, "{\"Version\":\"" + version + "\"}");
    }

    const auto list = agent.Ask("GetPluginList", "");
    EXPECT_EQ(list.status, "ValidResponse");
    EXPECT_EQ(list.text, "{\"plugins\":[]}");
}

// Manifests of plug-ins that never run: none is a preload plug-in.
void WriteManifests(const AgentFolder& folder) {
    const std::string plugins = folder.Path("Plugins");
    boost::filesystem::create_directories(plugins);
    ::chmod(plugins.c_str(), 0755);
    const std::pair<const char*, const char*> manifests[] = {
        {"b.Agent.plugin",
         R"({"id":"b","name":"Bee","version":"2.0.1","processType":"exe","path":"b",)"
         R"("fileName":"absent"})"},
        {"A.Agent.plugin", R"({"id":"A","name":"Ay","processType":"dll"})"},
    };
    for (const auto& manifest : manifests) {
        const std::string path = plugins + "/" + manifest.first;
        zvtest::WriteFile(path, manifest.second);
        ::chmod(path.c_str(), 0644);
    }
}

TEST(AgentHandlersDetails, PluginListAndInfoDescribeTheManifestsInIdOrder) {
    AgentWithHub agent({}, WriteManifests);
    const std::string a = R"({"id":"A","name":"Ay","version":"","processType":"dll"})";
    const std::string b = R"({"id":"b","name":"Bee","version":"2.0.1","processType":"exe"})";

    const auto list = agent.Ask("GetPluginList", "");
    EXPECT_EQ(list.status, "ValidResponse");
    EXPECT_EQ(list.text, "{\"plugins\":[" + a + "," + b + "]}");

    const struct {
        std::string data;
        std::string status;
        std::string text;
    } cases[] = {
        {"a", "ValidResponse", a},
        {"B", "ValidResponse", b},
        {"X", "ErrorProcessingRequest",
         R"({"errorCode":34,"errorMessage":"Plugin with id 'X' does not exist."})"},
        // Not parsed: the whole text is the id.
        {R"({"id":"A"})", "ErrorProcessingRequest",
         R"({"errorCode":34,"errorMessage":"Plugin with id '{\"id\":\"A\"}' does not exist."})"},
        {"", "ErrorProcessingRequest",
         R"({"errorCode":34,"errorMessage":"Plugin with id '' does not exist."})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        const auto answer = agent.Ask("GetPluginInfo", c.data);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.text, c.text);
    }
}

}  // namespace
