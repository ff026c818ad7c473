#pragma once
// Which values of the agent configuration are secret, the censored form of
// a configuration document that goes into a log or an archive, and how a
// configuration file is written.
#include <sys/types.h>

#include "core/base/types.h"
#include "core/settings/XmlParameters.h"

namespace ywAsyncRpcCommon {

class CMapXml;

// A configuration file may hold secrets (enciphered, or in clear in a file
// written before they were enciphered): it is readable by its owner only,
// whatever it holds.
constexpr mode_t kConfigFileMode = 0600;

// Writes the document over the configuration file through a temporary file
// in the same folder (flushed, given kConfigFileMode, renamed), so a failure
// or a crash leaves the old file whole. False with `error` filled.
bool SaveConfigFile(const utf_string& path, const CMapXml& document, utf_string& error);

// The agent configuration's keys that hold secrets: the certificate's
// "SharedSecret", the proxy's "password" and every key of "PluginDataSec"
// (names without regard to case).
bool IsSecretConfigNode(const utf_string& section, const utf_string& node);

// Below "PluginDataSec", below a key named as a secret (ywCore's
// IsSecretProperty) and at the keys of IsSecretConfigNode, every value of
// the tree reads "*censored*". Only child elements make a section:
// attributes (a policy's protection, say) leave an element a value.
void CensorConfigSecrets(ywCore::XmlTree_t& tree);

}  // namespace ywAsyncRpcCommon
