#include "Agent.PluginManager.lib/transactions/ResponseObject.h"

namespace ywPluginManager {

void ResponseObject::set(const utf_string& key, const utf_string& value) {
    m_entries[key] = value;
}

void ResponseObject::set(const utf_string& key, const utf_char* value) {
    set(key, utf_string(value));
}

}  // namespace ywPluginManager
