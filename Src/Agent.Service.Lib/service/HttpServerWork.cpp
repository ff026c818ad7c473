#include "Agent.Service.Lib/service/HttpServerWork.h"

#include <openssl/crypto.h>

#include <ios>
#include <sstream>

#include "Agent.Service.Lib/service/AgentRpcService.h"
#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"
#include "core/threading/IThreadpool.h"

namespace {

constexpr DWORD kGiveUp = 0xFFFFFFFF;

}  // namespace

HttpServerWork::HttpServerWork(DWORD retryPauseMs)
    : threadwork("HttpServerWork"), m_retryPauseMs(retryPauseMs) {}

HttpServerWork::~HttpServerWork() {
    YW_LOG_INFO << "completed";
}

void HttpServerWork::execute() {
    for (;;) {
        YW_LOG_INFO << "attempting to start HTTP(S) server ...";
        se_exception_initializer guard;
        try {
            auto* service = AgentRpcService::instance();
            service->StopHttpServer();
            service->SetHttpServer(nullptr);
            TaskExecuter* executer = TaskExecuter::instance();
            if (service->StartHttpServer()) {
                TaskExecuter::ReportInfoEvent(
                    executer->GetExecutionModeName() + " HTTP(S) server was started, port [" +
                    std::to_string(executer->GetHttpServerPort()) + "], SSL flag [" +
                    (executer->IsHttpsServer() ? "1" : "0") + "], OpenSSL version [" +
                    OpenSSL_version(OPENSSL_VERSION) + "]");
            } else {
                YW_LOG_INFO << "HTTP(S) server is not enabled";
            }
            return;
        }
        YW_GUARD_CATCH(guard)
        YW_LOG_ERROR << "Failed to start " << TaskExecuter::instance()->GetExecutionModeName()
                     << " HTTP(S) server: " << guard.GetErrorText();
        if (WaitAndRetry() != 0) return;
    }
}

DWORD HttpServerWork::WaitAndRetry() {
    ywCore::event_handle_t shutdown;
    se_exception_initializer guard;
    try {
        shutdown = GetThreadpoolRef().GetShutdownEvent();
    }
    YW_GUARD_CATCH(guard)  // a work outside a pool has no event to wait on
    // The pool holds its event: a copy that is the only one left can never
    // be signalled by it.
    DWORD result = kGiveUp;
    if (shutdown && shutdown.use_count() > 1) {
        result = ywCore::WaitForSingleEvent(shutdown, m_retryPauseMs);
    }
    if (result == WAIT_TIMEOUT) {
        YW_LOG_VERBOSE << "initiating server retry";
        return 0;
    }
    std::ostringstream hex;
    hex << std::hex << result;
    YW_LOG_VERBOSE << "wait failed, error [0x" << hex.str() << "]";
    return kGiveUp;
}
