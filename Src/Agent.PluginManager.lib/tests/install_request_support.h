#pragma once
// A staging folder S and a plug-ins folder P for installation tests, with
// packages whose action rules really run on this host: each execute rule
// starts a small shell script outside S that ends with the code asked for.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <map>
#include <string>
#include <vector>

#include "Agent.PluginManager.lib/tests/recording_listener.h"
#include "Agent.PluginManager.lib/transactions/MessageTransaction.h"
#include "Agent.PluginManager.lib/transactions/ResponseObject.h"
#include "temp_folder.h"

namespace ywInstallTest {

class InstallFolders {
public:
    InstallFolders()
        : root("zv-install"),
          staging(root.str("staging")),
          plugins(root.str("plugins")),
          listener(staging, plugins) {
        boost::filesystem::create_directories(staging);
        boost::filesystem::create_directories(plugins);
        boost::filesystem::create_directories(root.str("bin"));
    }

    // A script that ends with the code (made once per code).
    std::string ExitScript(int code) {
        const std::string path = root.str("bin/exit" + std::to_string(code) + ".sh");
        if (!boost::filesystem::exists(path)) {
            zvtest::WriteFile(path, "#!/bin/sh\nexit " + std::to_string(code) + "\n");
            ::chmod(path.c_str(), 0755);
        }
        return path;
    }

    // An execute rule running that script; 7 is its reboot code.
    std::string ExecuteRule(int code, const std::string& failureMessage = "") {
        std::string rule = R"({"$type":"execute","cpu":"any","osType":"linux","osDistro":"any",)"
                           R"("commandline":"",)"
                           R"("successCodes":"0","rebootCodes":"7","binaryRequired":false,)"
                           R"("binary":")" +
                           ExitScript(code) + "\"";
        if (!failureMessage.empty()) rule += R"(,"failureMessage":")" + failureMessage + "\"";
        return rule + "}";
    }

    // A package object: display name is the id in upper case.
    std::string Package(const std::string& id, const std::string& type, int exitCode,
                        const std::vector<std::string>& dependencies = {},
                        const std::string& failureMessage = "",
                        const std::string& version = "1.0") {
        std::string text = R"({"id":")" + id + R"(","name":")" + id + R"(-name","displayName":")" +
                           Display(id) + R"(","version":")" + version + R"(","type":")" + type +
                           R"(","processType":"exe","path":")" + id + R"(","dependencies":[)";
        for (std::size_t i = 0; i < dependencies.size(); ++i) {
            text += (i == 0 ? "" : ",") + std::string(R"({"id":")") + dependencies[i] + "\"}";
        }
        return text + R"(],"actionRules":[)" + ExecuteRule(exitCode, failureMessage) + "]}";
    }

    static std::string Display(std::string id) {
        for (auto& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return id;
    }

    // An installed plug-in's manifest in P.
    void Installed(const std::string& id, const std::string& version,
                   const std::string& extra = "") {
        zvtest::WriteFile(plugins + "/" + id + ".Agent.plugin",
                          R"({"id":")" + id + R"(","name":")" + id + R"(-name","displayName":")" +
                              Display(id) + R"(","version":")" + version +
                              R"(","type":"plugin","processType":"exe","path":")" + id + "\"" +
                              extra + "}");
    }

    ywPluginManager::MessageTransaction Transaction(const std::vector<std::string>& packages) {
        std::string json = R"({"plugins":[)";
        for (std::size_t i = 0; i < packages.size(); ++i) json += (i == 0 ? "" : ",") + packages[i];
        ywPluginManager::MessageTransaction transaction;
        transaction.msgId = "m1";
        transaction.requestJson = json + "]}";
        transaction.listener = &listener;
        transaction.authenticatedChannel = true;
        return transaction;
    }

    zvtest::TempFolder root;
    std::string staging;
    std::string plugins;
    ywPluginManagerTest::RecordingListener listener;
};

// The value of the key in the entry, "<none>" when absent.
inline std::string Value(const ywPluginManager::ResponseObject& entry, const std::string& key) {
    const auto found = entry.entries().find(key);
    return found == entry.entries().end() ? "<none>" : found->second;
}

// "installationResult|reason|resultDescription" of every entry, by id; an id
// with several entries gets them joined by " + ".
inline std::map<std::string, std::string> Outcomes(
    const std::vector<ywPluginManager::ResponseObject>& entries) {
    std::map<std::string, std::string> outcomes;
    for (const auto& entry : entries) {
        std::string& text = outcomes[Value(entry, "id")];
        if (!text.empty()) text += " + ";
        text += Value(entry, "installationResult") + "|" + Value(entry, "reason") + "|" +
                Value(entry, "resultDescription");
    }
    return outcomes;
}

}  // namespace ywInstallTest
