#pragma once
// Which values of the agent configuration are secret, and the censored form
// of a configuration document that goes into a log or an archive.
#include "core/base/types.h"
#include "core/settings/XmlParameters.h"

namespace ywAsyncRpcCommon {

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
