#pragma once
// The agent identity that one provisioning installs, and the agent
// configuration written from it: identity, execution mode, local HTTP
// server, certificate stores and subjects, shared secret, proxy and
// connection targets.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "AsyncRpcCommon/data/DataExchange.h"
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "certmgmt/CertificateData.h"
#include "certmgmt/CertificateInfo.h"
#include "core/base/types.h"

namespace ywCertMgmt {
class CertificateContext;
}  // namespace ywCertMgmt

namespace ProvisionClientLib {

// Logs the message at error level and throws it as w32_exception with the
// code.
[[noreturn]] void ThrowW32Exception(const utf_string& message, DWORD code);
// "run_provision_deviceID_" and a new random UUID.
utf_string MakeRunProvisionDeviceID();

// The files received with a provisioning task, in arrival order.
using ProvisionFiles_t = std::vector<std::shared_ptr<ywAsyncRpcCommon::IDataExchange>>;

// One provisioning's outcome: constructed for it, used, discarded. After a
// successful Provision() its configuration save hooks refer to this object:
// write the configuration from the same object, not from a copy.
class CProvisionAgent {
public:
    // Runs after the agent configuration was saved (the certificate
    // deletions recorded while installing), or when it ends without a saved
    // file, by a code or an exception (the clean-up of what was installed).
    // A successful Provision() sets them.
    using ConfigSaveHook_t = std::function<void()>;

    CProvisionAgent(DWORD provisionCode, const ywAsyncRpcCommon::param_map_t& messages,
                    const ProvisionFiles_t& files, bool requestProvisioning,
                    long defaultHttpServerPort);

    // Reads the messages into the members, logging each value.
    void ApplyMessages();

    // Installs the received CA and agent certificates. Both files are loaded
    // and checked before anything is written; the files it replaces are read
    // first, and a failure writes them back and removes the ones it created.
    // The certificates that the new ones supersede are deleted only by
    // WriteAgentConfig, once the configuration naming the new ones is saved
    // (a failed save undoes the installation instead). 0, or the code of the
    // first failure. A provision code given to the constructor is returned
    // at once.
    DWORD Provision();
    // Takes the identity of an agent certificate that is already installed
    // (and its CA); installs and deletes nothing.
    DWORD Provision(const ywCertMgmt::CertificateData_t& data, const utf_string& overrideDeviceId);

    // The one agent certificate a successful Provision() installed (its DER
    // bytes in publicKey); null when there is none.
    const ywCertMgmt::certificateinfo* GetInstalledAgentCertificate() const;
    const utf_string& GetCertSubject() const { return m_certSubject; }

    // Deletes every certificate of the store that the record matches; the
    // number deleted (0 for a store that does not exist).
    static std::size_t DeleteCert(const utf_string& store, const ywCertMgmt::certificateinfo& cert,
                                  DWORD flags);
    static std::size_t DeleteCerts(const utf_string& store,
                                   const std::vector<ywCertMgmt::certificateinfo>& certs,
                                   DWORD flags);
    // The number of certificates of the subject in the store.
    static std::size_t GetCertificatesNumber(const utf_string& store, const utf_string& subject);
    // The text between the first "(" and the next ")" (or the end). With
    // checkGuid, anything but a UUID text throws w32_exception 22.
    static utf_string ExtractDeviceIDFromCertsubject(const utf_string& subject, bool checkGuid);
    // Whether a file can be created in the private-keys directory: 0, 2, or
    // 255 (no directory, or an exception).
    static DWORD MachineKeysAccessCheck();
    // Gives the private-keys directory rwxr-x---: 0 or the errno.
    static DWORD FixMachineKeysSecurity();
    // The check, and when it fails the fix and the check again.
    static DWORD CheckAndFixMachineKeysSecurity();

    void SetupConfigTempate(bool applyConfigTemplate, const utf_string& policyTemplateFileName);
    // WriteAgentConfig of the name, or of the process's configuration file
    // when the name is empty.
    DWORD WriteConfig(const utf_string& configFileName) const;
    // Merges the policy template into the file, then writes the provisioned
    // keys and saves it whole through a temporary file, then runs the save
    // hooks. 0, 13 when an existing file does not load, or the system error
    // of the save (5 when there is none); a failure leaves the file as it was
    // before the template merge. A "proxy_access_type" that is no decimal
    // number throws before anything is written.
    DWORD WriteAgentConfig(const utf_string& configFileName) const;
    // Tests only: every configuration save fails with the code instead of
    // writing; 0 writes again.
    static void SetConfigSaveFailureForTests(DWORD code);
    // Stores only the device ID as "executer"/"agentID"; codes as above.
    DWORD WriteCLIConfig(const utf_string& configFileName) const;

    // A certificate this object installed; the last one's serial number and
    // thumbprint go into the configuration.
    void RecordInstalledCertificate(const ywCertMgmt::certificateinfo& certificate);
    void SetConfigSaveHooks(ConfigSaveHook_t onSaved, ConfigSaveHook_t onSaveFailed);

private:
    DWORD m_provisionCode;
    ywAsyncRpcCommon::param_map_t m_messages;
    ProvisionFiles_t m_files;
    bool m_requestProvisioning;
    long m_defaultHttpServerPort;
    bool m_applyConfigTemplate = true;
    utf_string m_policyTemplateFileName;
    utf_string m_deviceID;
    utf_string m_message;
    utf_string m_caCertSubject;
    utf_string m_caStore;
    utf_string m_certSubject;
    utf_string m_certStore;
    bool m_caInstalled = false;
    std::vector<ywCertMgmt::certificateinfo> m_installedCerts;
    std::list<ywCertMgmt::certificateinfo> m_caCerts;
    bool m_isActive = true;
    utf_string m_httpServerPort;
    utf_string m_provisionId;
    ConfigSaveHook_t m_onConfigSaved;
    ConfigSaveHook_t m_onConfigSaveFailed;

    // A certificate file this object wrote: the content and mode of the file
    // it replaced, so that a failure can write that back.
    struct WrittenFile_t {
        utf_string path;
        bool replaced = false;
        std::string content;
        mode_t mode = 0;
    };
    // A deletion that waits for the configuration naming the new
    // certificates to be saved.
    struct RecordedDeletion_t {
        utf_string store;
        ywCertMgmt::certificateinfo certificate;
        DWORD flags = 0;
    };

    void InstallCaCertificate(const ywCertMgmt::CertificateContext& received,
                              const utf_string& caFile);
    void RecordAgentCertificateDeletions();
    // Exports through `exportFile` to the target, reading the file it
    // replaces first; the export's code.
    DWORD ExportRecorded(const utf_string& target, const std::function<DWORD()>& exportFile);
    // Runs the recorded deletions, sparing the new certificates; afterwards
    // nothing is left to undo.
    void RunRecordedDeletions();
    // Writes back the replaced files and removes the created ones; nothing
    // counts as installed afterwards.
    void RemoveWrittenFiles();

    std::vector<WrittenFile_t> m_writtenFiles;
    std::vector<RecordedDeletion_t> m_recordedDeletions;
    std::vector<utf_string> m_newThumbprints;
};

}  // namespace ProvisionClientLib
