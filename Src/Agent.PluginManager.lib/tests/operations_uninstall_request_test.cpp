// Removing installed plug-ins: who may go, the order of terminations and
// removals, the infrastructure plug-ins that go with them, and the parser of
// the request.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Agent.PluginManager.lib/operations/AmsUninstallationRequest.h"
#include "Agent.PluginManager.lib/requests/MessageParser.h"
#include "core/errors/exceptions.h"
#include "log_capture.h"
#include "recording_listener.h"
#include "temp_folder.h"

namespace {

using namespace ywPluginManager;

struct UninstallInstalledPlugin {
    UninstallInstalledPlugin(std::string id_, std::vector<std::string> needs_ = {},
                             bool infrastructure_ = false, std::string type_ = "plugin",
                             std::string manifestName_ = "", const char* path_ = nullptr)
        : id(std::move(id_)),
          needs(std::move(needs_)),
          infrastructure(infrastructure_),
          type(std::move(type_)),
          manifestName(std::move(manifestName_)),
          path(path_) {}

    std::string id;
    std::vector<std::string> needs;
    bool infrastructure;
    std::string type;
    // The manifest's file name when not id + ".Agent.plugin".
    std::string manifestName;
    // The manifest's "path"; the id when null.
    const char* path;
};

class UninstallPluginsFolder {
public:
    UninstallPluginsFolder() : m_listener(m_root.str("staging"), m_root.str("plugins")) {
        boost::filesystem::create_directories(m_root.str("staging"));
        boost::filesystem::create_directories(plugins());
    }

    boost::filesystem::path plugins() const { return m_root.path() / "plugins"; }

    // The manifest, and a folder holding a program unless "path" is empty.
    void install(const UninstallInstalledPlugin& plugin) {
        std::string needs;
        for (const auto& id : plugin.needs) {
            needs += std::string(needs.empty() ? "" : ",") + "{\"id\":\"" + id + "\"}";
        }
        const std::string path = plugin.path ? plugin.path : plugin.id;
        const std::string manifest =
            plugin.manifestName.empty() ? plugin.id + ".Agent.plugin" : plugin.manifestName;
        std::ofstream(plugins() / manifest)
            << "{\"id\":\"" << plugin.id << "\",\"name\":\"" << plugin.id << "\",\"type\":\""
            << plugin.type << "\",\"processType\":\"exe\",\"path\":\"" << path
            << "\",\"isInfrastructure\":" << (plugin.infrastructure ? "true" : "false")
            << ",\"dependencies\":[" << needs << "]}";
        if (path.empty()) return;
        boost::filesystem::create_directories(plugins() / path / "bin");
        std::ofstream(plugins() / path / "bin" / "program") << "#!/bin/sh\n";
    }

    MessageTransaction transaction(const std::string& request) {
        MessageTransaction t;
        t.msgId = "m1";
        t.requestJson = request;
        t.listener = &m_listener;
        return t;
    }

    // The names in the plug-ins folder, sorted.
    std::string listing() const {
        std::vector<std::string> names;
        for (const auto& entry : boost::filesystem::directory_iterator(plugins())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        std::string text;
        for (const auto& name : names) text += (text.empty() ? "" : " ") + name;
        return text;
    }

private:
    zvtest::TempFolder m_root{"zv-uninstall"};
    ywPluginManagerTest::RecordingListener m_listener;
};

std::string UninstallJoined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

TEST(UninstallRequest, RemovesWhatNothingElseNeedsInIdOrder) {
    const struct {
        const char* name;
        std::vector<UninstallInstalledPlugin> installed;
        const char* request;
        // Ids whose termination throws.
        std::set<std::string> stuck;
        const char* reply;
        const char* terminated;
        const char* left;
        std::vector<std::string> logged;
        std::vector<std::string> notLogged;
    } cases[] = {
        {"unknown id",
         {{"A"}},
         R"({"plugins":[{"id":"notinstalled"}]})",
         {},
         R"([{"id":"notinstalled","uninstallResult":"notinstalled"}])",
         "",
         "A A.Agent.plugin",
         {"'notinstalled' not found"},
         {}},
        {"unrequested dependant blocks",
         {{"A"}, {"B", {"A"}}},
         R"({"plugins":[{"id":"A"}]})",
         {},
         R"([{"id":"A","uninstallResult":"failed"}])",
         "",
         "A A.Agent.plugin B B.Agent.plugin",
         {},
         {}},
        {"dependant requested too",
         {{"A"}, {"B", {"A"}}, {"C"}},
         R"({"plugins":[{"id":"B"},{"id":"A"}]})",
         {},
         R"([{"id":"A","uninstallResult":"success"},{"id":"B","uninstallResult":"success"}])",
         "B A",
         "C C.Agent.plugin",
         {},
         {}},
        {"same id twice",
         {{"A"}},
         R"({"plugins":[{"id":"A"},{"id":"A"}]})",
         {},
         R"([{"id":"A","uninstallResult":"success"}])",
         "A",
         "",
         {},
         {}},
        {"manifest named in other case",
         {{"A", {}, false, "plugin", "A.AGENT.PLUGIN"}, {"B"}},
         R"({"plugins":{"id":"A"}})",
         {},
         R"([{"id":"A","uninstallResult":"success"}])",
         "A",
         "B B.Agent.plugin",
         {},
         {}},
        {"infrastructure still needed by another",
         {{"I", {}, true}, {"A", {"I"}}, {"C", {"I"}}},
         R"({"plugins":[{"id":"A"}]})",
         {},
         R"([{"id":"A","uninstallResult":"success"}])",
         "A",
         "C C.Agent.plugin I I.Agent.plugin",
         {"did not uninstall the plugin dependency: I, C still depends on it"},
         {}},
        {"infrastructure needed only by the removed one, in cascade",
         {{"I", {"J"}, true}, {"J", {}, true}, {"A", {"I"}}},
         R"({"plugins":[{"id":"A"}]})",
         {},
         R"([{"id":"A","uninstallResult":"success"},{"id":"I","uninstallResult":"success"},)"
         R"({"id":"J","uninstallResult":"success"}])",
         "A I J",
         "",
         {"now going to uninstall infrastructure plugin: I; noone requires it "
          "anymore",
          "now going to uninstall infrastructure plugin: J; noone requires it "
          "anymore"},
         {}},
        {"infrastructure requested together with its dependant",
         {{"I", {}, true}, {"A", {"I"}}},
         R"({"plugins":[{"id":"I"},{"id":"A"}]})",
         {},
         R"([{"id":"A","uninstallResult":"success"},{"id":"I","uninstallResult":"success"}])",
         "A I",
         "",
         {"skipping infrastructure plugin I here, will be handled through normal "
          "processing"},
         {"now going to uninstall infrastructure plugin: I;"}},
        {"prerequisite and plain plug-in dependencies stay",
         {{"R", {}, false, "prerequisite"}, {"P", {}}, {"A", {"R", "P"}}},
         R"({"plugins":[{"id":"A"}]})",
         {},
         R"([{"id":"A","uninstallResult":"success"}])",
         "A",
         "P P.Agent.plugin R R.Agent.plugin",
         {"did not uninstall the plugin dependency: R, it is not infrastructure",
          "did not uninstall the plugin dependency: P, it is not infrastructure"},
         {}},
        {"infrastructure after a still needed one is not examined",
         {{"I1", {}, true}, {"I2", {}, true}, {"A", {"I1", "I2"}}, {"C", {"I1"}}},
         R"({"plugins":[{"id":"A"}]})",
         {},
         R"([{"id":"A","uninstallResult":"success"}])",
         "A",
         "C C.Agent.plugin I1 I1.Agent.plugin I2 I2.Agent.plugin",
         {"did not uninstall the plugin dependency: I1, C still depends on it"},
         {"plugin dependency: I2", "infrastructure plugin: I2"}},
        {"infrastructure that cannot be terminated stays",
         {{"I", {}, true}, {"A", {"I"}}},
         R"({"plugins":[{"id":"A"}]})",
         {"I"},
         R"([{"id":"A","uninstallResult":"success"},{"id":"I","uninstallResult":"failed"}])",
         "A I",
         "I I.Agent.plugin",
         {"plugin 'I' failed: ", "failed to terminate plugin dependency: I"},
         {}},
        // Without a folder of its own the plug-in's directory would be the
        // plug-ins folder itself, holding every other plug-in.
        {"empty path without an id folder keeps the other plug-ins",
         {{"A", {}, false, "plugin", "", ""}, {"B"}},
         R"({"plugins":[{"id":"A"}]})",
         {},
         R"([{"id":"A","uninstallResult":"failed"}])",
         "A",
         "B B.Agent.plugin",
         {"failed to uninstall plugin: A"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::StartLogCapture();
        UninstallPluginsFolder fixture;
        for (const auto& plugin : c.installed) fixture.install(plugin);

        std::vector<std::string> terminated;
        {
            AmsUninstallationRequest request(fixture.transaction(c.request));
            request.terminator = [&](const utf_string& id, const packages_t& installed) {
                EXPECT_EQ(installed.size(), c.installed.size());
                terminated.push_back(id);
                if (c.stuck.count(id) != 0) throw std::runtime_error("stuck");
            };
            MessageParser().parse(request);
            request.execute();
            EXPECT_EQ(request.transaction.getResultJson(), c.reply);
        }
        EXPECT_EQ(UninstallJoined(terminated), c.terminated);
        EXPECT_EQ(fixture.listing(), c.left);
        for (const auto& line : c.logged) EXPECT_TRUE(zvtest::AnyLogContains(line)) << line;
        for (const auto& line : c.notLogged) EXPECT_FALSE(zvtest::AnyLogContains(line)) << line;
    }
}

TEST(UninstallRequest, ParserReadsIdsAndRefusesOtherShapes) {
    const struct {
        const char* request;
        std::size_t limit;
        // "id=installed" or "id=-" per requested plug-in; empty when refused.
        const char* requested;
        const char* error;
        DWORD code;
    } cases[] = {
        {R"({"plugins":{"id":"A"}})", 8, "A=installed", "", 0},
        {R"({"plugins":[{"id":"B"},{"id":"A"},{"id":"B"}]})", 3, "A=installed B=-", "", 0},
        {R"({"plugins":[]})", 8, "", "", 0},
        {R"({"plugins":"A"})", 8, "",
         R"(Invalid plugin format, expected plugin id Json array or object ["A"], raw request: {"plugins":"A"})",
         22},
        {R"({"other":1})", 8, "",
         R"(Invalid plugin format, expected plugin id Json array or object [null], raw request: {"other":1})",
         22},
        {R"({"plugins":[{"id":"A"},{"id":"B"},{"id":"C"}]})", 2, "",
         "Invalid request format, [3] packages exceed the limit of [2]", 27},
        {R"({"plugins":[{"name":"A"}]})", 8, "", "Key not found", 0},
        {R"({"plugins":[{"id":7}]})", 8, "",
         "JSON value is not a string.  Cannot convert it to a string.", 0},
        {R"([{"id":"A"}])", 8, "", "Not an object", 0},
        {"", 8, "", "The document is empty.", 0},
    };
    UninstallPluginsFolder fixture;
    fixture.install({"A"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        AmsUninstallationRequest request(fixture.transaction(c.request));
        std::string error;
        DWORD code = 0;
        try {
            MessageParser(c.limit).parse(request);
        } catch (const ywException& e) {
            error = e.what();
            code = e.GetErrorCode();
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(code, c.code);
        std::vector<std::string> requested;
        for (const auto& entry : request.requestedPlugins) {
            requested.push_back(entry.first + "=" + (entry.second ? "installed" : "-"));
        }
        EXPECT_EQ(UninstallJoined(requested), c.requested);
    }
}

}  // namespace
