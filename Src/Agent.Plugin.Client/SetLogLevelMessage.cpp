#include "Agent.Plugin.Client/SetLogLevelMessage.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <fstream>
#include <stdexcept>

#include "Agent.Plugin.Client/TaskExecuter.h"
#include "AsyncRpcCommon/config/ConfigUtility.h"
#include "AsyncRpcCommon/data/FileData.h"
#include "AsyncRpcCommon/data/FileHolder.h"
#include "AsyncRpcCommon/xml/MapXml.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logger.h"
#include "core/logging/logsite.h"
#include "core/text/rjson.h"

namespace ZorvikAgentPluginClient {

namespace {

// The mask a level name is read against before the lookup.
constexpr std::uint64_t kLookupMask = 0x10;

}  // namespace

SetLogLevelMessage::SetLogLevelMessage(const ywAsyncRpcCommon::AgentMessage_t& message) {
    if (!boost::algorithm::iequals(message.GetMessageType(), GetMessageType())) {
        throw std::invalid_argument("Invalid message type.");
    }
    // Every failure of the data is reported as an invalid argument with the
    // reader's own text.
    try {
        const zv::rjson root = zv::rjson::parse(message.GetMessageData());
        m_levelName = root.at("logLevel").to_string();
    } catch (const std::invalid_argument&) {
        throw;
    } catch (const std::exception& e) {
        throw std::invalid_argument(e.what());
    }
    m_level = ParseLevel(m_levelName);
}

SetLogLevelMessage::Level_t SetLogLevelMessage::ParseLevel(const utf_string& name) {
    static const struct {
        const char* name;
        Level_t level;
    } kLevels[] = {{"FATAL", FATAL}, {"ERROR", ERROR},     {"WARN", WARN}, {"INFO", INFO},
                   {"DEBUG", DEBUG}, {"VERBOSE", VERBOSE}, {"OFF", OFF}};
    for (const auto& entry : kLevels) {
        if (boost::algorithm::iequals(name, entry.name)) return entry.level;
    }
    return INFO;
}

bool ApplyLogLevel(const utf_string& name) {
    bool enabled = false;
    std::uint64_t mask = kLookupMask;
    if (!ywCore::ParseLog4NetLevelName(name, enabled, mask)) return false;
    auto* logger = ywCore::logger::instance();
    logger->set_log_levels(mask);
    logger->set_enabled(enabled);
    return true;
}

bool ApplyLogLevelPolicy(const utf_string& name, bool apply) {
    bool enabled = false;
    std::uint64_t mask = kLookupMask;
    if (!ywCore::ParseLog4NetLevelName(name, enabled, mask)) {
        YW_LOG_WARN << "unknown log level [" << name << "]";
        return false;
    }
    ywAsyncRpcCommon::CMapXml document("configuration");
    ywAsyncRpcCommon::ConfigUtility::SetupConfigRoot(document, "");
    ywAsyncRpcCommon::ConfigUtility::SetupConfigLogging(document, enabled, static_cast<int>(mask),
                                                        1, true);
    // Deleted when the holder goes, whatever happens below.
    ywAsyncRpcCommon::FileHolder_t file(ywAsyncRpcCommon::MakeTempFilePath("loglevel.xml", 0),
                                        true);
    se_exception_initializer guard;
    try {
        const boost::filesystem::path path(file.GetFileName());
        boost::filesystem::create_directories(path.parent_path());
        std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
        document.Write(out);
        out.flush();
        if (!out) throw std::runtime_error("failed to write [" + path.string() + "]");
    } catch (...) {
        guard.HandleCurrentException("core/TXmlParameters", 240);
    }
    if (guard.size() != 0) return false;
    const auto result = ZorvikAgentPluginClientImpl::TaskExecuter::instance()->ProcessPolicy(
        file.GetFileName(), apply);
    YW_LOG_INFO << "level [" << name << "], applied [" << result.applied << "], error ["
                << result.error << "]";
    return result.applied && result.error.empty();
}

bool ApplyLogLevelPolicy(const utf_string& name, unsigned long apply) {
    return ApplyLogLevelPolicy(name, (apply & 0xFF) != 0);
}

}  // namespace ZorvikAgentPluginClient
