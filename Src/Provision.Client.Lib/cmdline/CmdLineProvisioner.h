#pragma once
// The object through which a provisioning command acts: it names the agent
// configuration file it works on and the certificate store, holds the
// dialogs and the exit-cleaner manager it was given, reads the
// configuration's sections and targets, and merges policy files into the
// configuration under a protection (ConfigTemplate.h).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "AsyncRpcCommon/config/ProcessConfig.h"
#include "AsyncRpcCommon/config/ProxyInfo.h"
#include "AsyncRpcCommon/xml/XmlParameters.h"
#include "Provision.Client.Lib/base/ConfigTemplate.h"
#include "Provision.Client.Lib/base/ConnectionTargets.h"
#include "Provision.Client.Lib/base/ExitCleaner.h"
#include "Provision.Client.Lib/cmdline/ProvisionDialogs.h"
#include "Provision.Client.Lib/https/ZvHttp.h"
#include "Provision.Client.Lib/provisioning/ProvisionRunExecuter.h"
#include "Provision.Client.Lib/provisioning/ProvisioningTrust.h"
#include "certmgmt/CertificateData.h"
#include "certmgmt/CertificateInfo.h"
#include "core/base/types.h"
#include "core/security/credential.h"
#include "core/security/securestring.h"
#include "core/settings/CommandLineArgs.h"
#include "core/threading/ResetEvents.h"
#include "core/threading/Stopwatch.h"

namespace ProvisionClientLib {

// The certificate store the agent uses when the configuration names none.
utf_string GetDefaultCertStoreName();

class CmdLineProvisioner {
public:
    struct ProvisionResult_t {
        // A DWORD code held in a 64-bit field; 0 is provisioned.
        std::int64_t code = 0;
        utf_string message;
    };
    using pre_provision_cb_t = std::function<void()>;
    using XmlParameters_t = ywAsyncRpcCommon::CXmlParameters::XmlParameters_t;
    using Overwrite_t = ywAsyncRpcCommon::IProcessConfig::Overwrite_t;

    // The start of the failure text of a run that refuses to store a secret
    // it cannot encipher; the cause follows.
    static constexpr const char* kSecretNotStoredText =
        "The secret cannot be enciphered and is not stored: ";

    explicit CmdLineProvisioner(bool consoleEcho);
    CmdLineProvisioner(const utf_string& configFileName, bool consoleEcho);
    CmdLineProvisioner(const CmdLineProvisioner&) = delete;
    CmdLineProvisioner& operator=(const CmdLineProvisioner&) = delete;

    // The virtual operations, in this order.
    virtual ~CmdLineProvisioner();
    virtual ProvisionResult_t RunProvision(ywCore::CommandLineArgs& args);
    virtual ProvisionResult_t RunProvision(
        const ConnectionInfo_t& target, const utf_string& deviceId, DWORD waitMs, DWORD pollMs,
        bool recreateCert, ywCore::event_handle_t wakeUp, bool httpServer,
        const ywAsyncRpcCommon::ProxyInfo_t& proxy, bool startUI, const utf_string& provisionId,
        bool isActive, long httpServerPort, ywCore::securestring sharedSecret,
        pre_provision_cb_t preProvision, long webSocketsPriority);
    virtual DWORD DeleteCertificate(const ywCore::CommandLineArgs& args);
    virtual DWORD InstallWithCertificate(const ywCore::CommandLineArgs& args);
    virtual DWORD UseCertificate(const ywCore::CommandLineArgs& args);
    virtual DWORD ProvisionPassive(const ywCore::CommandLineArgs& args);
    virtual DWORD Uninstall();
    // The device ID of the configuration file; empty without a file name.
    virtual utf_string GetDeviceID();
    virtual utf_string GetConfigName() const;
    // The configuration file name followed by ".template".
    virtual utf_string GetConfigTemplateName() const;
    // Merges the policy file into the configuration file and saves it;
    // nothing is reloaded.
    virtual ywAsyncRpcCommon::PolicyReturn_t ApplyPolicy(
        const utf_string& policyFile, Overwrite_t overwrite,
        const ywAsyncRpcCommon::IConfigProtection& protection);
    // The targets of the configuration file; empty without a file name or
    // when the file does not load.
    virtual ConnectionsList_t GetTargets();
    virtual XmlParameters_t GetExecuterConfig();
    virtual DWORD ResetProvisionAndWait(DWORD timeoutMs, ywCore::event_handle_t wakeUp);
    // Without a connect dialog the repeat rule; with one, never.
    virtual bool ShouldRepeatProvision(DWORD provisionCode, DWORD waitResult, double secondsLeft,
                                       ywCore::event_handle_t cancel);
    // Installs the secure-string key that secrets are enciphered with for
    // the configuration; a run calls it before it takes any secret in. 0, or
    // the failure's code with `why` naming its cause. This one loads the key
    // the configuration names (none named: the installed provider stays);
    // the agent's provisioner also makes a key when none is named.
    virtual DWORD PrepareSecureStringKey(utf_string& why);

    // True exactly when the code is not 0, the wait result is 0 or 258 and
    // more than a millisecond is left.
    bool ShouldRepeatProvisionImpl(DWORD provisionCode, DWORD waitResult, double secondsLeft,
                                   ywCore::event_handle_t cancel) const;

    // ---- provisioning run
    // The trust in the provisioning server at first contact:
    // "provisionCaFile", "provisionCaThumbprint" and
    // "allowUnverifiedProvisioningServer", each from the arguments when given
    // there, else from the configuration's "executer" section.
    ProvisioningTrust_t ReadProvisioningTrust(ywCore::CommandLineArgs& args);
    // The verdict on a server certificate that OpenSSL could not verify
    // during the connect dialog's credential test: the pinned thumbprint is
    // trusted at once; otherwise only a person answering the connect
    // dialog's question on a terminal can trust it. A trusted certificate's
    // SHA-256 fingerprint goes to the executer (memory only), so that the
    // provisioning connection takes the same server.
    bool TrustServerCertificate(const ZvHttp::PeerCertificate& certificate);
    // The executer every provisioning run of the process goes through; null
    // restores the process-wide provisioning executer. For tests.
    static void SetRunExecuterForTests(IProvisionRunExecuter* executer);

    void SetConnectDialog(ConnectDialog_ptr_t dialog);
    void SetCertPasswordDialog(CertPasswordDialog_ptr_t dialog);
    // Returns the manager it replaces.
    IExitCleanerManager* SetExitCleanerManager(IExitCleanerManager* manager);
    utf_string GetCertStore() const { return m_certStore; }
    ConnectDialog_ptr_t GetConnectDialog() const { return m_connectDialog; }
    CertPasswordDialog_ptr_t GetCertPasswordDialog() const { return m_certPasswordDialog; }
    utf_string GetTempCertStore() const { return m_tempCertStore; }
    bool IsConsoleEcho() const { return m_consoleEcho; }

    // ---- options, provisioning messages and user texts
    // Overlays "target", "ipaddress", "priority", "protocol", "targetDeviceID"
    // and "port" on the target and rebuilds it as a command-line target: an
    // empty host is "localhost"; an empty protocol is "https" only when
    // "protocol" is absent (given empty it stays empty).
    // A "port" that is given must be a number from 1 to 65535 (w32_exception
    // 22 "port [<text>] is not a number from 1 to 65535" otherwise).
    static void GetCommandLineTarget(ywCore::CommandLineArgs& args, ConnectionInfo_t& target);
    static void CheckCommandLinePort(const utf_string& port);
    // A bare file name resolved against the program's folder ("exe") or the
    // INI file's folder ("ini", "cfg"), without case; a path with a folder,
    // an empty path and any other base are returned unchanged.
    static utf_string ResolveConfigPath(const utf_string& path, const utf_string& relativeTo,
                                        const utf_string& iniFile);
    // ResolveConfigPath with the base "relative_path" and the INI file.
    static utf_string GetRelativeConfigPath(const utf_string& path, ywCore::CommandLineArgs& args);
    // Copies the file named by "cfg_file" over the configuration file; false
    // when the argument is not given.
    static bool GetConfigFileArgument(ywCore::CommandLineArgs& args,
                                      const utf_string& configFileName, const utf_char* caller);
    // Replaces the configuration file by a copy of the source through a
    // temporary file beside it, so that a failure leaves the old file whole.
    // Throws w32_exception naming the source and the configuration file.
    static void CopyConfigFile(const utf_string& source, const utf_string& configFileName,
                               const utf_char* caller);
    // The first non-blank line, trimmed, of the file named by "pwd_file";
    // false without the argument, for a file that cannot be read and for one
    // with only blank lines.
    static bool ReadPasswordFile(ywCore::CommandLineArgs& args, utf_string& password);
    // The target, activity, port, provisioning ID and encrypted shared-secret
    // entries of the provisioning messages; the clear secret never enters.
    static void SetupProvisionMessages(ywCore::CommandLineArgs& args,
                                       ywAsyncRpcCommon::param_map_t& messages);
    // Hands the configuration file name to the provisioning executer, then
    // SetupProvisionMessages.
    void ConfigProvisionMessages(ywCore::CommandLineArgs& args,
                                 ywAsyncRpcCommon::param_map_t& messages);
    // The proxy mode and URI, and with credentials the user name and the
    // encrypted password.
    void SetupProxyMessages(ywAsyncRpcCommon::param_map_t& messages) const;
    // The password entered in the certificate-password dialog; empty without
    // a dialog.
    utf_string GetCertPasswordFromDialog() const;
    // "" for 0; else "[Protocol [p] - ]Connection failed with error [0x..] : "
    // and the system's text for the code.
    static utf_string FormatConnectionError(const ConnectionInfo_t& target, DWORD code);
    // The connection error when a server call failed, then "; " and its
    // cause when one was recorded (a refused server certificate, else the
    // connection's own failure); else the provisioning failure with the
    // server's "message" when it sent one.
    static utf_string FormatProvisionFailure(const ConnectionInfo_t& target, DWORD code);
    // Logs "where - message" at error level and throws w32_exception.
    [[noreturn]] static void ThrowProvisionError(const utf_char* where, const utf_string& message,
                                                 DWORD code);
    // The pre-provision step of a run: stops the agent service when the run
    // restarts it; a failure is echoed and does not stop the run.
    pre_provision_cb_t StopAgentServiceCallback(bool restart) const;
    // The certificate reference of a command: with "cfg" the configuration
    // file's "certificate" section (or, without a file name, the agent
    // certificate settings); when that is not valid, "store", "storetype",
    // "subject", "serial" and "thumbprint". Whether the result is valid.
    bool LoadConfigCertificate(ywCore::CommandLineArgs& args, ywCertMgmt::CertificateData_t& data,
                               const utf_char* caller);

    // ---- temporary client certificate
    // Makes a self-signed client certificate with a new key in the store
    // (the default store when empty) and registers its exit cleaner with the
    // manager, if one is set; throws on failure.
    void CreateTempClientCertificate(const utf_string& subject, const utf_string& storeName);
    bool HasTempClientCertificate() const;
    // Makes the held temporary certificate the agent's client certificate;
    // throws 22 when none is held.
    void SetupTempClientCertificate();
    // Deletes the held temporary certificate from its store and forgets it.
    void DeleteTempClientCertificate();
    // Forgets the held certificate and disarms its cleaner: the file stays.
    void ForgetTempClientCertificate();
    ExitCleaner_ptr_t MakeTempCertExitCleaner() const;

    // ---- certificate commands
    // Deletes the certificate, with the signing flag also its signer when its
    // chain has exactly 2 certificates, with the store flag the store: 0, or
    // 2 when the store is missing or no certificate file was deleted.
    DWORD DeleteCertificate(const ywCertMgmt::CertificateData_t& data, bool deleteSigningCert,
                            bool deleteCertStore);
    // Whether the certificate is the platform's own: store "My" and subject
    // "Zorvik-Astrel", without case.
    static bool IsAstrelCertificate(const ywCertMgmt::CertificateData_t& data);
    // The provisioner's certificate store, and with makeDefault the
    // process-wide default store; an empty name throws 22.
    void SetSetStore(const utf_string& store, bool makeDefault);
    // The serial number of a CA certificate after its leading "00" and "FF"
    // pairs (and a leading "0FF"), never the last pair.
    static utf_string CaPasswordSerialRest(const utf_string& serial);
    // The PKCS#12 password derived from a CA certificate: Base64 of the
    // SHA-256 of subject, upper-case serial rest and upper-case thumbprint,
    // spaces removed.
    static utf_string DeriveCaCertPassword(const utf_string& subject, const utf_string& serial,
                                           const utf_string& thumbprint);
    // The certificate a deletion names (throws 22 when the arguments name
    // none), its signing and store flags and whether it may go.
    struct CertificateDeletion_t;
    CertificateDeletion_t PlanCertificateDeletion(ywCore::CommandLineArgs& args,
                                                  const utf_char* where);

    // One section of the configuration file; empty without a file name.
    XmlParameters_t ReadConfigSection(const utf_string& section);
    // PrepareSecureStringKey under an exception guard: 0, or the code with
    // `message` = kSecretNotStoredText and the cause.
    DWORD PrepareSecretStorage(utf_string& message);
    // PrepareSecretStorage when the arguments carry a secret to store
    // ("sharedSecret", "proxy_password"); a failure throws w32_exception
    // through ThrowProvisionError, before any secret is taken in.
    void RequireSecureStringKeyFor(ywCore::CommandLineArgs& args, const utf_char* where);

    // The INI file named by "ini", else by "iniFile"; empty when neither is
    // given.
    static utf_string GetIniFileName(ywCore::CommandLineArgs& args);
    // The arguments merged with that INI file, command-line values winning;
    // the used marks are kept. Without an INI file a copy of the arguments.
    static ywCore::CommandLineArgs LoadIniFileArgs(ywCore::CommandLineArgs& args);
    // Whether a file name is a configuration template (".template" anywhere,
    // without case).
    static bool IsConfigTemplateName(const utf_string& fileName);
    static XmlParameters_t GetConfigSection(const utf_string& configFileName,
                                            const utf_string& section);
    static utf_string GetConfigDeviceID(const utf_string& configFileName);
    // ProcessConfigPolicy.
    static ywAsyncRpcCommon::PolicyReturn_t ProcessPolicy(
        const utf_string& policyFile, ywAsyncRpcCommon::IProcessConfig& config,
        const ywAsyncRpcCommon::IConfigProtection& protection, bool processConfig,
        Overwrite_t overwrite);

protected:
    // Whether standard input is a terminal a person can answer on.
    virtual bool IsConsoleAttached() const;
    IProvisionRunExecuter& RunExecuter() const;

    // Set once, by a subclass's constructor, when the one-argument form left
    // the name empty.
    void SetConfigName(const utf_string& configFileName) { m_configFileName = configFileName; }

private:
    // The working state of one run with explicit arguments.
    struct RunState;
    // One automatic attempt: the pre-provision callback, the request works,
    // the wait and the repeat decision.
    void RunAttempt(RunState& run, const ywCore::CountdownTimer_t& step,
                    const ywCore::CountdownTimer_t& total, const char* kind);
    void RunDialogPass(RunState& run, const ywCore::CountdownTimer_t& step,
                       const ywCore::CountdownTimer_t& total);
    bool OnConnectDialogOk(RunState& run, IConnectInfo& info, utf_string& error,
                           const ywCore::CountdownTimer_t& total);
    bool OnPassiveDialogOk(RunState& run, IConnectInfo& info, utf_string& error);

    bool m_consoleEcho;
    utf_string m_configFileName;
    utf_string m_certStore;
    ConnectDialog_ptr_t m_connectDialog;
    CertPasswordDialog_ptr_t m_certPasswordDialog;
    utf_string m_tempCertStore;
    ywCertMgmt::certificateinfo m_tempCertInfo;
    IExitCleanerManager* m_exitCleaners = nullptr;
    std::shared_ptr<ywCore::credential> m_serverCredentials;
    ywAsyncRpcCommon::ProxyInfo_t m_proxy;
    // The trust the command-line run read, for the run it calls.
    std::optional<ProvisioningTrust_t> m_commandLineTrust;
    // The trust of the run in progress.
    ProvisioningTrust_t m_trust;
};

}  // namespace ProvisionClientLib
