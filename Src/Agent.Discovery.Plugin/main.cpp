// The discovery plug-in program. The agent starts it either to serve its
// messages over the agent's IPC endpoint until it is told to stop, or, with
// "kill_pid", to end one of the agent's other children and exit.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>
#include <limits>
#include <string>

#include "Agent.Discovery.Plugin/KillProcessHandler.h"
#include "Agent.Discovery.Plugin/MessageHandler.h"
#include "Agent.Discovery.Plugin/ScratchFolder.h"
#include "Agent.Plugin.Client/TaskExecuter.h"
#include "Agent.PluginManager.lib/manager/agentpluginmanager.h"
#include "AsyncRpcCommon/service/StartReport.h"
#include "core/host/directories.h"
#include "core/process/HeapArenas.h"
#include "core/process/ProcessPrivileges.h"
#include "core/settings/ProgramInfo.h"
#include "plugin-api/Exception.h"
#include "plugin-api/Logger.h"
#include "plugin-api/Plugin.h"

namespace {

constexpr int kLogError = 50;
constexpr int kLogInfo = 150;
// The wait between SIGKILL and giving up on the process.
constexpr DWORD kKillWaitMs = 1000;

void PrintUsage() {
    std::cout << "NOTE: Plugin executables can only be launched by the Astrel Agent.\n"
                 "The plugin may run in the following modes:\n"
                 "\t* standard execution (mode 1),\n"
                 "\t* killing agent spawned processes (not available on Windows) (mode 2).\n"
                 "\n"
                 "Following is the list of valid command-line arguments for mode 1:\n"
                 "\tep=<endpoint>\n"
                 "\tid=<device id>\n"
                 "\tipc=<IPC protocol>\n"
                 "\n"
                 "Following is the list of valid command-line arguments for mode 2:\n"
                 "\tkill_pid=<pid of agent spawned process to kill>\n"
                 "\tterm_wait=<time in ms before signaling SIGKILL, when SIGTERM is signaled>\n"
              << std::flush;
}

void PrintVersion() {
    utf_string name;
    utf_string version;
    std::cout << std::endl << ywCore::GetProgramInfoText(name, version, "") << std::endl;
}

// Decimal digits with one optional sign; "-" counts down from 2^64, as an
// unsigned conversion of a negative number does.
DWORD ParseTermWait(const std::string& text) {
    std::size_t at = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        at = 1;
    }
    if (at == text.size()) throw zv::agent::Exception("Invalid argument termination timeout!");
    DWORD value = 0;
    constexpr DWORD kMax = std::numeric_limits<DWORD>::max();
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c < '0' || c > '9') throw zv::agent::Exception("Invalid argument termination timeout!");
        const auto digit = static_cast<DWORD>(c - '0');
        if (value > (kMax - digit) / 10) {
            throw zv::agent::Exception("Invalid argument termination timeout!");
        }
        value = value * 10 + digit;
    }
    return negative ? DWORD{0} - value : value;
}

void KillMode(zv::agent::Plugin& plugin, zv::agent::Logger& log, const std::string& pid) {
    std::string termWait;
    if (!plugin.GetArgument("term_wait", termWait)) {
        throw zv::agent::Exception("Missing argument termination timeout!");
    }
    const DWORD waitMs = ParseTermWait(termWait);
    const bool ended = KillProcessHandler::HandleKillProcess(pid, waitMs, kKillWaitMs);
    log.Log(kLogInfo, std::string(__PRETTY_FUNCTION__) + " - attempt to kill process [" + pid +
                          "], timeout [" + std::to_string(waitMs) + "] " +
                          (ended ? "succeeded" : "failed"));
}

void StandardMode(zv::agent::Plugin& plugin, zv::agent::Logger& log) {
    // The agent starts the program in its own folder, which a package
    // request may replace or remove; every later request would then stand
    // on nothing. Its children still start in that folder while it exists.
    zv::directories::RecordStartingDirectory();
    if (::chdir("/") != 0) {
        log.Log(kLogError, std::string(__PRETTY_FUNCTION__) +
                               " - cannot change the working directory to [/], errno [" +
                               std::to_string(errno) + "]");
    }
    // What a run that was killed left behind.
    zvDiscovery::SweepScratchFolder();
    ywPluginManager::agentpluginmanager manager;
    const ywCore::event_handle_t stop = ZorvikAgentPluginClientImpl::TaskExecuter::instance()
                                            ->GetScheduler()
                                            .GetThreadpool()
                                            .GetShutdownEvent();
    MessageHandler handler(plugin, manager, stop);
    plugin.AddMessageCallback(
        [&handler](zv::agent::MessagePtr message) { return handler.ProcessMessage(message); });
    plugin.Run();
}

int Run(int argc, char** argv) {
    zv::agent::Plugin plugin(argc, argv);
    zv::agent::Logger log;
    const std::string site = std::string(__PRETTY_FUNCTION__) + " - ";
    ywCore::ProcessPrivileges* const privileges = ywCore::ProcessPrivileges::instance();
    // Started with more rights than its user's (a set-user-id program), or
    // simply as the user that runs it, root included: the line says which.
    const bool elevated = privileges->GetEffectiveUid() != privileges->GetRealUid();
    if (privileges->reduce() != 0) {
        log.Log(kLogError, site + " - still running with elevated privileges");
    } else if (elevated) {
        log.Log(kLogInfo, site + " - switched to non-elevated privileges");
    } else {
        log.Log(kLogInfo, site + " - running with the privileges of its user, uid [" +
                              std::to_string(privileges->GetRealUid()) + "]");
    }
    std::srand(static_cast<unsigned>(std::time(nullptr)));

    std::string value;
    if (argc <= 1 || plugin.GetArgument("help", value) || plugin.GetArgument("?", value)) {
        PrintUsage();
    } else if (plugin.GetArgument("version", value)) {
        PrintVersion();
    } else if (plugin.GetArgument("kill_pid", value)) {
        KillMode(plugin, log, value);
    } else {
        StandardMode(plugin, log);
    }
    log.Log(kLogInfo, site + "plugin exits");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ywCore::LimitHeapArenas();
    ywCore::MapLargeBlocksAlone();
    // The plug-in and its logger are gone before the failure is written.
    std::string failure;
    try {
        return Run(argc, argv);
    } catch (const zv::agent::Exception& e) {
        failure = std::string("Discovery plugin failed with agent exception: ") + e.what();
    } catch (const std::exception& e) {
        failure = std::string("Discovery plugin failed with standard exception: ") + e.what();
    }
    std::cerr << failure << std::endl;
    ywAsyncRpcCommon::ReportStartFailure(failure);
    return 1;
}
