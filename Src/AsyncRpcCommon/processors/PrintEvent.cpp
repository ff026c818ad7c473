#include "AsyncRpcCommon/processors/PrintEvent.h"

#include <iostream>
#include <sstream>

#include "core/logging/logger.h"

namespace ywAsyncRpcCommon {

namespace {

// The information line "<name> - <text>" (the name stands where a log site
// puts its signature) and, with echo, the same on standard output.
void Print(const utf_string& name, bool echo, const utf_string& text) {
    auto* log = ywCore::logger::instance();
    if (log->is_level_enabled(ywCore::logger::info)) {
        const utf_string line = name + " - " + text;
        log->log_message(ywCore::logger::info, line.c_str(), false);
    }
    if (echo) std::cout << name << " - " << text << '\n' << std::flush;
}

const char* PeerWord(const QueueProcessor& processor) {
    return processor.IsServer() ? "Client with device ID [" : "Server with device ID [";
}

}  // namespace

void PrintSessionEvent::OnSessionComplete(const utf_string& deviceId,
                                          const SessionResult_t& result) {
    Print(m_name, m_echo, "Device ID [" + deviceId + "] - " + result.ToString());
}

void QueueProcessorPrintEvent::OnSendComplete(QueueProcessor& /*processor*/,
                                              const utf_string& deviceId,
                                              const SessionResult_t& result) {
    PrintSessionEvent(m_name, m_echo).OnSessionComplete(deviceId, result);
}

void QueueProcessorPrintEvent::OnReceiveComplete(QueueProcessor& /*processor*/,
                                                 const utf_string& deviceId,
                                                 const SessionResult_t& result) {
    PrintSessionEvent(m_name, m_echo).OnSessionComplete(deviceId, result);
}

void QueueProcessorPrintEvent::OnClientDisconnect(QueueProcessor& processor,
                                                  const utf_string& deviceId,
                                                  const ClientInfo_t& info) {
    std::ostringstream text;
    text << PeerWord(processor) << deviceId << "] was disconnected, timeout ["
         << ProcessTimeElapsed(info.time) << "] s";
    Print(m_name, m_echo, text.str());
}

void QueueProcessorPrintEvent::OnClientConnect(QueueProcessor& processor,
                                               const utf_string& deviceId,
                                               const ClientInfo_t& /*info*/) {
    Print(m_name, m_echo, PeerWord(processor) + deviceId + "] was connected");
}

void QueueProcessorPrintEvent::OnWakeup(QueueProcessor& processor, DWORD waitResult,
                                        ywCore::IEasyThread::counter_t counter) {
    if (!m_wakeups) return;
    std::ostringstream text;
    text << (processor.IsServer() ? "Server Queue Processor" : "Client Queue Processor")
         << " - OnWakeup, wait code [" << waitResult << "], counter [" << counter << "]";
    Print(m_name, m_echo, text.str());
}

}  // namespace ywAsyncRpcCommon
