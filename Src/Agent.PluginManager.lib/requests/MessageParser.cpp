#include "Agent.PluginManager.lib/requests/MessageParser.h"

#include <memory>
#include <string>

#include "Agent.PluginManager.lib/requests/AmsApplicabilityRequest.h"
#include "Agent.PluginManager.lib/requests/AmsDetectionRequest.h"
#include "core/base/Limits.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "core/text/JsonMembers.h"
#include "core/text/rjson.h"

namespace ywPluginManager {

void MessageParser::parse(AmsApplicabilityRequest& request) const {
    YW_LOG_VERBOSE << "called for AmsApplicabilityRequest";
    parseMessageRequest(request, "rules");
}

void MessageParser::parse(AmsDetectionRequest& request) const {
    YW_LOG_VERBOSE << "called for AmsDetectionRequest";
    parseMessageRequest(request, "plugins");
}

void MessageParser::checkPackageCount(std::size_t count) const {
    if (count <= m_packageLimit) return;
    const utf_string message = "Invalid request format, [" + std::to_string(count) +
                               "] packages exceed the limit of [" + std::to_string(m_packageLimit) +
                               "]";
    YW_LOG_WARN << message;
    throw ywException(ywCore::kErrorTooLarge, message);
}

utf_string QuotedRequest(const utf_string& text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    // Not into the middle of a UTF-8 sequence: back to its first byte.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end) + "...";
}

void MessageParser::parseMessageRequest(AmsApplicabilityRequest& request,
                                        const utf_string& arrayName) const {
    YW_LOG_VERBOSE << "called";
    // Nothing reads the request's text once its packages are read: it is
    // taken over and read in place, so that its strings are not copied
    // again. An error quotes what the text was before.
    utf_string text;
    text.swap(request.transaction.requestJson);
    const utf_string quoted = QuotedRequest(text, kMaxQuotedRequestBytes);
    rjson root = rjson::parse_insitu(std::move(text));
    YW_LOG_VERBOSE << "raw json parsed";
    if (!root.is_object()) {
        const utf_string message = "Invalid request format, expected Json object: " + quoted;
        YW_LOG_WARN << message;
        throw ywException(ywCore::kErrorMalformed, message);
    }
    const rjson packages = ywCore::GetOrAddJsonMember(root, arrayName);
    if (!packages.is_array()) {
        const utf_string message =
            "Invalid request format, expected Json array of objects: " + quoted;
        YW_LOG_WARN << message;
        throw ywException(ywCore::kErrorMalformed, message);
    }
    const std::size_t count = packages.size();
    checkPackageCount(count);
    for (std::size_t index = 0; index < count; ++index) {
        YW_LOG_VERBOSE << "about to parse packageitem";
        auto package = std::make_shared<packageitem>(packages.element(index));
        request.addPackage(package);
        YW_LOG_VERBOSE << "parsed packageitem: " << package->displayName;
    }
}

}  // namespace ywPluginManager
