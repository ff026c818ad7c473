#pragma once
// Fills a request from its JSON text (the request message's data). Keeps no
// state but the bound on the packages of one request.
#include <cstddef>

#include "Agent.PluginManager.lib/Limits.h"
#include "core/base/types.h"

namespace ywPluginManager {

// The text whole when it has at most limit bytes; else its first bytes up
// to the limit, cut before a UTF-8 sequence that would not fit whole,
// followed by "...".
utf_string QuotedRequest(const utf_string& text, std::size_t limit);

class AmsApplicabilityRequest;
class AmsDetectionRequest;
class AmsInstallationRequest;
class AmsUninstallationRequest;
class AmsRebootRequest;

class MessageParser {
public:
    // Only tests give a lower bound.
    explicit MessageParser(std::size_t packageLimit = kMaxRequestPackages)
        : m_packageLimit(packageLimit) {}

    // "rules": the packages whose applicability is evaluated.
    void parse(AmsApplicabilityRequest& request) const;
    // "plugins": the packages to detect.
    void parse(AmsDetectionRequest& request) const;
    // "plugins": the packages to install. (Defined with the request.)
    void parse(AmsInstallationRequest& request) const;
    // "plugins": the ids of the plug-ins to remove, as an array of objects
    // or one object. (Defined with the request.)
    void parse(AmsUninstallationRequest& request) const;
    // "rebootRequestTimestampUtc", "forceReboot", "message",
    // "waitTimeBeforeRebootInSeconds". (Defined with the request.)
    void parse(AmsRebootRequest& request) const;

    // The root must be an object and the named member an array of at most
    // the bound's packages; each element is read as a package item and
    // handed to the request's addPackage. Throws ywException 22 for a wrong
    // shape (its text quotes the request, at most kMaxQuotedRequestBytes of
    // it), 27 for too many packages, and the reader's errors. The request's
    // text is spent: the transaction's requestJson is empty afterwards.
    void parseMessageRequest(AmsApplicabilityRequest& request, const utf_string& arrayName) const;

private:
    // ywException 27 when a request array holds more packages than the bound.
    void checkPackageCount(std::size_t count) const;

    std::size_t m_packageLimit;
};

}  // namespace ywPluginManager
