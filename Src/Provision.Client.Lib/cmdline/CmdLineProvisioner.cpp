#include "Provision.Client.Lib/cmdline/CmdLineProvisioner.h"

#include <boost/algorithm/string/find.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <sstream>

#include "AsyncRpcCommon/config/ConfigUtility.h"
#include "AsyncRpcCommon/xml/MapXml.h"
#include "Provision.Client.Lib/base/ConfigParser.h"
#include "Provision.Client.Lib/install/InstallWork.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "Provision.Client.Lib/tls/TlsProvider.h"
#include "certmgmt/CertificateAgentConfig.h"
#include "certmgmt/DefaultCertSettings.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"
#include "core/settings/IniReader.h"
#include "core/settings/XmlParameters.h"
#include "core/text/BoolText.h"
#include "core/text/serial.h"

namespace ProvisionClientLib {

namespace {

using ywAsyncRpcCommon::IConfigProtection;

constexpr DWORD kWaitTimeout = 258;

// The provider is set up in the mode the configuration file gives ("FipsMode"
// of section "executer", when the file has it) rather than in its default:
// a process whose configuration turns FIPS off then never tries FIPS first
// and logs no error for a feature that is off. Reading the configuration
// later sets the same mode again.
void TakeFipsModeFromConfiguration(const utf_string& configFileName,
                                   zv::crypt::ossl::Provider& provider) {
    if (configFileName.empty()) return;
    provider.settings_file = configFileName;
    ConfigParser config(configFileName);
    if (!config.LoadConfig()) return;
    const auto* mode = config.Document().FindChild("configuration.executer.FipsMode");
    if (mode == nullptr) return;
    const bool fips = ywCore::ParseBoolText(mode->data(), provider.fips);
    if (fips != provider.fips) {
        YW_LOG_VERBOSE << "FIPS mode [" << (fips ? 1 : 0) << "] from [" << configFileName << "]";
    }
    provider.fips = fips;
}

}  // namespace

utf_string GetDefaultCertStoreName() {
    return "cert";
}

// ---- construction ----------------------------------------------------------

CmdLineProvisioner::CmdLineProvisioner(bool consoleEcho)
    : CmdLineProvisioner(utf_string(), consoleEcho) {}

CmdLineProvisioner::CmdLineProvisioner(const utf_string& configFileName, bool consoleEcho)
    : m_consoleEcho(consoleEcho),
      m_configFileName(configFileName),
      m_certStore(GetDefaultCertStoreName()) {
    // The provider starts in the mode it was last given; a one-shot command
    // constructs the provisioner before the agent configuration has chosen
    // that mode, and reading the configuration initialises it again. So a
    // failure here is logged and does not stop the command: the operations
    // that need OpenSSL fail on their own if it stays unusable.
    se_exception_initializer guard;
    try {
        auto& provider = TlsProvider::instance()->GetProvider();
        TakeFipsModeFromConfiguration(m_configFileName, provider);
        provider.initialize();
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) YW_LOG_WARN << "OpenSSL provider is not initialized";
    if (!m_certStore.empty()) ywCore::DefaultCertSettings::SetStore(m_certStore);
}

// A temporary client certificate still held goes with the provisioner; a
// failure is logged and never escapes.
CmdLineProvisioner::~CmdLineProvisioner() {
    se_exception_initializer guard;
    try {
        DeleteTempClientCertificate();
    }
    YW_GUARD_CATCH(guard)
}

void CmdLineProvisioner::SetConnectDialog(ConnectDialog_ptr_t dialog) {
    YW_LOG_VERBOSE << (dialog ? "ConnectDialog was provided." : "ConnectDialog was NOT provided.");
    m_connectDialog = std::move(dialog);
}

void CmdLineProvisioner::SetCertPasswordDialog(CertPasswordDialog_ptr_t dialog) {
    YW_LOG_VERBOSE << (dialog ? "Cert Password Dialog was provided."
                              : "Cert Password Dialog was NOT provided.");
    m_certPasswordDialog = std::move(dialog);
}

IExitCleanerManager* CmdLineProvisioner::SetExitCleanerManager(IExitCleanerManager* manager) {
    YW_LOG_INFO << "called";
    IExitCleanerManager* previous = m_exitCleaners;
    m_exitCleaners = manager;
    return previous;
}

DWORD CmdLineProvisioner::Uninstall() {
    return InstallWork::UninstallAgentPackage(
        ProvisionTaskExecuter::instance()->GetAgentDistro(kDefaultAgentDistro));
}

// ---- repeat rule -------------------------------------------------------------

bool CmdLineProvisioner::ShouldRepeatProvision(DWORD provisionCode, DWORD waitResult,
                                               double secondsLeft, ywCore::event_handle_t cancel) {
    if (m_connectDialog) return false;
    return ShouldRepeatProvisionImpl(provisionCode, waitResult, secondsLeft, std::move(cancel));
}

bool CmdLineProvisioner::ShouldRepeatProvisionImpl(DWORD provisionCode, DWORD waitResult,
                                                   double secondsLeft,
                                                   ywCore::event_handle_t /*cancel*/) const {
    const bool repeat = provisionCode != 0 && (waitResult == 0 || waitResult == kWaitTimeout) &&
                        secondsLeft > 0.001;
    YW_LOG_VERBOSE << "provisionCode [0x" << std::hex << provisionCode << "], waitRc [0x"
                   << waitResult << std::dec << "], left seconds [" << secondsLeft << "], returns ["
                   << repeat << "]";
    return repeat;
}

// ---- configuration -----------------------------------------------------------

utf_string CmdLineProvisioner::GetConfigName() const {
    return m_configFileName;
}

utf_string CmdLineProvisioner::GetConfigTemplateName() const {
    return ConfigTemplateNameOf(GetConfigName());
}

bool CmdLineProvisioner::IsConfigTemplateName(const utf_string& fileName) {
    return boost::algorithm::icontains(fileName, ".template");
}

CmdLineProvisioner::XmlParameters_t CmdLineProvisioner::GetConfigSection(
    const utf_string& configFileName, const utf_string& section) {
    XmlParameters_t map;
    ConfigParser parser(configFileName);
    if (!parser.LoadConfig()) {
        YW_LOG_WARN << "failed to load config file [" << configFileName << "], section [" << section
                    << "]";
        return map;
    }
    if (const auto* node = parser.Document().FindChild("configuration." + section)) {
        for (const auto& child : *node) {
            if (ywCore::xml::IsElementName(child.first)) map[child.first] = child.second.data();
        }
    }
    if (!map.empty()) {
        YW_LOG_INFO << "loaded section [" << section << "] from config file [" << configFileName
                    << "], map size [" << map.size() << "]";
    } else {
        // Sections the provisioning adds are missing until then, and the
        // others are optional: the caller takes the empty map for their
        // defaults.
        YW_LOG_INFO << "failed to load section [" << section << "] from config file ["
                    << configFileName << "]";
    }
    return map;
}

utf_string CmdLineProvisioner::GetConfigDeviceID(const utf_string& configFileName) {
    const XmlParameters_t map = GetConfigSection(configFileName, "executer");
    utf_string id;
    if (!map.empty()) {
        const auto found = map.find("deviceID");
        if (found != map.end()) id = found->second;
        YW_LOG_INFO << "deviceID [" << id << "]";
    }
    return id;
}

utf_string CmdLineProvisioner::GetDeviceID() {
    const utf_string name = GetConfigName();
    return name.empty() ? utf_string() : GetConfigDeviceID(name);
}

CmdLineProvisioner::XmlParameters_t CmdLineProvisioner::ReadConfigSection(
    const utf_string& section) {
    const utf_string name = GetConfigName();
    return name.empty() ? XmlParameters_t() : GetConfigSection(name, section);
}

DWORD CmdLineProvisioner::PrepareSecureStringKey(utf_string& why) {
    const XmlParameters_t section = ReadConfigSection("certificate");
    const auto subject = section.find("SecureStringCertSubject");
    if (subject == section.end() || subject->second.empty()) return 0;
    const auto named = section.find("CertStore");
    const utf_string store =
        named == section.end() || named->second.empty() ? utf_string("cert") : named->second;
    const DWORD rc =
        ywAsyncRpcCommon::ConfigUtility::InitSecureString(subject->second, store, utf_string());
    if (rc != 0) {
        std::ostringstream text;
        text << "the secure-string key [" << subject->second << "] cannot be loaded, error [0x"
             << std::hex << rc << "]";
        why = text.str();
    }
    return rc;
}

DWORD CmdLineProvisioner::PrepareSecretStorage(utf_string& message) {
    utf_string why;
    DWORD rc = 0;
    se_exception_initializer guard;
    try {
        rc = PrepareSecureStringKey(why);
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) {
        rc = guard.GetErrorCode(0);
        if (rc == 0) rc = ZV_EIO;
        why = guard.GetErrorText();
    }
    if (rc != 0) message = kSecretNotStoredText + why;
    return rc;
}

void CmdLineProvisioner::RequireSecureStringKeyFor(ywCore::CommandLineArgs& args,
                                                   const utf_char* where) {
    if (args.GetString("sharedSecret").empty() && args.GetString("proxy_password").empty()) {
        return;
    }
    utf_string message;
    if (const DWORD rc = PrepareSecretStorage(message)) ThrowProvisionError(where, message, rc);
}

CmdLineProvisioner::XmlParameters_t CmdLineProvisioner::GetExecuterConfig() {
    return ReadConfigSection("executer");
}

ConnectionsList_t CmdLineProvisioner::GetTargets() {
    const utf_string name = GetConfigName();
    if (name.empty()) return ConnectionsList_t();
    ConfigParser parser(name);
    if (!parser.LoadConfig()) return ConnectionsList_t();
    bool found = false;
    // A configuration that is being provisioned may name none yet.
    ConnectionsList_t list =
        ConnectionsList_t::ConfigTargets(parser.Document(), "configuration", found, true);
    YW_LOG_INFO << "Targets [" << list.size() << "]";
    return list;
}

bool CmdLineProvisioner::LoadConfigCertificate(ywCore::CommandLineArgs& args,
                                               ywCertMgmt::CertificateData_t& data,
                                               const utf_char* caller) {
    const utf_string from = caller ? utf_string(caller) + " - " : utf_string(" - ");
    if (args.GetBool("cfg", false)) {
        const utf_string id = GetDeviceID();
        const utf_string name = GetConfigName();
        if (!name.empty()) {
            YW_LOG_INFO << from << "Loading certificate data from config file [" << name
                        << "), device ID [" << id << "]";
            XmlParameters_t section = GetConfigSection(name, "certificate");
            if (!section.empty()) {
                data.store = section["CertStore"];
                data.storeType = section["CertStoreType"];
                data.subject = section["CertSubject"];
                data.serialNumber = ywCore::ConvertNegativeSerial(section["CertSerial"]);
                data.thumbprint = section["CertThumbprint"];
            }
        } else {
            YW_LOG_INFO << from << "Loading certificate data from cache, device ID [" << id << "]";
            const ywCertMgmt::CertificateAgentConfig* settings =
                ywCertMgmt::CertificateAgentConfig::instance();
            data.store = settings->GetCertStore();
            data.storeType = settings->GetCertStoreType();
            data.subject = settings->GetCertSubject();
            data.serialNumber = settings->GetCertSerial();
            data.thumbprint = settings->GetCertThumbprint();
        }
        YW_LOG_INFO << from << "Config Certificate: " << data.ToString(", ");
    }
    if (!data.IsValid()) data.Load(args);
    const bool valid = data.IsValid();
    YW_LOG_INFO << from << "Certificate: IsValid [" << valid << "]," << data.ToString(", ");
    return valid;
}

ywAsyncRpcCommon::PolicyReturn_t CmdLineProvisioner::ApplyPolicy(
    const utf_string& policyFile, Overwrite_t overwrite, const IConfigProtection& protection) {
    return ApplyConfigPolicy(GetConfigName(), policyFile, overwrite, protection);
}

ywAsyncRpcCommon::PolicyReturn_t CmdLineProvisioner::ProcessPolicy(
    const utf_string& policyFile, ywAsyncRpcCommon::IProcessConfig& config,
    const IConfigProtection& protection, bool processConfig, Overwrite_t overwrite) {
    return ProcessConfigPolicy(policyFile, config, protection, processConfig, overwrite);
}

// ---- INI file ------------------------------------------------------------------

utf_string CmdLineProvisioner::GetIniFileName(ywCore::CommandLineArgs& args) {
    utf_string name = args.GetString("ini");
    if (name.empty()) name = args.GetString("iniFile");
    return name;
}

ywCore::CommandLineArgs CmdLineProvisioner::LoadIniFileArgs(ywCore::CommandLineArgs& args) {
    const utf_string iniFile = GetIniFileName(args);
    if (iniFile.empty()) return args;
    YW_LOG_INFO << "ini file [" << iniFile << "]";
    return ywCore::IniFileReader::ProcessIniFile(iniFile, args, nullptr);
}

}  // namespace ProvisionClientLib
