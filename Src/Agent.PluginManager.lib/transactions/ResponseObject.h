#pragma once
// One result entry of a package request: text keys with text values, keys
// ordered and compared byte for byte, letter case counting.
#include <map>

#include "core/base/types.h"

namespace ywPluginManager {

class ResponseObject {
public:
    using entries_t = std::map<utf_string, utf_string>;

    // Inserts the key with the value, or replaces the value of a present key.
    void set(const utf_string& key, const utf_string& value);
    void set(const utf_string& key, const utf_char* value);

    // The entries in ascending byte order of their keys.
    const entries_t& entries() const { return m_entries; }

private:
    entries_t m_entries;
};

}  // namespace ywPluginManager
