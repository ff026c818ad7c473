#pragma once
// Certificate updates the server sent ahead of need: a new CA certificate
// and a provisioning certificate, kept on disk under "cert_update" in the
// folder named by the new CA's device ID, until a server certificate fails
// verification and matches the CA certificate of an update; the agent then
// re-provisions with that update (PendingCAUpdateWork) and forgets it.
#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "certmgmt/CertificateInfo.h"
#include "core/base/types.h"

class PendingCertEntry {
public:
    // Writes the manifest; throws w32_exception 5 when it cannot be saved.
    void SaveManifest(const utf_string& manifestPath) const;
    // Reads the manifest and then the CA certificate's information; true
    // when the device ID and both file names were found (a CA certificate
    // that cannot be read leaves the information empty). Never throws.
    bool LoadManifest(const utf_string& manifestPath);
    // Fills the information from the DER file at the CA certificate path;
    // throws w32_exception 5 when it cannot be loaded.
    void LoadCaThumbprint();

    utf_string caDeviceId;
    utf_string caFilename;
    utf_string provisionCertFilename;
    ywCertMgmt::certificateinfo caInfo;
};
using PendingCertEntry_ptr_t = std::shared_ptr<PendingCertEntry>;

class PendingCAUpdate {
public:
    // Re-provisions with the update's files; true when it succeeded.
    using Apply_t = std::function<bool(const PendingCertEntry& entry)>;

    static constexpr const utf_char* kUpdateFolder = "cert_update";
    static constexpr const utf_char* kManifestName = "ca_update_manifest.xml";

    // Creates nothing on disk.
    explicit PendingCAUpdate(const utf_string& root);

    // Loads every update folder under the update root; never throws.
    std::size_t Load();
    // Loads the update of one CA device ID; false for an ID that is no UUID
    // text or a manifest that cannot be read.
    bool Load(const utf_string& caDeviceId);
    // Keeps copies of both files and their manifest in the update's folder.
    // A CA device ID that is no UUID text is refused before the disk is
    // touched (w32_exception 22), and so are files whose names collide with
    // each other or with the manifest's; other failures throw as well.
    void Store(const utf_string& caDeviceId, const boost::filesystem::path& caFile,
               const boost::filesystem::path& provisionFile);
    // The CA device ID of the update whose CA certificate matches, the last
    // in ID order; empty when none does. An update being applied matches
    // nothing.
    utf_string FindCAUpdate(const ywCertMgmt::certificateinfo& certificate) const;
    PendingCertEntry_ptr_t GetPendingCertEntry(const utf_string& caDeviceId) const;
    // Re-provisions with the update through `apply` (which on success also
    // switches the agent's running mode); forgets the update when it
    // succeeded, otherwise keeps it. An update already being applied is left
    // alone. The store is not locked while `apply` runs.
    void PerformCAUpdate(const utf_string& caDeviceId, const Apply_t& apply);
    // Forgets the update and removes its folder, and the update root once it
    // is empty.
    void ReleasePendingCertEntry(const utf_string& caDeviceId);

    boost::filesystem::path GetUpdateRoot() const;
    // The update's folder, made (with the update root) when missing; throws
    // w32_exception 22 for a CA device ID that is no UUID text.
    boost::filesystem::path GetCAPath(const utf_string& caDeviceId) const;
    static boost::filesystem::path GetManifestPathFromBase(const boost::filesystem::path& folder);
    boost::filesystem::path GetManifestPath(const utf_string& caDeviceId) const;

    // A UUID text as folder names of updates are: 32 hexadecimal digits,
    // with all four dashes or none, optionally in braces.
    static bool IsDeviceIdFolderName(const utf_string& name);

private:
    const utf_string m_root;
    mutable std::recursive_mutex m_lock;
    std::map<utf_string, PendingCertEntry_ptr_t> m_entries;
    // The updates whose re-provisioning runs.
    std::set<utf_string> m_inProgress;
};
using PendingCAUpdate_ptr_t = std::shared_ptr<PendingCAUpdate>;
