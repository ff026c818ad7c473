#include "AsyncRpcCommon/config/ConfigUtility.h"

#include <atomic>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem.hpp>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "AsyncRpcCommon/processors/QueueProcessor.h"
#include "AsyncRpcCommon/processors/ServerQueueProcessorBase.h"
#include "core/errors/exceptions.h"
#include "core/host/PathNames.h"
#include "core/host/ReplaceFile.h"
#include "core/logging/logger.h"
#include "core/logging/logsite.h"
#include "core/security/securestring.h"
#include "core/settings/fileutils.h"
#include "core/threading/CommandScheduler.h"
#include "core/threading/EasyThread.h"
#include "core/threading/ThreadpoolDynamic.h"

namespace ywAsyncRpcCommon {

namespace {

// The pool counts are ints; a DWORD read from text is taken as the signed
// 64-bit number it encodes ("-1" stays -1, so the pool rejects it) and held
// to the int range instead of wrapping into an unrelated count.
int ToThreadCount(DWORD value) {
    const auto number = static_cast<std::int64_t>(value);
    if (number > INT_MAX) return INT_MAX;
    if (number < INT_MIN) return INT_MIN;
    return static_cast<int>(number);
}

// The RSA provider of the installed certificate services, constructible from
// the file and its password as SetCryptoProviderFromFile needs.
class CertificateRsaProvider : public ywCore::ICryptoProvider {
public:
    CertificateRsaProvider(const utf_string& file, const utf_string& password)
        : m_inner(GetCertificateServices()->MakeRsaCryptoProvider(file, password)) {
        if (!m_inner) throw std::runtime_error("no RSA provider for [" + file + "]");
    }
    DWORD EncryptBytes(const std::vector<unsigned char>& input,
                       std::vector<unsigned char>& output) override {
        return m_inner->EncryptBytes(input, output);
    }
    DWORD DecryptBytes(const std::vector<unsigned char>& input,
                       std::vector<unsigned char>& output) override {
        return m_inner->DecryptBytes(input, output);
    }

private:
    std::shared_ptr<ywCore::ICryptoProvider> m_inner;
};

const char* kAdminTemplate = "AdminTemplate";

}  // namespace

void ConfigUtility::ConfigThread(const param_map_t& map, ywCore::IEasyThread& thread) {
    thread.SetInterval(
        param_map_utility_T::GetValue<DWORD>(map, "wait_timeout", thread.GetInterval()));
}

void ConfigUtility::ConfigThreadpool(const param_map_t& map, ywCore::ThreadpoolDynamic& pool) {
    pool.SetMinThreads(ToThreadCount(param_map_utility_T::GetValue<DWORD>(
        map, "min_threads", static_cast<DWORD>(pool.GetMinThreads()))));
    pool.SetMaxThreads(ToThreadCount(param_map_utility_T::GetValue<DWORD>(
        map, "max_threads", static_cast<DWORD>(pool.GetMaxThreads()))));
    pool.SetIdleTimeout(
        param_map_utility_T::GetValue<DWORD>(map, "pool_idle_timeout", pool.GetIdleTimeout()));
}

void ConfigUtility::ConfigScheduler(const param_map_t& map, ywCore::CommandSchedulerImpl& scheduler,
                                    bool withThreadpool) {
    scheduler.SetInterval(
        param_map_utility_T::GetValue<DWORD>(map, "thread_wait_timeout", scheduler.GetInterval()));
    if (!withThreadpool) return;
    if (auto* pool = dynamic_cast<ywCore::ThreadpoolDynamic*>(&scheduler.GetThreadpool())) {
        ConfigThreadpool(map, *pool);
    }
}

void ConfigUtility::ConfigQueueProcessor(const param_map_t& map, QueueProcessor& processor,
                                         bool withScheduler) {
    processor.SetSendQueueTimeout(
        ReadSeconds(map, "send_queue_timeout", processor.GetSendQueueTimeout()));
    processor.SetReceiveQueueTimeout(
        ReadSeconds(map, "receive_queue_timeout", processor.GetReceiveQueueTimeout()));
    processor.SetClientCacheTimeout(
        ReadSeconds(map, "client_cache_timeout", processor.GetClientCacheTimeout()));
    processor.SetThreadWaitTimeout(param_map_utility_T::GetValue<DWORD>(
        map, "thread_wait_timeout", processor.GetThreadWaitTimeout()));
    if (!withScheduler || !processor.IsServer()) return;
    auto& server = dynamic_cast<ServerQueueProcessorBase&>(processor);
    ConfigScheduler(map, server.GetCommandScheduler(), true);
}

void ConfigUtility::ConfigLogging(const param_map_t& map) {
    ywCore::logger* log = ywCore::logger::instance();
    const utf_string signature = __PRETTY_FUNCTION__;

    const auto levelIt = map.find("Level");
    const utf_string levelText = levelIt == map.end() ? utf_string() : levelIt->second;
    bool nameEnabled = false;
    std::uint64_t nameLevel = 0;
    const bool nameMatched = ywCore::ParseLog4NetLevelName(levelText, nameEnabled, nameLevel);
    if (nameMatched) {
        log->set_log_levels(nameLevel);
        YW_LOG_INFO << "log [" << levelText << "] : enabled [" << (nameEnabled ? 1 : 0)
                    << "], level [" << static_cast<std::int32_t>(nameLevel) << "]";
    } else {
        std::atomic<std::uint64_t> level{log->get_log_levels()};
        if (param_map_utility_T::ProcessAtomic(map, "Level", level, signature)) {
            log->set_log_levels(level.load());
        }
    }

    std::atomic<std::int32_t> fileSize{static_cast<std::int32_t>(log->get_max_filesize())};
    if (param_map_utility_T::ProcessAtomic(map, "max_file_size_mb", fileSize, signature)) {
        log->set_max_filesize(fileSize.load());
    }
    std::atomic<std::int32_t> files{log->get_max_logfiles_per_process()};
    if (param_map_utility_T::ProcessAtomic(map, "max_files_per_process", files, signature)) {
        log->set_max_logfiles_per_process(files.load());
    }
    std::atomic<std::uint64_t> options{log->get_log_options()};
    if (param_map_utility_T::ProcessAtomic(map, "Options", options, signature)) {
        log->set_log_options(options.load());
    }

    std::vector<utf_string> filters;
    if (param_map_utility_T::GetList(map, "ExcludeFilter", filters) > 0) {
        log->clear_exclude_filters();
        for (const auto& filter : filters) {
            if (!filter.empty()) log->add_exclude_filter(filter);
        }
    }
    filters.clear();
    if (param_map_utility_T::GetList(map, "IncludeFilter", filters) > 0) {
        log->clear_include_filters();
        for (const auto& filter : filters) {
            if (!filter.empty()) log->add_include_filter(filter);
        }
    }

    const auto baseIt = map.find("BaseLogName");
    if (baseIt != map.end()) {
        YW_LOG_INFO << "setting logging basename [" << baseIt->second << "]";
        log->set_base_filename(baseIt->second.empty() ? nullptr : baseIt->second.c_str());
    }

    const auto enableIt = map.find("Enable");
    if (!nameMatched && enableIt == map.end()) return;
    bool enabled = nameMatched && nameEnabled;
    if (enableIt != map.end() && !enableIt->second.empty()) {
        const utf_string word = boost::algorithm::to_lower_copy(enableIt->second);
        if (word == "true" || word == "yes" || word == "1") {
            enabled = true;
        } else if (word == "false" || word == "no" || word == "0") {
            enabled = false;
        }
    }
    if (nameMatched) enabled = enabled && nameEnabled;
    log->set_enabled(enabled);
    YW_LOG_INFO << "logging enabled [" << (enabled ? 1 : 0) << "]";
}

bool ConfigUtility::ReadSection(const CMapXml& document, const utf_string& name, param_map_t& map) {
    map.clear();
    const CMapXml::tree_t* section = document.FindChild(utf_string("configuration.") + name);
    if (section == nullptr) return false;
    for (const auto& child : *section) {
        if (ywCore::xml::IsElementName(child.first)) map[child.first] = child.second.data();
    }
    return true;
}

Policies_t ConfigUtility::ConfigPolicies(const CMapXml& document) {
    Policies_t policies;
    param_map_t settings;
    if (!ReadSection(document, kAdminTemplate, settings) || settings.empty()) return policies;
    param_map_utility_T::GetList(settings, "policy", policies);
    return policies;
}

void ConfigUtility::SetupConfigRoot(CMapXml& document, const utf_string& version) {
    document.SetRootName("configuration");
    CMapXml::tree_t& root = document.SetChildValue(document.GetTree(), "configuration", "");
    document.SetChildValue(root, "version", version.empty() ? utf_string("2.0") : version);
}

void ConfigUtility::SetupConfigLogging(CMapXml& document, bool enabled, int level, int options,
                                       bool log4Net) {
    YW_LOG_VERBOSE << "enabled [" << (enabled ? 1 : 0) << "], level [" << level << "], options ["
                   << options << "], log4Net [" << (log4Net ? 1 : 0) << "]";
    document.SetValue("logging", "Enable", enabled ? "1" : "0");
    if (level > 0) {
        document.SetValue(
            "logging", "Level",
            log4Net ? ywCore::GetLog4NetLevelName(enabled, static_cast<std::uint64_t>(level))
                    : std::to_string(level));
    }
    if (options > 0) document.SetValue("logging", "Options", std::to_string(options));
}

void ConfigUtility::SetupConfigPolicies(CMapXml& document, const Policies_t& policies) {
    YW_LOG_VERBOSE << "policies counter [" << policies.size() << "]";
    if (CMapXml::tree_t* root = document.FindChild(document.GetRootName())) {
        root->erase(kAdminTemplate);
    }
    if (policies.empty()) {
        document.SetValue(kAdminTemplate, "_remove_", "");
        return;
    }
    for (std::size_t i = 0; i < policies.size(); ++i) {
        document.SetValue(kAdminTemplate, "policy" + std::to_string(i), policies[i]);
    }
}

void ConfigUtility::SetupSecureString(const ISecureStringCertificate& certificate,
                                      const utf_string& store, CMapXml& document) {
    const utf_string subject = certificate.GetSubject();
    YW_LOG_VERBOSE << "setting securestring certificate subject [" << subject << "], store ["
                   << store << "]";
    document.SetValue("certificate", "SecureStringCertSubject", subject);
    if (store.empty()) {
        YW_LOG_INFO << "certificate with subject [" << subject << "], store [" << store
                    << "], was not exported to file";
        return;
    }
    document.SetValue("certificate", "CertStore", store);
    const utf_string path = SecureStringCertPath(subject, store, false);
    // The key file replaces the old one only once it is complete: written to
    // a new 0600 file beside it, flushed and renamed.
    utf_string error;
    const DWORD rc = ywCore::ReplaceFileWith(
        path, 0600,
        [&](const utf_string& temporary) { return certificate.exportToPEMFile(temporary, ""); },
        error);
    if (rc != 0) {
        const utf_string message =
            "Failed to export sertificate with subject [" + subject + "], store [" + store + "]";
        YW_LOG_ERROR << message << (error.empty() ? "" : ": ") << error;
        throw w32_exception(message, rc);
    }
    YW_LOG_INFO << "certificate with subject [" << subject << "], store [" << store
                << "], exported to file [" << path << "]";
}

utf_string ConfigUtility::SecureStringCertPath(const utf_string& subject, const utf_string& store,
                                               bool readonly) {
    // The subject comes from a certificate or from a setting that a server
    // policy can write: it must name a file in the store's folder, so it is
    // checked before the folder is even looked up. An empty subject is the
    // state before any secure-string key was set up; it names ".pem" in the
    // store, which stays inside it.
    if (!subject.empty() && !ywCore::IsSinglePathComponent(subject, false)) {
        const utf_string text = "invalid certificate subject [" + subject + "]";
        YW_LOG_ERROR << text;
        throw w32_exception(text, ZV_EINVAL);
    }
    const utf_string folder =
        GetCertificateServices()->StorePath(store, readonly, kSecureStringStoreFlags);
    const utf_string path = (boost::filesystem::path(folder) / (subject + ".pem")).string();
    YW_LOG_VERBOSE << "subject [" << subject << "], store [" << store << "], readonly ["
                   << (readonly ? 1 : 0) << "], returns path [" << path << "]";
    return path;
}

DWORD ConfigUtility::ResetSecureString(const utf_string& subject, const utf_string& store) {
    const utf_string path = SecureStringCertPath(subject, store, false);
    const DWORD rc = ywCore::ResetAttributesAndDeleteFile(path.c_str(), true);
    char hex[32];
    std::snprintf(hex, sizeof(hex), "%lx", static_cast<unsigned long>(rc));
    YW_LOG_INFO << "securestring certificate file [" << path << "] delete status [0x" << hex << "]";
    return rc;
}

DWORD ConfigUtility::SetSecureString(const utf_string& certificateFile,
                                     const utf_string& password) {
    boost::system::error_code ec;
    boost::filesystem::status(certificateFile, ec);
    if (ec == boost::system::errc::no_such_file_or_directory) {
        YW_LOG_ERROR << "certificate for securestring doesn't exist [" << certificateFile << "]";
        return 2;
    }
    if (ec) {
        throw boost::filesystem::filesystem_error("status", certificateFile, ec);
    }
    YW_LOG_INFO << "attempting to init from file [" << certificateFile << "]";
    return ywCore::securestring::SetCryptoProviderFromFile<CertificateRsaProvider>(certificateFile,
                                                                                   password);
}

DWORD ConfigUtility::InitSecureString(const utf_string& subject, const utf_string& store,
                                      const utf_string& password) {
    return SetSecureString(SecureStringCertPath(subject, store, true), password);
}

}  // namespace ywAsyncRpcCommon
