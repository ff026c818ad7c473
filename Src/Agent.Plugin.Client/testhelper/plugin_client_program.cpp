// The plug-in test program: starts the plug-in's channel from its command
// line as a plug-in program does, waits for its end and stops it.
//
//   plugin_client_program ep=<agent endpoint> id=<device ID> ipc=<protocol>
//                         [fipsmodulepath=...] [fipscnf=...]
//
// Writes "started" once the channel is set up (or "failed: " and the
// error), "wait <code>" when the wait ends and "stopped" at the end.
#include <cstdio>
#include <exception>
#include <string>

#include "Agent.Plugin.Client/Communications.h"
#include "Agent.Plugin.Client/TaskExecuter.h"
#include "core/settings/CommandLineArgs.h"
#include "core/threading/ProcessSettings.h"

namespace {

void Say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    ywCore::CommandLineArgs args(argc, argv);
    ywCore::ywProcessSettings::instance()->SetStartupInfo(args);
    ZorvikAgentPluginClientImpl::TaskExecuter::instance()->SetupFipsPaths(args);
    auto& communications = *ZorvikAgentPluginClient::Communications::instance();
    try {
        communications.Start(args.GetString("ep"), args.GetString("id"), args.GetString("ipc"),
                             nullptr, nullptr);
    } catch (const std::exception& e) {
        Say(std::string("failed: ") + e.what());
        return 1;
    }
    Say("started");
    const DWORD code = communications.Wait();
    Say("wait " + std::to_string(code));
    communications.Stop();
    Say("stopped");
    return 0;
}
