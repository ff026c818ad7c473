#include "core/ProcessSettings.h"

#include <mutex>

namespace ywCore {

ywProcessSettings::ywProcessSettings() = default;

ywProcessSettings::~ywProcessSettings() = default;

void ywProcessSettings::SetStartupInfo(const CommandLineArgs& args) {
    std::lock_guard<boost::recursive_mutex> lock(m_lock);
    m_startupArgs = args;
}

CommandLineArgs ywProcessSettings::GetStartupInfo() {
    std::lock_guard<boost::recursive_mutex> lock(m_lock);
    return m_startupArgs;
}

}  // namespace ywCore
