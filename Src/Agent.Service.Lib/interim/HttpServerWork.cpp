#include "Agent.Service.Lib/interim/HttpServerWork.h"

#include "Agent.Service.Lib/AgentRpcService.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"

void HttpServerWork::execute() {
    se_exception_initializer guard;
    bool started = false;
    try {
        auto* service = AgentRpcService::instance();
        service->StopHttpServer();
        service->SetHttpServer(nullptr);
        started = service->StartHttpServer();
    }
    YW_GUARD_CATCH(guard)
    YW_LOG_INFO << "HTTP server started [" << (started ? 1 : 0) << "]";
    SetCompleted();
}
