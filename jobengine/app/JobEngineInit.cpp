#include "jobengine/app/JobEngineInit.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <ctime>
#include <iostream>

#include "AsyncRpcCommon/service/ProcessEnvironment.h"
#include "AsyncRpcCommon/service/StartReport.h"
#include "AsyncRpcCommon/tasks/HostProperties.h"
#include "core/errors/exceptions.h"
#include "core/logging/DebugConsole.h"
#include "core/logging/logsite.h"
#include "core/process/Undumpable.h"
#include "core/settings/ProgramInfo.h"
#include "core/settings/globals.h"
#include "core/setup/LoggerSetup.h"
#include "core/threading/ProcessSettings.h"
#include "jobengine/app/PrivilegeDrop.h"
#include "jobengine/exec/TerminationHandler.h"

namespace JobEngine {

namespace {

constexpr DWORD kInvalidArgument = 6;

// Only the process settings' signal thread takes the termination signals,
// and the process registry's monitor SIGCHLD (SIGUSR2 stays blocked as the
// program always had it, though the scheduler's timer no longer uses a
// signal); a write to the pipe of a job that has ended
// fails with EPIPE instead of ending the engine. Every thread made later
// inherits the mask; job programs start with the default one.
void BlockProcessSignals() {
    sigset_t signals;
    sigfillset(&signals);
    ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGCHLD, SIGUSR2, SIGPIPE}) sigaddset(&signals, s);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// The value of a required or optional argument, marked used; empty when it
// is missing.
std::string Argument(ywCore::CommandLineArgs& args, const char* name) {
    return args.GetStringOrDefault(name, utf_string());
}

}  // namespace

void PrintUsage() {
    std::cout << "NOTE: Plugin executables can only be launched by the Astrel Agent.\n"
                 "Here is a list of the valid command-line arguments:\n"
                 "\n"
                 "\tep=<endpoint>\n"
                 "\tid=<device id>\n"
                 "\tipc=<IPC protocol>\n"
              << std::flush;
}

ywCore::CommandLineArgs init(std::string& ep, std::string& id, std::string& ipc, int argc,
                             char** argv) {
    ywAsyncRpcCommon::AdoptStartReport();
    ywCore::CommandLineArgs args(argc, argv);
    if (argc <= 1) {
        PrintUsage();
        std::exit(0);
    }
    // Flags need their prefix ("-help", "/?"): a bare word is unparsed.
    if (args.Has("help") || args.Has("?")) {
        PrintUsage();
        std::exit(0);
    }
    if (args.Has("version")) {
        utf_string name;
        utf_string version;
        std::cout << std::endl
                  << ywCore::GetProgramInfoText(name, version, utf_string()) << std::endl;
        std::exit(0);
    }

    BlockProcessSignals();
    // Until main has the plug-in client running, a termination signal ends
    // the job programs and then the process at once.
    ywCore::ywProcessSettings::instance()->SetTerminationHandler(on_terminate);
    DropPrivileges();

    const utf_string logsDirectory = ywAsyncRpcCommon::SetupLogsEnvironment();
    // The log goes where the agent collects its plug-ins' logs, whatever the
    // command line named.
    args.Set("logfilename", ywAsyncRpcCommon::GetProgramFileInDirectory(logsDirectory).c_str());
    ywCore::SetupLoggerFromCommandLine(args);
    // After the privilege drop, which would make it dumpable again; before
    // the database key or a job's credential reach its memory.
    ywCore::MakeProcessUndumpable();
    ywCore::globals::Initialize();
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    ywCore::DebugConsole::instance()->Write((utf_string(argv[0]) + " is initializing... ").c_str(),
                                            false);

    if (ep.empty()) ep = Argument(args, "ep");
    YW_LOG_INFO << "endpoint [" << ep << "]";
    if (ep.empty()) {
        throw w32_exception("Zorvik.Agent.JobEngine.Plugin - endpoint (ep) was not provided",
                            kInvalidArgument);
    }
    if (id.empty()) id = Argument(args, "id");
    YW_LOG_INFO << "device ID [" << id << "]";
    if (id.empty()) {
        throw w32_exception("Zorvik.Agent.JobEngine.Plugin - device ID (id) was not provided",
                            kInvalidArgument);
    }
    if (ipc.empty()) ipc = Argument(args, "ipc");
    YW_LOG_INFO << "Ipc protocol [" << ipc << "]";
    return args;
}

}  // namespace JobEngine
