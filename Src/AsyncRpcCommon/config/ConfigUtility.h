#pragma once
// Carries settings between a process's configuration documents and its
// running objects: readers push the values of one section's parameters into
// threads, pools, schedulers, task managers and the logger (the object's
// current value is always the default); writers build the root, the
// "logging", "AdminTemplate" and "certificate" sections. The secure-string
// certificate functions install the RSA provider that keeps secret settings
// encrypted.
#include <cmath>
#include <vector>

#include "AsyncRpcCommon/config/ParamMapUtility.h"
#include "AsyncRpcCommon/config/SecureStringCertificate.h"
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "AsyncRpcCommon/xml/MapXml.h"
#include "core/base/types.h"

namespace ywCore {
class IEasyThread;
class ThreadpoolDynamic;
class CommandSchedulerImpl;
}  // namespace ywCore

namespace ywAsyncRpcCommon {

class QueueProcessor;

using Policies_t = std::vector<utf_string>;

class ConfigUtility {
public:
    // The store location flag that the secure-string certificate uses.
    static constexpr DWORD kSecureStringStoreFlags = 0x20000;

    // Readers. A value that does not convert, or a setter that refuses it,
    // throws; the keys read before it stay applied.

    // "cleanup_interval" (seconds) into any target with GetCleanupInterval
    // and SetCleanupInterval (a task manager). NaN or a negative value keeps
    // the current interval.
    template <class Target>
    static void ConfigCleanupInterval(const param_map_t& map, Target& target) {
        target.SetCleanupInterval(
            ReadSeconds(map, "cleanup_interval", target.GetCleanupInterval()));
    }
    // "wait_timeout" (ms) into the thread's wake interval.
    static void ConfigThread(const param_map_t& map, ywCore::IEasyThread& thread);
    // "min_threads", "max_threads", "pool_idle_timeout" (ms).
    static void ConfigThreadpool(const param_map_t& map, ywCore::ThreadpoolDynamic& pool);
    // "thread_wait_timeout" (ms) into the scheduler's own thread; with the
    // flag, the pool keys too when its pool is a ThreadpoolDynamic.
    static void ConfigScheduler(const param_map_t& map, ywCore::CommandSchedulerImpl& scheduler,
                                bool withThreadpool);
    // "send_queue_timeout", "receive_queue_timeout", "client_cache_timeout"
    // (seconds; NaN or negative keeps the current value) and
    // "thread_wait_timeout" (ms). With the flag and a server processor, its
    // command scheduler and that scheduler's pool read the same map; a
    // processor that claims to be a server without being one throws
    // std::bad_cast.
    static void ConfigQueueProcessor(const param_map_t& map, QueueProcessor& processor,
                                     bool withScheduler);
    // "Level", "max_file_size_mb", "max_files_per_process", "Options",
    // "ExcludeFilter", "IncludeFilter", "BaseLogName", "Enable".
    static void ConfigLogging(const param_map_t& map);
    // The policy template names of the "AdminTemplate" section.
    static Policies_t ConfigPolicies(const CMapXml& document);
    // The element children of "configuration.<name>" as name to text (of
    // names that differ only in case the last counts); the map is cleared
    // first. False when the document has no such section.
    static bool ReadSection(const CMapXml& document, const utf_string& name, param_map_t& map);

    // Writers.
    static void SetupConfigRoot(CMapXml& document, const utf_string& version);
    static void SetupConfigLogging(CMapXml& document, bool enabled, int level, int options,
                                   bool log4Net);
    static void SetupConfigPolicies(CMapXml& document, const Policies_t& policies);
    // Records the certificate in the "certificate" section and, with a store,
    // exports it with its key to SecureStringCertPath (replacing the file as
    // a whole, mode 0600). A failed export throws w32_exception.
    static void SetupSecureString(const ISecureStringCertificate& certificate,
                                  const utf_string& store, CMapXml& document);

    // The secure-string certificate file: subject + ".pem" in the store's
    // folder, which is created unless readonly. A subject that is not one
    // file name (".", "..", a "/" or a control character) throws
    // w32_exception 22 before anything is looked up or created, and so do
    // SetupSecureString (with a store), ResetSecureString and
    // InitSecureString, which all go through this one.
    static utf_string SecureStringCertPath(const utf_string& subject, const utf_string& store,
                                           bool readonly);
    // Deletes the certificate file; 0 or the deletion's error code.
    static DWORD ResetSecureString(const utf_string& subject, const utf_string& store);
    // Installs the RSA provider of the file; 0, 2 for a missing file, or the
    // code of the failure (the provider in place then stays).
    static DWORD SetSecureString(const utf_string& certificateFile, const utf_string& password);
    static DWORD InitSecureString(const utf_string& subject, const utf_string& store,
                                  const utf_string& password);

private:
    static double ReadSeconds(const param_map_t& map, const utf_string& key, double current) {
        const double value = param_map_utility_T::GetValue<double>(map, key, current);
        return std::isnan(value) || value < 0 ? current : value;
    }
};

}  // namespace ywAsyncRpcCommon
