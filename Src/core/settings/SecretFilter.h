#pragma once
// The one rule that decides which values are secret wherever property maps,
// messages or arguments are written to a log or a console.
#include "core/base/types.h"

namespace ywCore {

// True when the value stored under `key` must be shown as "*censored*":
// the key's name marks a secret (IsSecretArgumentName: "password", "pwd",
// "secret", "passphrase", "credential", or a word that is or ends in "key"
// or "token"), or the key is
// "MessageData" of a message whose type carries a plug-in's configuration
// data ("GetAgentConfigData", "SetAgentConfigData") or a job description
// with its credential ("AddJob", "UpdateJob"). Names and types are
// compared without regard to letter case. An empty message type stands for
// a map that is no message.
bool IsSecretProperty(const utf_string& key, const utf_string& messageType);

}  // namespace ywCore
