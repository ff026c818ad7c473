#include "jobengine/agent/ServerReport.h"

#include <mutex>

#include "core/logging/logsite.h"
#include "jobengine/agent/MessageHandler.h"

namespace JobEngine {

namespace {

struct PendingReport {
    std::string type;
    std::string recipient;
    std::string data;
    // The MessageId of the latest send; empty when nothing is pending.
    std::string messageId;
    bool undelivered = false;
    int attempts = 0;
};

std::mutex& ReportLock() {
    static std::mutex lock;
    return lock;
}

PendingReport& Pending() {
    static PendingReport report;
    return report;
}

// With the lock held: one send of the pending report.
void SendPending(PendingReport& report) {
    ++report.attempts;
    report.undelivered = false;
    report.messageId =
        MessageHandler::SendRequestRemote(report.type, report.data, report.recipient).first;
}

}  // namespace

void ServerReport::Send(const std::string& type, const std::string& recipient,
                        const std::string& data) {
    std::lock_guard<std::mutex> lock(ReportLock());
    PendingReport& report = Pending();
    report = PendingReport{type, recipient, data, std::string(), false, 0};
    SendPending(report);
}

bool ServerReport::TakeAnswer(const std::string& responseTo, bool delivered) {
    std::lock_guard<std::mutex> lock(ReportLock());
    PendingReport& report = Pending();
    if (report.messageId.empty() || responseTo != report.messageId) return false;
    if (delivered) {
        report = PendingReport();
    } else if (report.attempts >= kMaxAttempts) {
        YW_LOG_ERROR << "[" << report.type << "] to the server not delivered after ["
                     << report.attempts << "] attempts, given up";
        report = PendingReport();
    } else {
        YW_LOG_INFO << "[" << report.type << "] to the server not delivered, sent again later";
        report.undelivered = true;
    }
    return true;
}

void ServerReport::RetryIfUndelivered() {
    std::lock_guard<std::mutex> lock(ReportLock());
    PendingReport& report = Pending();
    if (report.undelivered) SendPending(report);
}

bool ServerReport::Undelivered() {
    std::lock_guard<std::mutex> lock(ReportLock());
    return Pending().undelivered;
}

void ServerReport::ResetForTests() {
    std::lock_guard<std::mutex> lock(ReportLock());
    Pending() = PendingReport();
}

}  // namespace JobEngine
