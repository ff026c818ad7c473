#include "AsyncRpcCommon/config/ConfigSecrets.h"

#include <boost/algorithm/string/predicate.hpp>

#include "AsyncRpcCommon/message/PropertyMap.h"
#include "AsyncRpcCommon/xml/MapXml.h"
#include "core/host/ReplaceFile.h"
#include "core/settings/CommandLineArgs.h"
#include "core/settings/SecretFilter.h"

namespace ywAsyncRpcCommon {

namespace {

constexpr const utf_char* kPluginDataSec = "PluginDataSec";

bool Is(const utf_string& name, const char* expected) {
    return boost::algorithm::iequals(name, expected);
}

void Censor(ywCore::XmlTree_t& element, const utf_string& parent, bool secret) {
    for (auto& child : element) {
        const utf_string& name = child.first;
        if (!ywCore::xml::IsElementName(name)) continue;
        const bool below = secret || Is(name, kPluginDataSec) ||
                           ywCore::IsSecretProperty(name, "") || IsSecretConfigNode(parent, name);
        bool hasElements = false;
        for (const auto& grandchild : child.second) {
            if (ywCore::xml::IsElementName(grandchild.first)) hasElements = true;
        }
        if (hasElements) {
            Censor(child.second, name, below);
        } else if (below) {
            child.second.data() = kCensoredText;
        } else {
            // An address may carry a password in its user-info (a proxy
            // "uri" typed with credentials).
            child.second.data() = ywCore::ShowableArgumentValue(name, child.second.data());
        }
    }
}

}  // namespace

bool IsSecretConfigNode(const utf_string& section, const utf_string& node) {
    return (Is(section, "certificate") && Is(node, "SharedSecret")) ||
           (Is(section, "httpproxy") && Is(node, "password")) || Is(section, kPluginDataSec);
}

void CensorConfigSecrets(ywCore::XmlTree_t& tree) {
    Censor(tree, utf_string(), false);
}

bool SaveConfigFile(const utf_string& path, const CMapXml& document, utf_string& error) {
    error.clear();
    utf_string text;
    try {
        text = ywCore::xml::Write(document.GetTree());
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    return ywCore::ReplaceFileContent(path, text, kConfigFileMode, error) == 0;
}

}  // namespace ywAsyncRpcCommon
