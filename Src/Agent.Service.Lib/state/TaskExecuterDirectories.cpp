// The agent's directories, its provision information and the properties a
// plug-in gets at its start.
#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "core/host/directories.h"
#include "core/logging/logsite.h"

namespace fs = boost::filesystem;

fs::path TaskExecuter::EnsureDirectoryExists(const fs::path& path) {
    if (path.empty()) return path;
    boost::system::error_code ec;
    fs::create_directories(path, ec);
    if (ec) {
        YW_LOG_WARN << "Failed to create directories [" << path << "], error [" << ec.message()
                    << "]";
        return fs::path();
    }
    return path;
}

fs::path TaskExecuter::GetApplicationDataDirectory() const {
    std::lock_guard<std::recursive_mutex> lock(m_locationsLock);
    if (m_appDataDirectory.empty()) {
        // Kept even when it cannot be made: its users meet that themselves.
        m_appDataDirectory = zv::directories::GetAppDataDirectory();
        EnsureDirectoryExists(m_appDataDirectory);
    }
    YW_LOG_VERBOSE << "returns path [" << m_appDataDirectory << "]";
    return m_appDataDirectory;
}

fs::path TaskExecuter::GetStagingDirectory() const {
    std::lock_guard<std::recursive_mutex> lock(m_locationsLock);
    if (m_stagingDirectory.empty()) {
        m_stagingDirectory = GetApplicationDataDirectory() / "Plugins";
        EnsureDirectoryExists(m_stagingDirectory);
    }
    YW_LOG_VERBOSE << "returns path [" << m_stagingDirectory << "]";
    return m_stagingDirectory;
}

fs::path TaskExecuter::GetPluginsDirectory() const {
    std::lock_guard<std::recursive_mutex> lock(m_locationsLock);
    if (m_pluginsDirectory.empty()) {
        m_pluginsDirectory = fs::path(zv::directories::GetProgramDirectory()) / "Plugins";
        EnsureDirectoryExists(m_pluginsDirectory);
    }
    YW_LOG_VERBOSE << "returns path [" << m_pluginsDirectory.string() << "]";
    return m_pluginsDirectory;
}

std::map<utf_string, utf_string> TaskExecuter::GetAgentDistroInfo() const {
    return GetPackagingInfo();
}

ywAsyncRpcCommon::CPropertyMap TaskExecuter::GetAgentProvisionInfo(
    ywAsyncRpcCommon::QueryIP_t queryIp) const {
    ywAsyncRpcCommon::CPropertyMap properties;
    ywAsyncRpcCommon::AddProvisionInformation(properties, DeviceID(), queryIp);
    for (const auto& entry : GetAgentDistroInfo()) {
        properties.Set(entry.first, entry.second);
        YW_LOG_INFO << "property name [" << entry.first << "], value [" << entry.second << "]";
    }
    return properties;
}

void TaskExecuter::AddPluginStartProperties(ywAsyncRpcCommon::CPropertyMap& properties) const {
    properties.Set("_dir_staging", GetStagingDirectory().string());
    properties.Set("_dir_plugins", GetPluginsDirectory().string());
    properties.Set("_agent_path", zv::directories::GetProgramPath());
    for (const auto& entry : GetAgentDistroInfo()) properties.Set(entry.first, entry.second);
    YW_LOG_VERBOSE << "added properties for plugin";
}
