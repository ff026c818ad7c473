#include "Agent.PluginManager.lib/transactions/IPluginManagerEventListener.h"

#include <boost/algorithm/string/predicate.hpp>

namespace ywPluginManager {

bool IPluginManagerEventListener::IsRequester(const utf_string& pluginId) const {
    std::lock_guard<std::recursive_mutex> lock(directoryLock);
    return !requesterPluginId.empty() && boost::algorithm::iequals(pluginId, requesterPluginId);
}

}  // namespace ywPluginManager
