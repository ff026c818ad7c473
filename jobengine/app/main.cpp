// The job-engine plug-in program. The agent starts it with its endpoint and
// device ID; it wires the configuration, the service and the message
// handler to the plug-in client, waits until it is told to stop, and ends
// in order with exit status 0, also after a failed start, which it reports
// in the log and on standard output.
#include <cerrno>
#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "Agent.Plugin.Client/Communications.h"
#include "Agent.Plugin.Client/TaskExecuter.h"
#include "AsyncRpcCommon/message/AgentMessage.h"
#include "AsyncRpcCommon/service/StartReport.h"
#include "AsyncRpcCommon/xml/MapXml.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logfacade.h"
#include "core/logging/logger.h"
#include "core/logging/logsite.h"
#include "core/process/HeapArenas.h"
#include "core/settings/CommandLineArgs.h"
#include "core/threading/ProcessSettings.h"
#include "jobengine/agent/JobEngineConfiguration.h"
#include "jobengine/agent/MessageHandler.h"
#include "jobengine/app/JobEngineInit.h"
#include "jobengine/app/JobEngineService.h"
#include "jobengine/exec/JobGroupGuard.h"
#include "netsys/ProcessRegistry.h"

namespace {

std::string Hex(std::uint64_t value) {
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    ywCore::LimitHeapArenas();
    ywCore::MapLargeBlocksAlone();
    using ZorvikAgentPluginClient::Communications;
    using ZorvikAgentPluginClientImpl::TaskExecuter;

    se_exception_initializer guard;
    // Outside the guarded block, so that on every way out the job programs
    // are ended before the service that watches them goes.
    std::unique_ptr<JobEngine::JobEngineService> service;
    std::unique_ptr<JobEngine::MessageHandler> handler;
    try {
        std::string ep;
        std::string id;
        std::string ipc;
        auto args =
            std::make_unique<ywCore::CommandLineArgs>(JobEngine::init(ep, id, ipc, argc, argv));
        // Before any job runs: if this process ends without ending its jobs,
        // the guard ends their process groups.
        if (!JobEngine::JobGroupGuard::Start()) {
            const int error = errno;
            YW_LOG_WARN << "job groups are not guarded, error [" << error << "]";
        }
        // The cryptographic routines' own errors (a FIPS provider that
        // cannot start, for one) reach the process log at its level.
        AttachLogFacade();
        JobEngine::JobEngineConfiguration::instance().set_command_line(*args);
        service = std::make_unique<JobEngine::JobEngineService>();
        handler = std::make_unique<JobEngine::MessageHandler>(service.get());

        JobEngine::JobEngineService* const started = service.get();
        TaskExecuter::instance()->SetupProcessConfigXmlCallback(
            [started](ywAsyncRpcCommon::CMapXml& document, const utf_string& rootName) {
                JobEngine::JobEngineConfiguration::instance().configure_from_file(document,
                                                                                  rootName);
                started->Start(JobEngine::JobEngineService::START_CONFIGURED);
            });
        TaskExecuter::instance()->SetupFipsPaths(*args);
        JobEngine::MessageHandler* const messages = handler.get();
        Communications::instance()->Start(
            ep, id, ipc,
            [messages](const ywAsyncRpcCommon::AgentMessage_t& message) {
                messages->ProcessMessage(message);
            },
            [messages](const ywAsyncRpcCommon::AgentMessage_t& message) {
                messages->ProcessMessageFailed(message);
            });
        // The stop's own end of the jobs (the service's shut-down) signals
        // each job's group once and stores its result; the registry's
        // clean-up below catches whatever is left.
        ywCore::ywProcessSettings::instance()->SetTerminationHandler([](int signal) {
            YW_LOG_WARN << "Signal [" << signal << "], stopping plugin...";
            std::cout << "Signal [" << signal << "], stopping plugin..." << std::endl;
            TaskExecuter::instance()->StopWaiting();
        });

        Communications::instance()->Wait();

        service->Shutdown();
        ywCore::logger::instance()->flush();
        Communications::instance()->Stop();
        // The job programs end while the execution engine that their ends
        // call into still exists.
        ywnetsys::ProcessRegistry::instance()->cleanup();
        handler.reset();
        service.reset();
        args.reset();
    } catch (...) {
        guard.HandleCurrentException(__FILE__, __LINE__);
    }

    const DWORD code = guard.GetErrorCode(0);
    if (code != 0) {
        const utf_string text = guard.GetErrorText();
        YW_LOG_INFO << "failed [0x" << Hex(code) << "] : " << text;
        ywAsyncRpcCommon::ReportStartFailure("Zorvik.Agent.JobEngine.Plugin failed: " +
                                             guard.GetMessageText());
        std::cout << "Zorvik.Agent.JobEngine.Plugin::main failed. Error: 0x" << Hex(code) << ". ["
                  << text << "]" << std::flush;
    }

    ywnetsys::ProcessRegistry::instance()->cleanup();
    handler.reset();
    service.reset();
    // A stop signal from here on must not reach a registry that is going:
    // the monitor is joined first, after any handler it is running.
    ywCore::ywProcessSettings::destroy();
    ywnetsys::ProcessRegistry::destroy();
    JobEngine::JobGroupGuard::Stop();
    ywCore::logger::instance()->flush();
    return 0;
}
