#include "Agent.Service.Lib/state/PendingCAUpdate.h"

#include <openssl/x509.h>

#include <boost/filesystem.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "AsyncRpcCommon/xml/MapXml.h"
#include "CertMgtX509/x509FileHelpers.h"
#include "CertMgtX509/x509Helpers.h"
#include "core/errors/ExceptionGuard.h"
#include "core/errors/exceptions.h"
#include "core/host/ReplaceFile.h"
#include "core/logging/ScopeTracer.h"
#include "core/logging/logsite.h"
#include "core/settings/XmlParameters.h"
#include "core/settings/fileutils.h"
#include "core/text/TimeZone.h"

namespace {

namespace fs = boost::filesystem;

// The CA device ID comes from a server message and becomes a folder name:
// only a UUID text can, so it can never name a place outside the update
// root.
void RequireDeviceId(const utf_string& caDeviceId) {
    if (!PendingCAUpdate::IsDeviceIdFolderName(caDeviceId)) {
        throw w32_exception("invalid CA device ID [" + caDeviceId + "]", 22);
    }
}

// The name a copied file keeps in the update's folder.
fs::path CopyName(const fs::path& file) {
    const fs::path name = file.filename();
    if (name.empty() || name == "." || name == "..") {
        throw w32_exception("invalid certificate file name [" + file.string() + "]", 22);
    }
    return name;
}

}  // namespace

// ---- PendingCertEntry --------------------------------------------------------

void PendingCertEntry::SaveManifest(const utf_string& manifestPath) const {
    ywCore::TXmlParameters document("caupdate");
    document.Put("caupdate.version", "1.0");
    document.Put("caupdate.ca_deviceID", caDeviceId);
    document.Put("caupdate.ca_filename", caFilename);
    document.Put("caupdate.provision_cert_filename", provisionCertFilename);
    utf_string error;
    if (ywCore::ReplaceFileContent(manifestPath, ywCore::xml::Write(document.GetTree()), error) !=
        0) {
        YW_LOG_WARN << "Failed to save file name [" << manifestPath << "], message [" << error
                    << "]";
        throw w32_exception(error, 5);
    }
    YW_LOG_INFO << "saved file name [" << manifestPath << "]";
}

bool PendingCertEntry::LoadManifest(const utf_string& manifestPath) {
    bool result = false;
    se_exception_initializer guard;
    try {
        if (!fs::exists(manifestPath)) {
            YW_LOG_INFO << "file [" << manifestPath << "] does not exist";
            return false;
        }
        ywAsyncRpcCommon::CMapXml document;
        utf_string error;
        const bool parsed = document.LoadXml(manifestPath, error);
        YW_LOG_INFO << "file [" << manifestPath << "], LoadXmlFile returned [" << (parsed ? 1 : 0)
                    << "]";
        if (!parsed) return false;
        const auto read = [&document](const utf_string& key, utf_string& value) {
            const auto* node = document.FindChild("caupdate." + key);
            if (node) value = node->data();
            return node != nullptr;
        };
        utf_string version;
        read("version", version);
        YW_LOG_INFO << "version [" << version << "]";
        const bool hasId = read("ca_deviceID", caDeviceId);
        YW_LOG_INFO << "CA deviceID [" << caDeviceId << "]";
        const bool hasCa = read("ca_filename", caFilename);
        YW_LOG_INFO << "CA certificate file [" << caFilename << "], rc [" << (hasCa ? 1 : 0) << "]";
        const bool hasProvision = read("provision_cert_filename", provisionCertFilename);
        YW_LOG_INFO << "provision certificate file [" << provisionCertFilename << "], rc ["
                    << (hasProvision ? 1 : 0) << "]";
        result = hasId && hasCa && hasProvision;
        LoadCaThumbprint();
    }
    YW_GUARD_CATCH(guard)
    return result;
}

void PendingCertEntry::LoadCaThumbprint() {
    X509* raw = nullptr;
    const DWORD rc =
        zvCertMgtX509::OpenSSLFileHelpers::loadFromDERfile(caFilename, "", &raw, nullptr);
    const std::unique_ptr<X509, decltype(&X509_free)> certificate(raw, &X509_free);
    if (rc != 0 || !certificate) {
        throw w32_exception(utf_string(__PRETTY_FUNCTION__) +
                                "- failed to load DER certificate from file [" + caFilename + "]",
                            5);
    }
    using zvCertMgtX509::OpenSSLHelpers;
    caInfo.thumbprint = OpenSSLHelpers::x509_fingerprint(certificate.get());
    caInfo.serialNumber = OpenSSLHelpers::x509_serial_number(certificate.get());
    caInfo.issuer = OpenSSLHelpers::x509_issuer(certificate.get());
    caInfo.subject = OpenSSLHelpers::x509_subject(certificate.get());
    caInfo.publicKey.clear();
    YW_LOG_INFO << "CA certificate: " << caInfo.ToString();
}

// ---- PendingCAUpdate ---------------------------------------------------------

PendingCAUpdate::PendingCAUpdate(const utf_string& root) : m_root(root) {
    YW_LOG_INFO << "root path [" << m_root << "]";
}

bool PendingCAUpdate::IsDeviceIdFolderName(const utf_string& name) {
    try {
        boost::uuids::string_generator()(name);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::size_t PendingCAUpdate::Load() {
    YW_SCOPE_TRACE(ywCore::logger::verbose);
    std::size_t count = 0;
    se_exception_initializer guard;
    try {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        const fs::path root = GetUpdateRoot();
        if (!fs::exists(root)) {
            YW_LOG_VERBOSE << "CA update folder [" << root.string() << "] does not exist";
        } else {
            for (fs::directory_iterator it(root), end; it != end; ++it) {
                const fs::path path = it->path();
                // A link is no folder of an update, whatever it points to.
                if (!fs::is_directory(it->symlink_status())) {
                    YW_LOG_VERBOSE << "not a CA update entry [" << path.string() << "], ignored";
                    continue;
                }
                const utf_string name = path.filename().string();
                if (!IsDeviceIdFolderName(name)) {
                    YW_LOG_VERBOSE << "not a deviceID [" << name << "], ignored";
                    continue;
                }
                if (Load(name)) {
                    ++count;
                    YW_LOG_INFO << "loaded CA update entry for deviceID [" << name << "]";
                }
            }
        }
    }
    YW_GUARD_CATCH(guard)
    YW_LOG_INFO << "loaded [" << count << "] update entries";
    return count;
}

bool PendingCAUpdate::Load(const utf_string& caDeviceId) {
    YW_LOG_VERBOSE << "CA deviceID [" << caDeviceId << "]";
    if (!IsDeviceIdFolderName(caDeviceId)) {
        YW_LOG_WARN << "invalid CA device ID [" << caDeviceId << "]";
        return false;
    }
    auto entry = std::make_shared<PendingCertEntry>();
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const bool loaded = entry->LoadManifest(GetManifestPath(caDeviceId).string());
    if (loaded) m_entries[caDeviceId] = entry;
    return loaded;
}

void PendingCAUpdate::Store(const utf_string& caDeviceId, const fs::path& caFile,
                            const fs::path& provisionFile) {
    YW_LOG_VERBOSE << "CA deviceID [" << caDeviceId << "], ca [" << caFile.string()
                   << "], provision [" << provisionFile.string() << "]";
    RequireDeviceId(caDeviceId);
    const fs::path caName = CopyName(caFile);
    const fs::path provisionName = CopyName(provisionFile);
    // The copies and the manifest share the folder: a name that another of
    // them has would overwrite it.
    if (caName == provisionName || caName == kManifestName) {
        throw w32_exception("invalid certificate file name [" + caFile.string() + "]", 22);
    }
    if (provisionName == kManifestName) {
        throw w32_exception("invalid certificate file name [" + provisionFile.string() + "]", 22);
    }
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const fs::path folder = GetCAPath(caDeviceId);
    auto entry = std::make_shared<PendingCertEntry>();
    entry->caDeviceId = caDeviceId;
    entry->caFilename = (folder / caName).string();
    entry->provisionCertFilename = (folder / provisionName).string();
    entry->SaveManifest(GetManifestPathFromBase(folder).string());
    ywCore::Copy_File(caFile.c_str(), entry->caFilename.c_str(), false, __PRETTY_FUNCTION__);
    ywCore::Copy_File(provisionFile.c_str(), entry->provisionCertFilename.c_str(), false,
                      __PRETTY_FUNCTION__);
    // The provisioning certificate carries its private key.
    fs::permissions(entry->provisionCertFilename, fs::owner_read | fs::owner_write);
    entry->LoadCaThumbprint();
    m_entries[caDeviceId] = entry;
}

utf_string PendingCAUpdate::FindCAUpdate(const ywCertMgmt::certificateinfo& certificate) const {
    YW_LOG_VERBOSE << "certificate: " << certificate.ToString();
    utf_string result;
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    for (const auto& item : m_entries) {
        if (!certificate.IsMatch(item.second->caInfo)) continue;
        if (m_inProgress.count(item.first) != 0) {
            YW_LOG_VERBOSE << "CA update in progress for device ID [" << item.first << "]";
            continue;
        }
        result = item.first;
        YW_LOG_INFO << "matched CA update entry with device ID [" << result
                    << "], certificate: " << certificate.ToString();
    }
    return result;
}

PendingCertEntry_ptr_t PendingCAUpdate::GetPendingCertEntry(const utf_string& caDeviceId) const {
    YW_LOG_VERBOSE << "CA deviceID [" << caDeviceId << "]";
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    const auto it = m_entries.find(caDeviceId);
    return it == m_entries.end() ? PendingCertEntry_ptr_t() : it->second;
}

void PendingCAUpdate::PerformCAUpdate(const utf_string& caDeviceId, const Apply_t& apply) {
    YW_LOG_VERBOSE << "CA deviceID [" << caDeviceId << "]";
    PendingCertEntry_ptr_t entry;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        entry = GetPendingCertEntry(caDeviceId);
        if (!entry) {
            YW_LOG_WARN << "CA deviceID [" << caDeviceId << "], certificate update was not found.";
            return;
        }
        if (!m_inProgress.insert(caDeviceId).second) {
            YW_LOG_VERBOSE << "CA update in progress for device ID [" << caDeviceId << "]";
            return;
        }
    }
    // The re-provisioning and the switch of the running mode stop the client
    // loops and wait for their threads, which may be waiting here to look
    // for an update: the store stays unlocked meanwhile, the entry marked.
    bool applied = false;
    ywCore::auto_resource finish([this, &caDeviceId, &applied] {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        m_inProgress.erase(caDeviceId);
        if (applied) ReleasePendingCertEntry(caDeviceId);
    });

    applied = apply(*entry);
    finish.Release();
}

void PendingCAUpdate::ReleasePendingCertEntry(const utf_string& caDeviceId) {
    YW_LOG_VERBOSE << "CA deviceID [" << caDeviceId << "]";
    if (!IsDeviceIdFolderName(caDeviceId)) {
        YW_LOG_WARN << "invalid CA device ID [" << caDeviceId << "]";
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_entries.erase(caDeviceId);
    const fs::path folder = GetUpdateRoot() / caDeviceId;
    boost::system::error_code error;
    fs::remove_all(folder, error);
    if (error) {
        YW_LOG_WARN << "failed to remove certificate update folder, CA deviceID [" << caDeviceId
                    << "], directory [" << folder.string() << "], error [" << error.message()
                    << "]";
    }
    const fs::path root = GetUpdateRoot();
    fs::remove(root, error);
    if (error) {
        YW_LOG_VERBOSE << "failed to remove certificate update folder [" << root.string()
                       << "], error [" << error.message() << "]";
    }
}

fs::path PendingCAUpdate::GetUpdateRoot() const {
    return fs::path(m_root) / kUpdateFolder;
}

fs::path PendingCAUpdate::GetCAPath(const utf_string& caDeviceId) const {
    RequireDeviceId(caDeviceId);
    const fs::path root = GetUpdateRoot();
    const fs::path folder = root / caDeviceId;
    if (!fs::exists(root)) fs::create_directory(root);
    if (!fs::exists(folder)) fs::create_directory(folder);
    YW_LOG_VERBOSE << "CA deviceID [" << caDeviceId << "], base [" << folder.string() << "]";
    return folder;
}

fs::path PendingCAUpdate::GetManifestPathFromBase(const fs::path& folder) {
    const fs::path path = folder / kManifestName;
    YW_LOG_VERBOSE << "returns [" << path.string() << "]";
    return path;
}

fs::path PendingCAUpdate::GetManifestPath(const utf_string& caDeviceId) const {
    return GetManifestPathFromBase(GetCAPath(caDeviceId));
}
