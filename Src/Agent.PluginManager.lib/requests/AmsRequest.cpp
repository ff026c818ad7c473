#include "Agent.PluginManager.lib/requests/AmsRequest.h"

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>

#include "Agent.PluginManager.lib/transactions/IPluginManagerEventListener.h"
#include "core/base/Limits.h"
#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "core/settings/PluginManifestIterator.h"
#include "core/settings/paths.h"
#include "core/text/rjson.h"

namespace ywPluginManager {

namespace {

bool IsKnownDirectory(const utf_string& directory) {
    return !directory.empty() && boost::filesystem::path(directory).is_absolute();
}

}  // namespace

AmsRequest::AmsRequest(MessageTransaction transaction_) : transaction(std::move(transaction_)) {}

AmsPackagingRequest::AmsPackagingRequest(MessageTransaction transaction_)
    : AmsRequest(std::move(transaction_)) {
    // Without both directories from the registration an installation would
    // write manifests at the file-system root and unpack into the working
    // directory, and detection would read the wrong folder.
    IPluginManagerEventListener* listener = transaction.listener;
    bool known = false;
    if (listener != nullptr) {
        std::lock_guard<std::recursive_mutex> lock(listener->directoryLock);
        m_pluginsDirectory = listener->pluginsDirectory;
        m_stagingDirectory = listener->stagingDirectory;
        known = listener->initialised.load() != 0;
    }
    if (!known || !IsKnownDirectory(m_pluginsDirectory) || !IsKnownDirectory(m_stagingDirectory)) {
        throw ywException(ywCore::kErrorMalformed,
                          "plug-in directories are not known, request refused");
    }
    auto installed = getInstalledPluginList(m_pluginsDirectory);
    installedPackages = std::move(installed.first);
    manifestMap = std::move(installed.second);
}

AmsPackagingRequest::~AmsPackagingRequest() {
    unlinkAllDependencies(installedPackages);
}

std::pair<packages_t, AmsPackagingRequest::manifestmap_t>
AmsPackagingRequest::getInstalledPluginList(const utf_string& pluginsDirectory,
                                            std::uint64_t manifestLimit) {
    YW_LOG_VERBOSE << "called";
    packages_t installed;
    manifestmap_t manifests;
    se_exception_initializer guard;
    try {
        boost::system::error_code error;
        const boost::filesystem::file_status folder =
            boost::filesystem::status(pluginsDirectory, error);
        if (folder.type() == boost::filesystem::file_not_found) {
            YW_LOG_VERBOSE << "indicates there are no installed plugins";
            return {installed, manifests};
        }
        // A folder that cannot be looked at is an error of its own (the
        // guard logs it), not an empty plug-ins folder.
        if (error) {
            throw boost::filesystem::filesystem_error("cannot read the plug-ins folder",
                                                      pluginsDirectory, error);
        }
        const boost::filesystem::directory_iterator end;
        boost::filesystem::directory_iterator it(pluginsDirectory);
        for (ywCore::PluginManifestIterator::SkipToNextManifest(it); it != end;
             ++it, ywCore::PluginManifestIterator::SkipToNextManifest(it)) {
            const utf_string path = it->path().string();
            se_exception_initializer fileGuard;
            try {
                boost::system::error_code sizeError;
                const std::uintmax_t size = boost::filesystem::file_size(path, sizeError);
                if (!sizeError && size > manifestLimit) {
                    YW_LOG_WARN << "manifest [" << path << "] of [" << size
                                << "] bytes exceeds the limit of [" << manifestLimit << "] bytes";
                    continue;
                }
                utf_string text;
                if (!ywCore::ReadFileAsString(path, text)) {
                    const int number = errno;
                    YW_LOG_WARN << "failed to load file [" << path << "], errno [" << number << "]";
                    continue;
                }
                YW_LOG_VERBOSE << "plugin file [" << path << "], registry: " << text;
                const rjson root = rjson::parse(text);
                auto item = std::make_shared<packageitem>(root);
                manifests[path] = item->id;
                if (installed.count(item->id) != 0) {
                    YW_LOG_WARN << "duplicate plugin found [" << item->id << "]";
                } else {
                    insertPackage(installed, item);
                }
            }
            YW_GUARD_CATCH(fileGuard)
        }
        for (auto& entry : installed) entry.second->installState = InstallState::installed;
        linkAllDependencies(installed);
    }
    YW_GUARD_CATCH(guard)
    return {installed, manifests};
}

void AmsPackagingRequest::findRelevantPlugins(const packages_t& markScope,
                                              const packages_t& startPackages) {
    for (const auto& entry : markScope) entry.second->processingMark = packageitem::kMarkNone;
    for (const auto& entry : startPackages) addDependentPlugins(entry.second);
    // Dependents were listed before what they depend on; pinging goes the
    // other way, so a plug-in answers only once what it needs is running.
    for (auto it = relevantPlugins.rbegin(); it != relevantPlugins.rend(); ++it) {
        if (boost::iequals((*it)->processType, "exe")) pluginsToPing.push_back(*it);
    }
}

void AmsPackagingRequest::addDependentPlugins(const packageitem_sp& package) {
    if (package->processingMark != packageitem::kMarkNone) return;
    package->processingMark = packageitem::kMarkInProgress;
    for (const auto& entry : package->dependents) addDependentPlugins(entry.second);
    if (package->type == PackageType::plugin) relevantPlugins.push_back(package);
    package->processingMark = packageitem::kMarkDone;
}

void AmsPackagingRequest::terminateRelevantPlugins(const terminator_fn& terminate) {
    YW_LOG_VERBOSE << "called";
    for (const auto& package : relevantPlugins) terminate(package->id, installedPackages);
}

void AmsPackagingRequest::dontRestart(const packageitem& package) {
    try {
        packagesequence_t kept;
        kept.reserve(pluginsToPing.size());
        std::copy_if(pluginsToPing.begin(), pluginsToPing.end(), std::back_inserter(kept),
                     [&](const packageitem_sp& item) { return item->id != package.id; });
        pluginsToPing.swap(kept);
    } catch (const std::exception& e) {
        YW_LOG_INFO << "exception [" << e.what() << "] ignored";
    }
}

}  // namespace ywPluginManager
