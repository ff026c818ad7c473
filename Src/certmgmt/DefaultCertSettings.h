#pragma once
// The process-wide default certificate store name: "My" until it is set;
// the agent sets "cert" before its service starts.
#include "core/base/types.h"

namespace ywCore {

class DefaultCertSettings {
public:
    static utf_string GetStore();
    // Returns the previous name.
    static utf_string SetStore(const utf_string& store);
};

}  // namespace ywCore
