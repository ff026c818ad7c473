#include "AsyncRpcCommon/config/ParamMapUtility.h"

#include "core/logging/logstream.h"

namespace ywAsyncRpcCommon {

std::size_t param_map_utility_T::GetList(const param_map_t& map, const utf_string& key,
                                         std::vector<utf_string>& list) {
    std::size_t added = 0;
    std::size_t index = 0;
    const auto base = map.find(key);
    if (base != map.end() && !base->second.empty()) {
        list.push_back(base->second);
        ++added;
        index = 1;
    }
    for (;; ++index) {
        const auto it = map.find(key + std::to_string(index));
        if (it == map.end()) break;
        list.push_back(it->second);
        ++added;
    }
    return added;
}

void param_map_utility_T::LogAtomic(const utf_string& signature, const utf_string& key,
                                    const utf_string& text, bool assigned,
                                    const utf_string& number) {
    if (!ywCore::logger::instance()->is_level_enabled(ywCore::logger::info)) return;
    ywCore::detail::log_site site(ywCore::logger::info, false);
    site.stream() << signature << " - " << key << " [" << text << "], "
                  << (assigned ? "assigned" : "default") << " value [" << number << "]";
    site.done();
}

}  // namespace ywAsyncRpcCommon
