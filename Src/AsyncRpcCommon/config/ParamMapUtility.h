#pragma once
// Typed reads from the parameters of one configuration section.
#include <atomic>
#include <boost/lexical_cast.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "AsyncRpcCommon/message/PropertyMap.h"
#include "core/base/types.h"
#include "core/logging/logsite.h"

namespace ywAsyncRpcCommon {

class param_map_utility_T {
public:
    // The value under `key` converted as T, or `defaultValue` when the key is
    // missing or empty. Text that does not convert completely throws
    // boost::bad_lexical_cast. For an unsigned T a "-" sign wraps ("-1" gives
    // all bits set); a double also takes "nan", "inf" and "infinity".
    template <class T>
    static T GetValue(const param_map_t& map, const utf_string& key, T defaultValue) {
        const auto it = map.find(key);
        if (it == map.end()) return defaultValue;
        const utf_string text = it->second;
        if (text.empty()) return defaultValue;
        return boost::lexical_cast<T>(text);
    }

    // Stores the value under `key` into `value` when it is present and not
    // empty (true), else keeps what `value` holds (false). Either way an info
    // line names the key, its text and the number taken or kept, prefixed by
    // `signature` (this function's own when empty). Text that is not a
    // decimal integer of T's range throws boost::bad_lexical_cast.
    template <class T>
    static bool ProcessAtomic(const param_map_t& map, const utf_string& key, std::atomic<T>& value,
                              const utf_string& signature = utf_string()) {
        const auto it = map.find(key);
        const utf_string text = it == map.end() ? utf_string() : it->second;
        const bool assigned = !text.empty();
        if (assigned) value.store(boost::lexical_cast<T>(text));
        LogAtomic(signature.empty() ? utf_string(__PRETTY_FUNCTION__) : signature, key, text,
                  assigned, std::to_string(value.load()));
        return assigned;
    }

    // Appends the values of `key` (or, when that is missing or empty,
    // `key` + "0"), then `key` + "1", "2", ... up to the first missing key;
    // a present empty value is appended. Returns the number appended.
    static std::size_t GetList(const param_map_t& map, const utf_string& key,
                               std::vector<utf_string>& list);

private:
    static void LogAtomic(const utf_string& signature, const utf_string& key,
                          const utf_string& text, bool assigned, const utf_string& number);
};

// The indexed-value reader under the name the connection-target readers
// take as their READER: the rule is GetList's.
class param_map_utility : public param_map_utility_T {
public:
    // The install work's name for the same reader.
    static std::size_t GetValueList(const param_map_t& map, const utf_string& key,
                                    std::vector<utf_string>& list) {
        return GetList(map, key, list);
    }
    static std::size_t ReadIndexedValues(const param_map_t& map, const utf_string& key,
                                         std::vector<utf_string>& list) {
        return GetList(map, key, list);
    }
};

}  // namespace ywAsyncRpcCommon
