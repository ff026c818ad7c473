#pragma once
// The text map under every message and data object: keys compare without
// regard to letter case (zv::string::lessiPred), so keys that differ only in
// case are one key, which keeps the spelling it was first written with.
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <utility>

#include "core/base/types.h"
#include "core/text/lessiPred.h"

namespace ywAsyncRpcCommon {

// The parameters of one configuration section, of the alive block or of a
// manifest section.
using param_map_t = std::map<utf_string, utf_string, zv::string::lessiPred>;

class CPropertyMap {
public:
    using map_t = param_map_t;
    using value_type = map_t::value_type;
    using iterator = map_t::iterator;
    using const_iterator = map_t::const_iterator;
    using size_type = map_t::size_type;

    CPropertyMap() = default;
    CPropertyMap(std::initializer_list<value_type> entries) : m_map(entries) {}
    CPropertyMap(const CPropertyMap&) = default;
    CPropertyMap& operator=(const CPropertyMap&) = default;
    // A moved-from map is empty.
    CPropertyMap(CPropertyMap&& other) noexcept : m_map(std::move(other.m_map)) {
        other.m_map.clear();
    }
    CPropertyMap& operator=(CPropertyMap&& other) noexcept {
        m_map = std::move(other.m_map);
        other.m_map.clear();
        return *this;
    }
    virtual ~CPropertyMap() = default;

    // The value and true; an absent key gives the empty text and false.
    bool Get(const utf_string& key, utf_string& value) const;
    // The value, empty when the key is absent.
    utf_string GetValue(const utf_string& key) const;
    // "true", "yes", "1" give true and "false", "no", "0" false, in any
    // letter case; any other value or an absent key gives the default.
    bool GetBool(const utf_string& key, bool defaultValue) const;
    bool Has(const utf_string& key) const { return m_map.count(key) != 0; }
    // Inserts the key or overwrites its value; an existing key keeps the
    // spelling it was first written with.
    void Set(const utf_string& key, const utf_string& value) { m_map[key] = value; }
    void Set(const utf_string& key, utf_string&& value) { m_map[key] = std::move(value); }
    size_type Erase(const utf_string& key) { return m_map.erase(key); }
    void Clear() { m_map.clear(); }
    size_type Count() const { return m_map.size(); }

    // Standard container access, in key order.
    size_type size() const { return m_map.size(); }
    bool empty() const { return m_map.empty(); }
    void clear() { m_map.clear(); }
    iterator begin() { return m_map.begin(); }
    iterator end() { return m_map.end(); }
    const_iterator begin() const { return m_map.begin(); }
    const_iterator end() const { return m_map.end(); }
    iterator find(const utf_string& key) { return m_map.find(key); }
    const_iterator find(const utf_string& key) const { return m_map.find(key); }
    utf_string& operator[](const utf_string& key) { return m_map[key]; }
    // Swaps the properties only.
    void swap(CPropertyMap& other) noexcept { m_map.swap(other.m_map); }

    const map_t& GetMap() const { return m_map; }

private:
    map_t m_map;
};

// True for a key whose value must not be shown.
using PropertyFilter_t = std::function<bool(const utf_string& key)>;

// The secret filter for the map: a key whose name marks a secret, and
// "MessageData" when the map's "MessageType" carries configuration data
// (ywCore::IsSecretProperty). Every log form of a map or message uses it.
PropertyFilter_t SecretPropertyFilter(const CPropertyMap& map);

// Text shown in place of a filtered value.
constexpr const utf_char* kCensoredText = "*censored*";
// Values longer than this show their length instead.
constexpr std::size_t kMaxPrintedValueLength = 255;

// "key=[k], value=[v]" per entry in key order, each preceded by the prefix
// and a space when the prefix is not empty, entries separated by the
// separator (" \n" when it is empty). A value the filter selects shows as
// "*censored*"; one longer than 255 characters as its length followed by
// " length : too long to print". After maxKeys entries, when more remain,
// "... Printed [maxKeys] of [total] key(s)" ends the text.
utf_string PrintPropertyMap(const CPropertyMap& map, const utf_string& prefix,
                            const utf_string& separator, PropertyFilter_t filter,
                            std::size_t maxKeys);
utf_string PropertyMapToString(const CPropertyMap& map, const utf_string& prefix,
                               const utf_string& separator, const PropertyFilter_t& filter,
                               std::size_t maxKeys);

}  // namespace ywAsyncRpcCommon
