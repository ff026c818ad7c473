#pragma once
// Diagnostic sinks: queue-processor events and finished sessions as
// information lines (beginning with the printer's name), and on request on
// standard output.
#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "core/base/types.h"

namespace ywAsyncRpcCommon {

class ISessionEvent {
public:
    virtual ~ISessionEvent() = default;
    virtual void OnSessionComplete(const utf_string& deviceId, const SessionResult_t& result) = 0;
};

class PrintSessionEvent : public ISessionEvent {
public:
    PrintSessionEvent(const utf_string& name, bool echo) : m_name(name), m_echo(echo) {}
    void OnSessionComplete(const utf_string& deviceId, const SessionResult_t& result) override;

private:
    utf_string m_name;
    bool m_echo;
};

class QueueProcessorPrintEvent : public IQueueProcessorEvent {
public:
    QueueProcessorPrintEvent(const utf_string& name, bool echo, bool wakeups)
        : m_name(name), m_echo(echo), m_wakeups(wakeups) {}

    void OnSendComplete(QueueProcessor& processor, const utf_string& deviceId,
                        const SessionResult_t& result) override;
    void OnReceiveComplete(QueueProcessor& processor, const utf_string& deviceId,
                           const SessionResult_t& result) override;
    void OnClientDisconnect(QueueProcessor& processor, const utf_string& deviceId,
                            const ClientInfo_t& info) override;
    void OnClientConnect(QueueProcessor& processor, const utf_string& deviceId,
                         const ClientInfo_t& info) override;
    void OnWakeup(QueueProcessor& processor, DWORD waitResult,
                  ywCore::IEasyThread::counter_t counter) override;

private:
    utf_string m_name;
    bool m_echo;
    bool m_wakeups;
};

}  // namespace ywAsyncRpcCommon
