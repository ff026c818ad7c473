#pragma once
// The folders of a package request for the request tests: a plug-ins folder
// and a staging folder in a fresh temporary folder, a listener that holds
// both, and the rule texts the tests build packages from.
#include <boost/filesystem/operations.hpp>
#include <string>

#include "Agent.PluginManager.lib/requests/MessageParser.h"
#include "Agent.PluginManager.lib/tests/recording_listener.h"
#include "Agent.PluginManager.lib/transactions/MessageTransaction.h"
#include "temp_folder.h"

namespace ywPluginManagerTest {

class RequestFolders {
public:
    RequestFolders() : listener(temp.str("staging"), temp.str("plugins")) {
        boost::filesystem::create_directory(staging());
        boost::filesystem::create_directory(plugins());
    }

    std::string plugins(const std::string& name = "") const {
        return name.empty() ? temp.str("plugins") : temp.str("plugins/" + name);
    }
    std::string staging(const std::string& name = "") const {
        return name.empty() ? temp.str("staging") : temp.str("staging/" + name);
    }

    void manifest(const std::string& name, const std::string& content) const {
        zvtest::WriteFile(plugins(name), content);
    }
    // A staged file of that many bytes.
    void stage(const std::string& name, std::size_t size) const {
        zvtest::WriteFile(staging(name), std::string(size, 'x'));
    }

    ywPluginManager::MessageTransaction transaction(const std::string& request) {
        ywPluginManager::MessageTransaction result;
        result.msgId = "m1";
        result.requestJson = request;
        result.listener = &listener;
        return result;
    }

    // The reply text of a request of that class built, parsed and executed
    // as the plug-in manager does.
    template <class Request>
    std::string run(const std::string& request) {
        Request built(transaction(request));
        ywPluginManager::MessageParser().parse(built);
        built.execute();
        return built.transaction.getResultJson();
    }

    zvtest::TempFolder temp;
    RecordingListener listener;
};

// A rule that holds on this host whatever its kind checks.
inline std::string AnyLinuxHost() {
    return R"("cpu":"any","osType":"linux","osDistro":"any")";
}

// A detection rule that holds when the path exists.
inline std::string FileRule(const std::string& path, const std::string& failureMessage,
                            const std::string& groupId = "") {
    return R"({"$type":"file",)" + AnyLinuxHost() +
           R"(,"fileDetectType":"fileexists","filePath":")" + path + R"(","failureMessage":")" +
           failureMessage + "\"" + (groupId.empty() ? "" : R"(,"groupid":")" + groupId + "\"") +
           "}";
}

}  // namespace ywPluginManagerTest
