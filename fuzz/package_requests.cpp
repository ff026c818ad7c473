// The package manager's requests as the server sends them, with the rules
// of their packages, over a staging and a plug-ins folder of this process
// (the plug-ins folder holds one installed plug-in). The first byte chooses
// the request; the rest is its JSON text:
//   0: "EvaluateApplicability": parsed and executed;
//   1: "DetectPlugins": parsed and executed;
//   2, 3: "InstallPlugins", "ReinstallPlugins": parsed and their detection
//      run, nothing installed;
//   4: "UninstallPlugins": parsed and what may go decided, nothing removed;
//   5: "Reboot": parsed and whether the host has booted since asked;
//   bit 3 of the byte: the request came over an authenticated channel.
// Detection rules that run a program are taken out of each parsed package
// before anything is evaluated, and no action runs, so nothing is started,
// written or removed. Every package's action rules are checked and its path
// variables expanded as an installation would, and every reply is a JSON
// array.
#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "Agent.PluginManager.lib/operations/AmsInstallationRequest.h"
#include "Agent.PluginManager.lib/operations/AmsRebootRequest.h"
#include "Agent.PluginManager.lib/operations/AmsUninstallationRequest.h"
#include "Agent.PluginManager.lib/packages/packageitem.h"
#include "Agent.PluginManager.lib/requests/AmsApplicabilityRequest.h"
#include "Agent.PluginManager.lib/requests/AmsDetectionRequest.h"
#include "Agent.PluginManager.lib/requests/MessageParser.h"
#include "Agent.PluginManager.lib/transactions/IPluginManagerEventListener.h"
#include "Agent.PluginManager.lib/transactions/MessageTransaction.h"
#include "core/text/rjson.h"
#include "core/threading/ResetEvents.h"
#include "fuzz_support.h"

namespace {

using namespace ywPluginManager;
using zvfuzz::Require;

// The folders the registration names, and answers that end every wait at
// once; the requests here ask it for nothing else.
class Listener final : public IPluginManagerEventListener {
public:
    explicit Listener(const zvfuzz::ScratchFolder& folder) {
        stagingDirectory = folder / "staging";
        pluginsDirectory = folder / "plugins";
        boost::filesystem::create_directories(stagingDirectory);
        boost::filesystem::create_directories(pluginsDirectory);
        std::ofstream(folder / "plugins/Installed.Agent.plugin")
            << R"({"id":"Installed","name":"Installed","version":"1.2.3.4",)"
            << R"("processType":"exe","path":"Installed","fileName":"installed"})";
        boost::filesystem::create_directories(folder / "plugins/Installed");
        std::ofstream(folder / "staging/package.zip") << "staged";
        initialised.exchange(1);
    }
    void InstallationStarted(const utf_string&, const utf_string&) override {}
    void InstallationCompleteNotifyAgent(const utf_string&) override {}
    void InstallationComplete(const utf_string&, const utf_string&, const utf_string&) override {}
    void UninstallComplete(const utf_string&, const utf_string&, const utf_string&) override {}
    bool TerminatePlugin(const utf_string&, const utf_string&) override { return true; }
    bool PingPlugin(const utf_string&, const utf_string&) override { return true; }
    void RebootRequested(const utf_string&) override {}
    ywCore::event_handle_t GetShutdownEvent() override { return m_shutdown.GetHandle(); }

private:
    ywCore::manualresetevent m_shutdown{true};
};

struct Folders {
    Folders() : folder("zvfuzz-packages"), listener(folder) {}
    zvfuzz::ScratchFolder folder;
    Listener listener;
};

bool RunsAProgram(const detectionrule& rule) {
    return rule.ruleType == RuleType::execute;
}

void DropProgramRules(std::vector<detectionrule>& rules) {
    rules.erase(std::remove_if(rules.begin(), rules.end(), RunsAProgram), rules.end());
}

// Takes the detection programs out, then checks what an installation
// would ask of each package without running any of it.
void PreparePackages(const packages_t& packages, Folders& folders) {
    const evaluationcontext context{folders.listener};
    for (const auto& entry : packages) {
        packageitem& package = *entry.second;
        DropProgramRules(package.detectionRules.rules);
        for (auto& group : package.detectionRules.groups) DropProgramRules(group.second.rules);
        package.requiresPrivilegedExecutable();
        package.getInstallDirectory(folders.listener.pluginsDirectory);
        try {
            for (const ActionRule& rule : package.getApplicableActionRules(context)) {
                expandPathVariables(context, rule.commandline);
                expandPathVariables(context, rule.binary);
                for (const utf_string& file : rule.files) expandPathVariables(context, file);
            }
        } catch (const std::exception&) {
        }
    }
}

void RequireJsonArray(MessageTransaction& transaction) {
    try {
        Require(zv::rjson::parse(transaction.getResultJson()).is_array());
    } catch (const std::exception&) {
        Require(false);
    }
}

template <class Request, class Run>
void Handle(Request& request, Folders& folders, Run&& run) {
    try {
        MessageParser().parse(request);
    } catch (const std::exception&) {
        return;
    }
    run(request, folders);
    RequireJsonArray(request.transaction);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Folders folders;
    if (size == 0) return 0;
    MessageTransaction transaction;
    transaction.msgId = "5a1c0e3d-2b4f-4c6e-8a9b-0c1d2e3f4a5b";
    transaction.requestJson.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    transaction.listener = &folders.listener;
    transaction.authenticatedChannel = (data[0] & 8) != 0;
    const auto evaluated = [](AmsApplicabilityRequest& request, Folders& f) {
        PreparePackages(request.requestPackages, f);
        request.execute();
    };
    const auto detected = [](AmsInstallationRequest& request, Folders& f) {
        PreparePackages(request.requestPackages, f);
        request.detect();
    };
    switch ((data[0] & 7) % 6) {
        case 0: {
            AmsApplicabilityRequest request(transaction);
            Handle(request, folders, evaluated);
            break;
        }
        case 1: {
            AmsDetectionRequest request(transaction);
            Handle(request, folders, evaluated);
            break;
        }
        case 2:
        case 3: {
            AmsInstallationRequest request(transaction, (data[0] & 7) == 3);
            Handle(request, folders, detected);
            break;
        }
        case 4: {
            AmsUninstallationRequest request(transaction);
            Handle(request, folders, [](AmsUninstallationRequest& r, Folders&) { r.evaluate(); });
            break;
        }
        case 5: {
            AmsRebootRequest request(transaction);
            Handle(request, folders, [](AmsRebootRequest& r, Folders&) { r.isRebootRequired(); });
            break;
        }
        default:
            break;
    }
    return 0;
}
