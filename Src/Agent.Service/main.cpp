// The agent program: prepares the process, checks its arguments, runs a
// one-shot command or the service until ENTER or a termination signal, and
// ends with a defined exit code.
#include <openssl/crypto.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "Agent.Service.Lib/base/CertificateAdapters.h"
#include "Agent.Service.Lib/base/PerformanceCounter.h"
#include "Agent.Service.Lib/service/AgentArguments.h"
#include "Agent.Service.Lib/service/AgentCommands.h"
#include "Agent.Service.Lib/service/AgentExit.h"
#include "Agent.Service.Lib/service/AgentRpcService.h"
#include "Agent.Service.Lib/service/StartupChecks.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "Agent.Service/CertPasswordDialog.h"
#include "Agent.Service/ConnectDialog.h"
#include "AsyncRpcCommon/service/AgentService.h"
#include "AsyncRpcCommon/service/ProcessEnvironment.h"
#include "AsyncRpcCommon/tasks/HostProperties.h"
#include "Provision.Client.Lib/base/ExecutionMode.h"
#include "Provision.Client.Lib/cmdline/CmdLineProvisioner.h"
#include "certmgmt/DefaultCertSettings.h"
#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/host/directories.h"
#include "core/logging/DebugConsole.h"
#include "core/logging/logfacade.h"
#include "core/logging/logsite.h"
#include "core/process/HeapArenas.h"
#include "core/process/InstanceLock.h"
#include "core/process/TerminalDetach.h"
#include "core/process/Undumpable.h"
#include "core/process/wait_pid.h"
#include "core/settings/CommandLineArgs.h"
#include "core/settings/ConsoleMenu.h"
#include "core/settings/ProgramInfo.h"
#include "core/setup/LoggerSetup.h"
#include "core/threading/ProcessSettings.h"

namespace {

const char kMainSource[] = __FILE__;

// Info, warning and error: what the level name INFO stands for.
constexpr std::uint64_t kDefaultLogLevel =
    ywCore::logger::info | ywCore::logger::warning | ywCore::logger::error;

// The code as the exception guard recorded it: a system error of
// 0xffffffff is kept as -1 in the 64-bit code and shown with all its bits.
utf_string Hex(std::uint64_t value) {
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

// The cryptographic routines' small logger writes into the process logger.
void ConnectCryptoLogging() {
    AttachLogFacade();
}

// The one-shot commands in the order they are tested; "sleep", "perfmon",
// "resetperfmon" and "cleanup" count when given at all.
struct Command_t {
    const char* name;
    bool given;
};
constexpr Command_t kCommands[] = {
    {"provision", false},
    {"installcert", false},
    {"usecert", false},
    {"provision_passive", false},
    {"deletecert", false},
    {"uninstall", false},
    {"sleep", true},
    {"perfmon", true},
    {"resetperfmon", true},
    {"cleanup", true},
    {"restart", false},
    {"initsecurestring", false},
    {"ApplyPolicy", false},
    {"ping", false},
    {"notify_uninstalled", false},
};

bool CommandPresent(ywCore::CommandLineArgs& args, const Command_t& command) {
    return command.given ? args.Has(command.name) : args.GetBool(command.name, false);
}

// The one-shot command this run carries out: "provision" for a
// reprovisioning and for interactive provisioning without a run mode; null
// for a service run.
const char* CommandToRun(ywCore::CommandLineArgs args) {
    if (args.GetBool("reprovision", false)) return "provision";
    for (const Command_t& command : kCommands) {
        if (CommandPresent(args, command)) return command.name;
    }
    const bool runMode = args.GetBool("debug", false) || args.GetBool("noservice", false) ||
                         args.GetBool("detach", false) || args.GetBool("daemon", false);
    return runMode ? nullptr : "provision";
}

bool IsOneOf(const char* command, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (std::strcmp(command, name) == 0) return true;
    }
    return false;
}

// The commands that connect to a server or write the agent's files.
bool RefusesUnknownNames(const char* command) {
    return IsOneOf(command, {"provision", "provision_passive", "ping", "installcert", "usecert",
                             "initsecurestring", "ApplyPolicy"});
}

// The commands that write the certificate store or the configuration.
bool WritesAgentFiles(const char* command) {
    return IsOneOf(command, {"provision", "provision_passive", "installcert", "usecert",
                             "deletecert", "initsecurestring", "ApplyPolicy"});
}

// Names outside the agent's table that no command reads either: the
// connection test and the provisioner read "webSocketsPriority".
bool NamesNoReaderKnows(const std::vector<utf_string>& unknown) {
    for (const utf_string& name : unknown) {
        if (!boost::algorithm::iequals(name, "webSocketsPriority")) return true;
    }
    return false;
}

// How long a daemon's starter waits for the service to report its start:
// the service's own start time-out, and the configuration and key set-up
// before it.
constexpr DWORD kDaemonReadyWaitMs = 150000;

// Whether the arguments ask for the agent service itself rather than a
// one-shot command or interactive provisioning.
bool ServiceRunAsked(ywCore::CommandLineArgs& args) {
    if (args.GetBool("reprovision", false)) return false;
    for (const Command_t& command : kCommands) {
        if (CommandPresent(args, command)) return false;
    }
    return args.GetBool("debug", false) || args.GetBool("noservice", false) ||
           args.GetBool("detach", false) || args.GetBool("daemon", false);
}

// The service's hold on its folder: a second agent service started from the
// same program file is refused before it detaches, writes a pid file or
// reaches the server. Kept until the process ends; a daemon keeps the hold
// its starting process took.
std::unique_ptr<ywCore::InstanceLock>& ServiceInstanceLock() {
    static std::unique_ptr<ywCore::InstanceLock> lock;
    return lock;
}

// Someone may answer questions: standard input and output are a terminal.
// A one-shot command fed from a pipe or a file never waits for a key.
bool OnTerminal() {
    return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
}

// The console dialogs of interactive provisioning, made for each run; none
// without a terminal.
ProvisioningDialogs_t ConsoleDialogs() {
    ProvisioningDialogs_t dialogs;
    dialogs.terminal = OnTerminal();
    if (!dialogs.terminal) return dialogs;
    dialogs.connect = [](int menu) { return std::make_shared<ConnectDialogImpl>(menu); };
    dialogs.certPassword = [](int menu) { return std::make_shared<CertPasswordDialogImpl>(menu); };
    return dialogs;
}

}  // namespace

void CtrlHandler(int signal) {
    YW_LOG_WARN << "signal [" << signal << "], terminate...";
    std::cout << "void CtrlHandler(int) - signal [" << signal << "], terminate..." << std::endl;
    ProcessTerminating().exchange(true);
    ExitCleanup();
    ProcessStopEvent().set();
    ywCore::logger::instance()->flush();
    std::_Exit(1);
}

void term_func() {
    YW_LOG_ERROR << "called";
    se_exception_initializer guard;
    if (std::current_exception()) {
        try {
            std::rethrow_exception(std::current_exception());
        } catch (...) {
            guard.HandleCurrentException(kMainSource, __LINE__);
        }
    }
    ywCore::logger::instance()->flush();
    std::abort();
}

int main(int argc, utf_char** argv) {
    ywCore::LimitHeapArenas();
    ywCore::MapLargeBlocksAlone();
    // 1. Only the signal thread receives the termination signals.
    sigset_t signals;
    sigfillset(&signals);
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    sigemptyset(&signals);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGPIPE}) sigaddset(&signals, s);
    const int maskResult = pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    int exitCode = 0;
    // The pid file a detached process wrote, as an absolute path.
    utf_string pidFile;
    // Set while the "provision" command runs: its failure is also shown as
    // a message that waits for the user.
    bool inProvisionCommand = false;
    se_exception_initializer guard;
    try {
        ywCore::CommandLineArgs args(argc, argv);
        if (args.GetBool("debugConsole", false)) ywCore::DebugConsole::instance()->SetEnabled(true);

        const utf_string logsDirectory = ywAsyncRpcCommon::SetupProcessEnvironment();
        // The one-shot commands (and interactive provisioning) log into files
        // of their own name, which the logger counts apart: a series of
        // commands never pushes the service's own logs out.
        utf_string logFile = ywAsyncRpcCommon::GetProgramFileInDirectory(logsDirectory);
        if (CommandToRun(args) != nullptr) logFile += ".command";
        args.Set("logfilename", logFile.c_str());
        // Printing the usage or the version leaves no log file behind.
        const bool printsOnly = args.Has("help") || args.Has("?") || args.Has("version");

        std::set_terminate(term_func);
        std::srand(static_cast<unsigned>(std::time(nullptr)));

        {
            boost::system::error_code ec;
            const utf_string logs = zv::directories::GetLogsDirectory();
            boost::filesystem::create_directories(logs, ec);
            if (ec) {
                std::cerr << StartupFailureText("create", logs, ec.value()) << std::endl;
                return ec.value();
            }
        }
        // Without a level on the command line the agent logs at info to its
        // logs folder; the configuration's logging section may change that.
        if (printsOnly) {
            // The logger's options count as read, as its set-up reads them.
            for (const char* name : {"logfilename", "loglevel", "logtype", "logfile", "logfilesize",
                                     "logfilesnum", "filewritethrough", "debugbreak"}) {
                const auto found = args.Find(name);
                if (found != args.end()) found->second.used = true;
            }
        } else {
            ywCore::SetupLoggerFromCommandLine(args, kDefaultLogLevel);
        }
        ConnectCryptoLogging();
        // Before the secure-string key or any secret reaches its memory.
        ywCore::MakeProcessUndumpable();

        args = ProvisionClientLib::CmdLineProvisioner::LoadIniFileArgs(args);
        ywCore::LogCommandLineArgs(args, ywCore::logger::info);

        for (const utf_string& directory :
             {zv::directories::GetAppDataDirectory(), zv::directories::GetTempDirectory()}) {
            boost::system::error_code ec;
            boost::filesystem::create_directories(directory, ec);
            if (ec) {
                YW_LOG_ERROR << "Failed to create agent directory: " << directory
                             << ", reason: " << ec.message();
                std::cerr << StartupFailureText("create", directory, ec.value()) << std::endl;
                ywCore::logger::instance()->flush();
                return ec.value();
            }
        }

        std::vector<utf_string> unknownNames;
        if (!ValidateArgumentNames(args, &unknownNames)) {
            const utf_string text =
                "Invalid command-line and/or INI file parameters were provided.";
            YW_LOG_ERROR << text;
            ywCore::DebugConsole::instance()->Write((text + "\n").c_str(), true);
            // Static: reporting constructs no agent state, so no thread
            // exists yet when the process detaches below.
            TaskExecuter::ReportErrorEvent(text);
            ywCore::logger::instance()->flush();
        }

        if (args.Has("help") || args.Has("?")) {
            PrintAgentUsage();
            return 0;
        }
        if (args.Has("version")) {
            utf_string name = "Zorvik Agent";
            utf_string version = TaskExecuter::GetAgentVersion();
            std::cout << std::endl
                      << ywCore::GetProgramInfoText(name, version,
                                                    utf_string("built with OpenSSL version [") +
                                                        OpenSSL_version(OPENSSL_VERSION) + "]")
                      << std::endl;
            return 0;
        }

        // A command that connects or writes does not run with a name it does
        // not know: a misspelt option would have it do what was not asked.
        const char* const command = CommandToRun(args);
        if (command != nullptr && RefusesUnknownNames(command) &&
            NamesNoReaderKnows(unknownNames)) {
            const utf_string text = utf_string("The [") + command +
                                    "] command is not run: correct or remove the parameters "
                                    "listed above.";
            YW_LOG_ERROR << text;
            ywCore::DebugConsole::instance()->Write((text + "\n").c_str(), true);
            ywCore::logger::instance()->flush();
            return 1;
        }

        if (args.GetBool("daemon", false)) {
            if (args.Find("detach") == args.end()) args.Set("detach", "true");
            if (args.Find("pidfile") == args.end()) {
                const utf_string defaultPidFile =
                    (boost::filesystem::path(zv::directories::GetProgramDirectory()) /
                     (ywAsyncRpcCommon::AgentService::GetAgentServiceName() + ".pid"))
                        .string();
                args.Set("pidfile", defaultPidFile.c_str());
            }
        }
        const bool serviceRun = ServiceRunAsked(args);
        // A command that writes the certificate store or the configuration
        // holds the folder as a service does: neither runs under the other.
        if (serviceRun || (command != nullptr && WritesAgentFiles(command))) {
            auto& lock = ServiceInstanceLock();
            lock =
                std::make_unique<ywCore::InstanceLock>(zv::directories::GetProgramPath() + ".lock");
            int holder = 0;
            bool locked = true;
            try {
                locked = lock->TryLock(holder);
            } catch (const w32_exception& e) {
                // A folder the lock cannot be made in runs as before, unguarded.
                YW_LOG_WARN << e.what() << ", error [" << e.GetErrorCode()
                            << "]; a second agent from this folder is not refused";
                lock.reset();
            }
            if (!locked) {
                const utf_string text = "Another agent is running from this folder, process id [" +
                                        std::to_string(holder) + "]; this start is refused.";
                YW_LOG_ERROR << text;
                ywCore::DebugConsole::instance()->Write((text + "\n").c_str(), true);
                ywCore::logger::instance()->flush();
                return 1;
            }
        }
        if (args.GetBool("detach", false)) {
            // A service's starter ends once the service runs, or with the
            // reason it could not start.
            ywCore::TerminalDetach detach(args.GetStringOrDefault("pidfile", ""));
            detach.Detach(serviceRun, kDaemonReadyWaitMs);
            pidFile = detach.GetPidFilePath();
            if (ServiceInstanceLock()) ServiceInstanceLock()->Record(static_cast<int>(::getpid()));
        }

        utf_string startLine = utf_string(argv[0]) + " is initializing...";
        ywCore::ywProcessSettings::instance()->SetTerminationHandler(CtrlHandler);
        startLine += " pthread_sigmask returned [" + std::to_string(maskResult) + "]";
        YW_LOG_INFO << "pthread_sigmask returned [" << maskResult << "]";
        ywCore::DebugConsole::instance()->Write((startLine + "\n").c_str(), false);

        std::shared_ptr<void> exitGuard(nullptr, [](void*) { ExitCleanup(); });

        if (args.Has("waitPID")) {
            const std::int64_t pid = args.GetLong("waitPID", 0);
            YW_LOG_INFO << "WaitPID [" << pid << "], current PID [" << ::getpid() << "]";
            // A number outside the range of process ids names no process;
            // cut to that range it would name another one and could wait
            // for ever.
            const bool fits = pid == static_cast<zv::pid_t>(pid);
            if (fits && pid != ::getpid()) {
                ywCore::wait_pid(static_cast<zv::pid_t>(pid), 0xFFFFFFFF, 100);
            }
        }

        // The certificate commands and the secure-string step reach the
        // certificate library through these services.
        InstallCertificateServices();

        bool consoleProgress = true;
        bool commandRan = false;
        if (args.GetBool("reprovision", false)) PrepareReprovision(args, consoleProgress);
        for (const Command_t& command : kCommands) {
            if (commandRan) break;
            if (!CommandPresent(args, command)) continue;
            commandRan = true;
            const utf_string name = command.name;
            if (name == "provision") {
                inProvisionCommand = true;
                exitCode = RunCommandLineProvisioning(args, consoleProgress, ConsoleDialogs()) == 0
                               ? 0
                               : 1;
                inProvisionCommand = false;
            } else if (name == "sleep") {
                const std::int64_t ms = args.GetLong("sleep", 5000);
                YW_LOG_INFO << "Sleep [" << ms << "] ms";
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                exitCode = 0;
            } else if (name == "installcert" || name == "usecert" || name == "provision_passive" ||
                       name == "deletecert" || name == "uninstall") {
                exitCode = RunProvisionerCommand(name, args, consoleProgress,
                                                 ConsoleDialogs().certPassword);
            } else if (name == "perfmon") {
                exitCode = RunPerfmon(args);
            } else if (name == "resetperfmon") {
                exitCode = RunResetPerfmon();
            } else if (name == "cleanup") {
                exitCode = RunCleanupPerfmon();
            } else if (name == "restart") {
                exitCode = RunRestart(args);
            } else if (name == "ApplyPolicy") {
                exitCode = RunApplyPolicy(args);
            } else if (name == "initsecurestring") {
                exitCode = RunInitSecureString();
            } else if (name == "ping") {
                exitCode = RunPing(args);
            } else {
                exitCode = RunNotifyUninstalled();
            }
        }

        if (!commandRan) {
            const bool serviceAsked =
                args.GetBool("debug", false) || args.GetBool("noservice", false);
            const bool detached = args.GetBool("detach", false) || args.GetBool("daemon", false);
            if (!serviceAsked && !detached) {
                PrepareReprovision(args, consoleProgress);
                exitCode = RunCommandLineProvisioning(args, consoleProgress, ConsoleDialogs()) == 0
                               ? 0
                               : 1;
            } else {
                const bool interactive = serviceAsked && !detached;
                ywCore::DefaultCertSettings::SetStore(
                    ProvisionClientLib::GetDefaultCertStoreName());
                AgentRpcService* service = AgentRpcService::instance();
                if (args.Has("forceDeviceId"))
                    service->SetDeviceIdOverride(args.GetString("forceDeviceId"));
                if (args.GetBool("dontKillPlugins", false)) service->DisablePluginKilling();
                TaskExecuter* executer = TaskExecuter::instance();
                if (args.Has("forceHttpServerPort")) {
                    executer->SetHttpServerPort(
                        args.GetLong("forceHttpServerPort", executer->GetHttpServerPort()));
                }
                // In place before the service thread makes anything the
                // cleaner removes (the alive block, plug-in sockets): a
                // termination signal during the start ends the process
                // through the cleaners.
                ProcessExitCleanerManager().AddOrUpdate("AgentStopExitCleaner",
                                                        std::make_shared<AgentStopExitCleaner>());
                CheckServiceConfiguration(executer->GetConfigName());
                // A console run shows the operator what it does; a service
                // started without a server would report success and wait.
                if (!interactive) {
                    CheckServiceHasServer(executer->GetConfigName(),
                                          zv::directories::GetProgramDirectory());
                }
                CheckServiceFolders(
                    {zv::directories::GetLogsDirectory(), zv::directories::GetAppDataDirectory()});
                service->Start(interactive, 90000);
                ywCore::TerminalDetach::ReportReady();

                // The sink stays alive until the process ends: works that
                // outlive a stop that timed out may still report to it.
                static auto* counterOwner =
                    new std::shared_ptr<ZorvikAgentSupport::ICommunicationPerformanceCounter>();
                const std::int64_t mode = executer->ExecutionMode();
                if (mode == ProvisionClientLib::kExecutionModeUpgrade) {
                    YW_LOG_INFO << "performance counters are not supported for ExecutionMode ["
                                << TaskExecuter::ExecutionModeText(mode) << "]";
                } else if (!args.GetBool("enable_performance_counters",
                                         executer->EnablePerformanceCounters())) {
                    YW_LOG_INFO << "performance counters are not being used at this time.";
                } else {
                    se_exception_initializer counterGuard;
                    try {
                        *counterOwner = ZorvikAgentSupport::CreateCommunicationPerfCounter();
                    }
                    YW_GUARD_CATCH(counterGuard)
                    if (counterGuard.size() != 0) {
                        YW_LOG_WARN << "failed to load performance counters: "
                                    << counterGuard.GetErrorText();
                    } else {
                        const long status = (*counterOwner)->GetStatus();
                        YW_LOG_INFO << "performance counters status [" << status << "]";
                        if (status == 0) PerformanceCounter::instance()->Set(counterOwner->get());
                    }
                }

                if (interactive) {
                    ywCore::ConsoleWait("Agent has started. Hit ENTER to stop.");
                    std::cout << "Stopping the Agent..." << std::endl;
                } else {
                    ywCore::ywProcessSettings::instance()->SetTerminationHandler([](int signal) {
                        YW_LOG_INFO << "signal [" << signal << "], stopping the Agent...";
                        std::cout << "Signal [" << signal << "], stopping the Agent..."
                                  << std::endl;
                        AgentRpcService::instance()->SelfStop();
                    });
                    service->Wait(0xFFFFFFFF);
                }
                // A stopped daemon leaves no pid file that names it; one that
                // another process has written since stays. Removed while this
                // process still holds the folder, so that a next agent's pid
                // file, written only once it holds it, is never taken.
                if (args.GetBool("detach", false)) {
                    ywCore::TerminalDetach(args.GetStringOrDefault("pidfile", ""))
                        .RemovePidFile(static_cast<int>(::getpid()));
                }
                // The service has ended: a new agent in this folder (a
                // restart) may start while this process finishes its stop.
                ServiceInstanceLock().reset();
                service->Stop(30000);
                executer->ReportStopped();
                PerformanceCounter::instance()->Set(nullptr);
                exitCode = 0;
            }
        }
    } catch (...) {
        guard.HandleCurrentException(kMainSource, __LINE__);
    }

    if (guard.size() != 0) {
        const utf_string text =
            "Agent failed. Error [0x" + Hex(guard.GetErrorCode()) + "] : " + guard.GetErrorText();
        YW_LOG_ERROR << text;
        ywCore::DebugConsole::instance()->Write((text + "\n").c_str(), true);
        TaskExecuter::ReportErrorEvent(text);
        // A daemon that did not start leaves no pid file naming it, and its
        // starter, still waiting, says why.
        if (!pidFile.empty()) ywCore::TerminalDetach(pidFile).RemovePidFile(::getpid());
        ywCore::TerminalDetach::ReportFailure(text);
        if (inProvisionCommand) {
            if (OnTerminal()) {
                ywCore::ShowMessage(text, utf_string(), 0);
            } else {
                std::cout << text << std::endl;
            }
        }
        ywCore::logger::instance()->flush();
        std::_Exit(1);
    }
    YW_LOG_INFO << "exiting with exit code [" << exitCode << "]";
    ywCore::logger::instance()->flush();
    StartExitWatchdog();
    return exitCode;
}
