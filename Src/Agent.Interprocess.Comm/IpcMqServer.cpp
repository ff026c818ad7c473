#include "Agent.Interprocess.Comm/IpcMqServer.h"

#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"
#include "core/threading/IThreadpool.h"

namespace zvIPC {

namespace {

// The source named by the exception guards of the server end.
const char kServerSource[] = "Src/Agent.Interprocess.Comm/IpcMqServer";

}  // namespace

MqServerBase::MqServerBase(const std::string& endpoint, const std::string& suffix,
                           std::uint64_t queueLength, std::uint64_t maxMessageSize)
    : MqBase(endpoint, suffix, NameHelper::server_in, NameHelper::server_out, queueLength,
             maxMessageSize) {
    YW_LOG_VERBOSE << "endpoint [" << endpoint << "], suffix [" << suffix << "], queue length ["
                   << queueLength << "], max message size [" << maxMessageSize << "]";
    // A socket left by a crashed or earlier run goes before ours is made.
    RemoveSocket();
    try {
        CreateSocket();
    } catch (...) {
        RemoveOwnSocket();
        throw;
    }
    ResizeBuffer(0);
}

MqServerBase::~MqServerBase() {
    se_exception_initializer guard;
    try {
        RemoveOwnSocket();
    } catch (...) {
        guard.HandleCurrentException(kServerSource, __LINE__);
    }
}

MqServerRegistration::MqServerRegistration(const std::string& endpoint, const std::string& suffix,
                                           std::uint64_t queueLength, std::uint64_t maxMessageSize)
    : MqServerBase(endpoint, suffix, queueLength, maxMessageSize) {}

MqServerRegistration::~MqServerRegistration() = default;

void MqServerRegistration::Serve(const MqTimeouts& timeouts) {
    YW_LOG_INFO << WaitingForClientText();
    auto& buffer = Buffer();
    const auto& stop = timeouts.StopRequested();
    for (;;) {
        if (stop && stop()) return;
        std::uint64_t received = 0;
        if (!Receive(Stream(), buffer.data(), buffer.size(), received, timeouts)) continue;
        // Reading: a request that cannot be read is dropped like an unknown
        // kind; a reply carries no kind word, so no error can be answered.
        std::uint64_t kindWord = 0;
        MqExchange::Input exchange;
        try {
            IpcExchangeSerializer request(buffer, received);
            request.GetSimple(kindWord);
            if (static_cast<std::uint32_t>(kindWord) == MqExchange::kKind && exchangeHandler) {
                exchange = MqExchange::ReadRequest(request);
            }
        } catch (const std::exception& e) {
            YW_LOG_WARN << "malformed request dropped, received [" << received
                        << "] bytes: " << e.what();
            continue;
        }
        IpcExchangeSerializer reply(buffer);
        const auto kind = static_cast<std::uint32_t>(kindWord);
        try {
            if (kind == MqPing::kKind && pingHandler) {
                MqPing::WriteReply(reply, pingHandler(MqPing::Input{}));
            } else if (kind == MqExchange::kKind && exchangeHandler) {
                MqExchange::WriteReply(reply, exchangeHandler(exchange));
            } else {
                continue;
            }
        } catch (const MqRequestRefused&) {
            // The handler said why; the client gets nothing.
            continue;
        }
        // A reply that cannot be written within the long time-out, or whose
        // client has gone, is lost; a waiting client then times out.
        Send(Stream(), buffer.data(), reply.Position(), timeouts);
    }
}

MqServerWorkBase::MqServerWorkBase(const std::string& workName, const std::string& endpoint,
                                   const std::string& suffix, std::uint64_t queueLength,
                                   std::uint64_t maxMessageSize)
    : MqServerBase(endpoint, suffix, queueLength, maxMessageSize), ywCore::threadwork(workName) {}

MqServerWorkBase::~MqServerWorkBase() = default;

bool MqServerWorkBase::StopRequested() {
    if (m_stopRequested.load() != 0) return true;
    const ywCore::event_handle_t shutdown = GetThreadpoolRef().GetShutdownEvent();
    // No event, or nobody left who could set it.
    if (!shutdown || shutdown.use_count() == 1) return true;
    return ywCore::WaitForSingleEvent(shutdown, 0) == 0;
}

void MqServerWorkBase::execute() {
    se_exception_initializer guard;
    try {
        YW_LOG_INFO << "Waiting for client to connect...";
        const MqTimeouts timeouts(GetShortTimeout(), GetLongTimeout(),
                                  [this] { return StopRequested(); });
        auto& buffer = Buffer();
        while (!StopRequested()) {
            std::uint64_t received = 0;
            if (!Receive(Stream(), buffer.data(), buffer.size(), received, timeouts)) continue;
            IpcExchangeSerializer request(buffer, received);
            ReadRequest(request);
            IpcExchangeSerializer reply(buffer);
            WriteReply(reply);
            Send(Stream(), buffer.data(), reply.Position(), timeouts);
        }
    } catch (...) {
        guard.HandleCurrentException(kServerSource, __LINE__);
    }
}

}  // namespace zvIPC
