#include "Agent.PluginManager.lib/operations/AmsRebootRequest.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <utility>

#include "Agent.PluginManager.lib/requests/MessageParser.h"
#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/host/BootTime.h"
#include "core/logging/ScopeTracer.h"
#include "core/logging/logger.h"
#include "core/logging/logsite.h"
#include "core/text/DelimitedTime.h"
#include "core/text/JsonMembers.h"
#include "core/text/rjson.h"
#include "netsys/machine_utility.h"

namespace ywPluginManager {

namespace {

// Passed on with the request; the reboot on this platform does not use it.
constexpr DWORD kRebootReasonCode = 0x80030002;

void AppendRebootEntry(MessageTransaction& transaction, const char* result,
                       const utf_string& description) {
    ResponseObject entry;
    entry.set("rebootResult", result);
    entry.set("resultDescription", description);
    transaction.resultJson.clear();
    transaction.addResponse(entry);
}

}  // namespace

AmsRebootRequest::AmsRebootRequest(MessageTransaction transaction_)
    : AmsRequest(std::move(transaction_)),
      _dateTimeOfOriginalRebootRequired(boost::posix_time::not_a_date_time) {}

void AmsRebootRequest::setInfo(const utf_string& message_, bool forceReboot_,
                               const boost::posix_time::ptime& requestTime,
                               std::uint32_t waitSeconds) {
    YW_LOG_INFO << "msg = [" << message_ << "] forceReboot = [" << (forceReboot_ ? 1 : 0)
                << " dateTimeOfOriginalRebootRequired = ["
                << boost::posix_time::to_simple_string(requestTime) << "]";
    message = message_;
    forceReboot = forceReboot_;
    _dateTimeOfOriginalRebootRequired = requestTime;
    waitTimeInSeconds = waitSeconds;
}

bool AmsRebootRequest::isRebootRequired() const {
    const boost::posix_time::ptime bootTime = ywCore::GetBootTime();
    YW_LOG_INFO << "GetBootUpTime = [" << boost::posix_time::to_simple_string(bootTime)
                << "],  _dateTimeOfOriginalRebootRequired = ["
                << boost::posix_time::to_simple_string(_dateTimeOfOriginalRebootRequired) << "]";
    return _dateTimeOfOriginalRebootRequired >= bootTime;
}

void AmsRebootRequest::execute() {
    ywCore::ScopeTracer trace(__PRETTY_FUNCTION__, ywCore::logger::info);
    YW_LOG_INFO << "GetBootUpTime = [" << boost::posix_time::to_simple_string(ywCore::GetBootTime())
                << "],  _dateTimeOfOriginalRebootRequired = ["
                << boost::posix_time::to_simple_string(_dateTimeOfOriginalRebootRequired) << "]";
    se_exception_initializer guard;
    try {
        YW_LOG_INFO << "forcereboot [" << (forceReboot ? 1 : 0) << "]";
        if (!forceReboot) {
            if (!isRebootRequired()) {
                YW_LOG_INFO << "no force reboot and no reboot required. Exiting.";
                AppendRebootEntry(transaction, "success", "A reboot is not required.");
                return;
            }
            YW_LOG_INFO << "reboot is required";
        }
        YW_LOG_INFO << "performing reboot: waittimeinseconds [" << waitTimeInSeconds
                    << "], message [" << message << "]";
        const HRESULT result =
            ywnetsys::ShutdownLocalComputer(message, true, waitTimeInSeconds, kRebootReasonCode);
        YW_LOG_INFO << "ShutdownLocalComputer returned [" << result << "]";
        if (result == 0) {
            AppendRebootEntry(transaction, "success", "Reboot request succeeded");
        } else {
            AppendRebootEntry(transaction, "failed",
                              ywCore::GetErrorMessage(static_cast<DWORD>(result)));
        }
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) {
        const utf_string text =
            "AmsRebootRequest::execute() failed. Reason: " + guard.GetErrorText();
        YW_LOG_ERROR << text;
        AppendRebootEntry(transaction, "failed", text);
        guard.Clear();
    }
}

void MessageParser::parse(AmsRebootRequest& request) const {
    YW_LOG_VERBOSE << "called for AmsRebootRequest";
    const utf_string& text = request.transaction.requestJson;
    rjson root = rjson::parse(text);
    YW_LOG_VERBOSE << "raw json parsed AmsRebootRequest [" << text << "]";
    const utf_string timestamp =
        ywCore::GetOrAddJsonMember(root, "rebootRequestTimestampUtc").to_string();
    // Date, the letter T, time of day; no zone suffix: the value is UTC. The
    // date library ignores what follows a fraction ("30.25Z"), so a time of
    // day with anything but digits and separators is refused here as the
    // library refuses "30Z".
    const std::size_t separator = timestamp.find('T');
    if (separator != utf_string::npos &&
        timestamp.find_first_not_of("0123456789:.,", separator + 1) != utf_string::npos) {
        throw boost::bad_lexical_cast();
    }
    const boost::posix_time::ptime requestTime = ywCore::ReadDelimitedTime(timestamp, 'T');
    const bool forceReboot = ywCore::GetOrAddJsonMember(root, "forceReboot").to_bool();
    const utf_string message = ywCore::GetOrAddJsonMember(root, "message").to_string();
    const std::uint32_t waitSeconds =
        ywCore::GetOrAddJsonMember(root, "waitTimeBeforeRebootInSeconds").to_uint32();
    YW_LOG_VERBOSE << "timewhenrebootwasrequested [" << timestamp << "]"
                   << ", ptime [" << boost::posix_time::to_simple_string(requestTime) << "]"
                   << ", forcereboot [" << (forceReboot ? 1 : 0) << "], waittime [" << waitSeconds
                   << "], message [" << message << "]";
    request.setInfo(message, forceReboot, requestTime, waitSeconds);
}

}  // namespace ywPluginManager
