// The provisioning run: it points the provisioning executer at one server,
// starts attempts, waits on the executer's events within a time budget,
// repeats failed attempts while time is left, and, with a connect dialog,
// lets a person correct the connection data or switch to passive
// provisioning between attempts.
#include <unistd.h>

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/lexical_cast.hpp>
#include <iostream>
#include <sstream>

#include "AsyncRpcCommon/message/DeviceId.h"
#include "Provision.Client.Lib/cmdline/CmdLineProvisioner.h"
#include "Provision.Client.Lib/install/InstallWork.h"
#include "Provision.Client.Lib/provisioning/TestConnection.h"
#include "core/errors/ExceptionGuard.h"
#include "core/host/directories.h"
#include "core/logging/ScopeTracer.h"
#include "core/logging/logsite.h"
#include "core/text/BoolText.h"

namespace ProvisionClientLib {

namespace {

using ywAsyncRpcCommon::param_map_t;

constexpr DWORD kMinPollMs = 1000;
constexpr DWORD kMaxPollMs = 3600000;
constexpr DWORD kMinStepWaitMs = 1000;
constexpr DWORD kStopTimeoutMs = 5000;
constexpr long kDefaultHttpServerPort = 17790;
constexpr long kDefaultWebSocketsPriority = 100;
constexpr std::int32_t kProxyDisabled = 2;
constexpr std::int32_t kProxyUseDefault = 0;

IProvisionRunExecuter* g_runExecuterForTests = nullptr;

utf_string Hex(std::uint64_t code) {
    std::ostringstream text;
    text << std::hex << code;
    return text.str();
}

void Echo(bool echo, const utf_string& text) {
    if (echo) std::cout << "Agent Provisioning: " << text << std::endl;
}

utf_string FindValue(const param_map_t& map, const utf_string& key) {
    const auto found = map.find(key);
    return found == map.end() ? utf_string() : found->second;
}

// A decimal number of a configuration section; missing or empty gives the
// default, any other text that is no whole number throws.
long ConfigNumber(const param_map_t& section, const utf_string& key, long defaultValue) {
    const utf_string text = FindValue(section, key);
    if (text.empty()) return defaultValue;
    return boost::lexical_cast<long>(text);
}

bool IsTrueText(const utf_string& text) {
    return boost::algorithm::iequals(text, "true") || boost::algorithm::iequals(text, "yes") ||
           text == "1";
}

utf_string TargetText(const ConnectionInfo_t& target) {
    std::ostringstream text;
    PrintConnectionInfo(text, target);
    return text.str();
}

void RunPreProvision(const CmdLineProvisioner::pre_provision_cb_t& callback, const char* kind) {
    if (callback) {
        YW_LOG_INFO << "calling pre-provision callback (" << kind << ")";
        callback();
    } else {
        YW_LOG_INFO << "skipping empty pre-provision callback (" << kind << ")";
    }
}

}  // namespace

struct CmdLineProvisioner::RunState {
    RunState(IProvisionRunExecuter& runExecuter, const ConnectionInfo_t& targetGiven)
        : executer(runExecuter), targetArgument(targetGiven), target(targetGiven) {}

    IProvisionRunExecuter& executer;
    const ConnectionInfo_t& targetArgument;
    ConnectionInfo_t target;
    utf_string deviceId;
    utf_string agentDeviceId;
    DWORD pollStep = kMinPollMs;
    ywCore::event_handle_t wakeUp;
    pre_provision_cb_t preProvision;
    ywAsyncRpcCommon::ProxyInfo_t proxy;
    // The values the connect dialog shows and edits.
    utf_string host;
    utf_string port;
    utf_string username;
    utf_string passivePort;
    utf_string sharedSecret;
    bool isActive = true;
    DWORD provisionCode = 0;
    DWORD waitResult = 0;
    bool repeat = true;
    bool workCreated = false;
    bool startUI = false;
};

void CmdLineProvisioner::SetRunExecuterForTests(IProvisionRunExecuter* executer) {
    g_runExecuterForTests = executer;
}

IProvisionRunExecuter& CmdLineProvisioner::RunExecuter() const {
    if (g_runExecuterForTests) return *g_runExecuterForTests;
    return ProvisionTaskRunExecuter::Instance();
}

bool CmdLineProvisioner::IsConsoleAttached() const {
    return ::isatty(STDIN_FILENO) == 1;
}

// ---- first-contact trust -----------------------------------------------------

ProvisioningTrust_t CmdLineProvisioner::ReadProvisioningTrust(ywCore::CommandLineArgs& args) {
    const XmlParameters_t section = GetExecuterConfig();
    ProvisioningTrust_t trust;
    trust.caFile = args.Has("provisionCaFile") ? args.GetString("provisionCaFile")
                                               : FindValue(section, "provisionCaFile");
    trust.caThumbprint = args.Has("provisionCaThumbprint")
                             ? args.GetString("provisionCaThumbprint")
                             : FindValue(section, "provisionCaThumbprint");
    trust.allowUnverified =
        args.Has("allowUnverifiedProvisioningServer")
            ? args.GetBool("allowUnverifiedProvisioningServer", false)
            : ywCore::ParseBoolText(FindValue(section, "allowUnverifiedProvisioningServer"), false);
    YW_LOG_INFO << "provisionCaFile [" << trust.caFile << "], provisionCaThumbprint ["
                << trust.caThumbprint << "], allowUnverifiedProvisioningServer ["
                << trust.allowUnverified << "]";
    return trust;
}

bool CmdLineProvisioner::TrustServerCertificate(const ZvHttp::PeerCertificate& certificate) {
    if (!m_trust.caThumbprint.empty() &&
        CaThumbprintPin(m_trust.caThumbprint)
            .Matches(certificate.thumbprint, certificate.fingerprint)) {
        YW_LOG_INFO << "server certificate [" << certificate.subject
                    << "] carries the pinned thumbprint [" << m_trust.caThumbprint << "]";
    } else if (!m_connectDialog) {
        YW_LOG_ERROR << "no connection dialog available";
        return false;
    } else if (!IsConsoleAttached()) {
        YW_LOG_ERROR << "no console attached, server certificate not trusted";
        return false;
    } else if (!m_connectDialog->AskYesNo(ZvHttp::FormatUntrustedCertificatePrompt(certificate))) {
        return false;
    }
    RunExecuter().TrustFingerprint(certificate.fingerprint);
    return true;
}

// ---- run from the command line ---------------------------------------------------

CmdLineProvisioner::ProvisionResult_t CmdLineProvisioner::RunProvision(
    ywCore::CommandLineArgs& args) {
    ywCore::ScopeTracer trace("CmdLineProvisioner::RunProvision()");
    IProvisionRunExecuter& executer = RunExecuter();

    ConnectionInfo_t target;
    const ConnectionsList_t targets = GetTargets();
    if (!targets.empty()) target = *targets.begin();
    GetCommandLineTarget(args, target);

    // Every secret the run may store (given now, or kept in the
    // configuration and written again) is enciphered under the secure-string
    // key: the key is in place before the first one is read or taken in.
    const bool holdsSecret =
        !args.GetString("sharedSecret").empty() ||
        (!args.Has("sharedSecret") &&
         !FindValue(ReadConfigSection("certificate"), "SharedSecret").empty()) ||
        !FindValue(ReadConfigSection("httpproxy"), "password").empty() || m_proxy.GetCredential();
    if (holdsSecret) {
        ProvisionResult_t refused;
        const DWORD rc = PrepareSecretStorage(refused.message);
        if (rc != 0) {
            YW_LOG_ERROR << refused.message;
            Echo(m_consoleEcho, refused.message);
            refused.code = static_cast<std::int64_t>(rc);
            return refused;
        }
    }

    utf_string deviceId = args.GetString("deviceID");
    if (deviceId.empty()) deviceId = GetDeviceID();
    const utf_string provisionId = args.GetString("provisionID");
    const DWORD waitMs = static_cast<DWORD>(
        args.GetLong("wait", static_cast<std::int64_t>(executer.GetDefaultProvisionWait_ms())));
    const bool recreateCert = args.GetBool("recreateCert", false);
    const bool startUI = args.GetBool("startUI", false);
    const bool restart = args.GetBool("restart", false);

    ywAsyncRpcCommon::ProxyInfo_t proxy;
    if (m_proxy.GetMode() == kProxyDisabled) {
        const XmlParameters_t section = ReadConfigSection("httpproxy");
        proxy.SetMode(static_cast<std::int32_t>(ConfigNumber(section, "accessType", 2)));
        proxy.setUri(FindValue(section, "uri"));
        const utf_string user = FindValue(section, "username");
        if (!user.empty()) {
            ywCore::securestring password =
                ywCore::securestring::FromBase64(FindValue(section, "password"));
            proxy.SetCredential(
                std::make_shared<ywCore::credential>(user.c_str(), password.c_str()));
        }
        if (args.GetBool("useHttpProxy", false)) proxy.SetMode(kProxyUseDefault);
        if (m_proxy.GetCredential()) proxy.SetCredential(m_proxy.GetCredential());
    } else {
        proxy = m_proxy;
    }

    const bool httpServer = args.GetBool("HttpServer", false);
    const long webSocketsPriority =
        static_cast<long>(args.GetLong("webSocketsPriority", kDefaultWebSocketsPriority));
    const XmlParameters_t executerSection = GetExecuterConfig();
    const long httpServerPort =
        ConfigNumber(executerSection, "HttpServerPort", kDefaultHttpServerPort);
    const bool configHttpServer = IsTrueText(FindValue(executerSection, "HttpServer"));

    ywCore::securestring sharedSecret;
    if (args.Has("sharedSecret")) {
        sharedSecret = ywCore::securestring(args.GetString("sharedSecret").c_str());
    } else {
        const utf_string stored = FindValue(ReadConfigSection("certificate"), "SharedSecret");
        if (!stored.empty()) sharedSecret = ywCore::securestring::FromBase64(stored);
    }
    const bool isActive = args.GetBool("is_active", !configHttpServer);

    m_commandLineTrust = ReadProvisioningTrust(args);
    ProvisionResult_t result =
        RunProvision(target, deviceId, waitMs, waitMs, recreateCert, ywCore::event_handle_t(),
                     httpServer, proxy, startUI, provisionId, isActive, httpServerPort,
                     sharedSecret, StopAgentServiceCallback(restart), webSocketsPriority);

    if (restart && (result.code == 0 || result.code == 1)) {
        const HRESULT error = InstallWork::StartAgentService(nullptr);
        if (error != 0) {
            result.code = static_cast<std::int64_t>(static_cast<DWORD>(error));
            result.message +=
                "; Agent service start error code: 0x" + Hex(static_cast<DWORD>(error));
            Echo(m_consoleEcho, result.message);
        }
    }
    return result;
}

// ---- run with explicit arguments ---------------------------------------------------

CmdLineProvisioner::ProvisionResult_t CmdLineProvisioner::RunProvision(
    const ConnectionInfo_t& target, const utf_string& deviceId, DWORD waitMs, DWORD pollMs,
    bool recreateCert, ywCore::event_handle_t wakeUp, bool httpServer,
    const ywAsyncRpcCommon::ProxyInfo_t& proxy, bool startUI, const utf_string& provisionId,
    bool isActive, long httpServerPort, ywCore::securestring sharedSecret,
    pre_provision_cb_t preProvision, long webSocketsPriority) {
    IProvisionRunExecuter& executer = RunExecuter();
    const utf_string secretText = sharedSecret.decrypted().str();

    if (m_consoleEcho || ywCore::logger::instance()->is_level_enabled(ywCore::logger::info)) {
        std::ostringstream summary;
        summary << "connectionInfo [" << TargetText(target) << "], deviceID [" << deviceId
                << "], provisionID [" << provisionId << "], recreateCert flag ["
                << (recreateCert ? 1 : 0) << "], wait_ms [" << waitMs << "], poll_ms [" << pollMs
                << "], HTTP Server [" << (httpServer ? 1 : 0) << "], wssPriority ["
                << webSocketsPriority << "], is active flag [" << (isActive ? 1 : 0)
                << "], has shared secret [" << (secretText.empty() ? 0 : 1) << "], start UI ["
                << (startUI ? 1 : 0) << "], " << proxy.ToString() << "), WakeupEvent ["
                << static_cast<const void*>(wakeUp.get()) << "]";
        YW_LOG_INFO << summary.str();
        Echo(m_consoleEcho, summary.str());
    }

    RunState run(executer, target);
    if (HasTempClientCertificate()) SetupTempClientCertificate();
    run.deviceId = deviceId;
    run.agentDeviceId = ywAsyncRpcCommon::GetAgentDeviceID(deviceId);
    if (startUI && !m_connectDialog) {
        YW_LOG_INFO << "UI was not provided, ignoring Show UI option";
        Echo(m_consoleEcho, "UI was not provided, ignoring Show UI option");
        startUI = false;
    }

    // The trust options of the command line win; a run without them (the
    // agent's provisioning work) reads the configuration.
    if (m_commandLineTrust) {
        m_trust = *m_commandLineTrust;
        m_commandLineTrust.reset();
    } else {
        ywCore::CommandLineArgs none;
        m_trust = ReadProvisioningTrust(none);
    }

    executer.Start(httpServer, httpServerPort);
    executer.SetProvisioningTrust(m_trust);
    const utf_string configName = GetConfigName();
    if (!configName.empty()) executer.SetConfigName(configName);
    executer.SetProvisionId(provisionId);
    executer.SetActive(isActive);
    executer.SetSharedSecret(sharedSecret);
    executer.SetRecreateCertificate(recreateCert);
    executer.SetCredentials(m_serverCredentials);
    executer.SetTargets(run.target);
    executer.SetProxyInfo(proxy);
    executer.SetWebSocketsPriority(webSocketsPriority);
    if (!startUI) executer.CreateAsyncClient(run.deviceId, run.agentDeviceId);

    run.pollStep = std::min(std::max(pollMs, kMinPollMs), kMaxPollMs);
    const ywCore::BestResStopwatch stopwatch(true);
    const bool unlimited = waitMs == INFINITE || m_connectDialog;
    const ywCore::CountdownTimer_t total(unlimited ? INFINITE : waitMs);
    run.wakeUp = std::move(wakeUp);
    run.preProvision = std::move(preProvision);
    run.proxy = proxy;
    run.host = run.target.host;
    run.port = run.target.port;
    run.passivePort = std::to_string(httpServerPort);
    run.sharedSecret = secretText;
    run.isActive = isActive;
    run.startUI = startUI;
    run.repeat = true;

    do {
        const DWORD stepMs =
            unlimited ? run.pollStep : std::min(run.pollStep, total.GetRemainingMs(0));
        const ywCore::CountdownTimer_t step(stepMs);
        run.workCreated = false;
        run.waitResult = 0;
        if (!run.startUI) {
            RunAttempt(run, step, total, "active");
            if (!run.repeat) break;
        } else {
            run.provisionCode = 0;
            run.repeat = true;
        }
        if (!m_connectDialog) {
            YW_LOG_INFO << "repeat without dialog, ProvisionWorkCreated flag ["
                        << (run.workCreated ? 1 : 0) << "], left [" << step.GetRemainingMs(0)
                        << "] ms";
            // The work may wait out the rest of its step; a stop must not.
            if (run.workCreated) executer.WaitProvisionWork(INFINITE, run.wakeUp);
            run.waitResult = ResetProvisionAndWait(step.GetRemainingMs(0), run.wakeUp);
            run.repeat = ShouldRepeatProvision(run.provisionCode, run.waitResult,
                                               total.GetRemainingSeconds(0), run.wakeUp);
        } else {
            RunDialogPass(run, step, total);
        }
        if (run.repeat && run.workCreated) executer.WaitProvisionWork(INFINITE, run.wakeUp);
    } while (run.repeat && total.GetRemainingSeconds(0) > 0);

    const param_map_t results = executer.GetProvisionResults();
    const utf_string resultDeviceId = FindValue(results, "deviceID");
    const utf_string certSubject = FindValue(results, "cert_subject");
    const utf_string caCertSubject = FindValue(results, "ca_cert_subject");
    utf_string message = FindValue(results, "message");
    executer.StopAsyncClient();
    const HRESULT callError = executer.GetProvisionCode();
    if (callError != 0) message = FormatConnectionError(target, static_cast<DWORD>(callError));
    // The connection error's code and text say only that the connection
    // failed; its cause follows them: a refused server certificate (with the
    // options that would trust it, or the thumbprints that did not match),
    // else what the connection itself met.
    utf_string cause = executer.GetTrustRefusal();
    if (cause.empty() && run.provisionCode != 0) cause = executer.GetConnectionFailure();
    if (!cause.empty()) message = message.empty() ? cause : message + "; " + cause;
    executer.Stop(kStopTimeoutMs);

    const DWORD code = run.provisionCode;
    YW_LOG_INFO << "Provision task was completed with code [0x" << Hex(code) << "], Device ID ["
                << resultDeviceId << "], elapsed [" << stopwatch.Elapsed()
                << "] seconds, provision message [" << message << "], cert_subject [" << certSubject
                << "], ca_cert_subject [" << caCertSubject << "]";
    Echo(m_consoleEcho, "Provision task was completed with code [0x" + Hex(code) + "]");
    Echo(m_consoleEcho, "Provision message [" + message + "]");
    Echo(m_consoleEcho, "Provision Device ID [" + resultDeviceId + "]");
    Echo(m_consoleEcho, "Provision cert_subject [" + certSubject + "]");
    Echo(m_consoleEcho, "Provision ca_cert_subject [" + caCertSubject + "]");

    ProvisionResult_t result;
    result.code = static_cast<std::int64_t>(code);
    result.message = message;
    return result;
}

void CmdLineProvisioner::RunAttempt(RunState& run, const ywCore::CountdownTimer_t& step,
                                    const ywCore::CountdownTimer_t& total, const char* kind) {
    IProvisionRunExecuter& executer = run.executer;
    RunPreProvision(run.preProvision, kind);
    const std::size_t waitLoops =
        !run.target.IPAddress.empty() && run.target.IPAddress != run.target.host ? 2 : 1;
    YW_LOG_INFO << "total left [" << total.GetRemainingSeconds(0) << "] seconds, poll ["
                << static_cast<DWORD>(step.GetTotalSeconds() * 1000.0 + 0.5)
                << "] ms, waitLoopsNumber [" << waitLoops << "]";
    run.workCreated = executer.CreateRequestProvisionWork(
        waitLoops, step.GetRemainingMs(kMinStepWaitMs), run.wakeUp);
    run.waitResult = executer.Wait(step.GetRemainingMs(kMinStepWaitMs), run.wakeUp);
    run.provisionCode = executer.GetProvisionState();
    run.repeat = ShouldRepeatProvision(run.provisionCode, run.waitResult,
                                       total.GetRemainingSeconds(0), run.wakeUp);
}

DWORD CmdLineProvisioner::ResetProvisionAndWait(DWORD timeoutMs, ywCore::event_handle_t wakeUp) {
    YW_LOG_VERBOSE << "timeout [" << timeoutMs << "] ms";
    IProvisionRunExecuter& executer = RunExecuter();
    executer.ResetProvision();
    return executer.Wait(timeoutMs, std::move(wakeUp));
}

// ---- dialog pass -------------------------------------------------------------------

void CmdLineProvisioner::RunDialogPass(RunState& run, const ywCore::CountdownTimer_t& step,
                                       const ywCore::CountdownTimer_t& total) {
    YW_LOG_INFO << "repeat with dialog, left [" << step.GetRemainingMs(0) << "] ms";
    se_exception_initializer guard;
    try {
        run.executer.StopAsyncClient();
        const utf_string failure =
            run.startUI ? utf_string()
                        : FormatProvisionFailure(run.targetArgument, run.provisionCode);
        const IConnectInfo::OnOkFunc_t onOk = [this, &run, &total](IConnectInfo& info,
                                                                   utf_string& error) {
            return OnConnectDialogOk(run, info, error, total);
        };
        while (run.repeat) {
            YW_LOG_INFO << "calling Connect Dialog with failure message [" << failure << "]";
            if (m_connectDialog->GetConnectInfo(run.host, run.port, run.username, run.proxy,
                                                run.isActive, run.passivePort, run.sharedSecret,
                                                failure, onOk)) {
                break;
            }
            run.repeat = false;
            run.provisionCode = 1;
            run.executer.SignalProvisionEvent(1, param_map_t{{"message", "Cancelled"}});
        }
    }
    YW_GUARD_CATCH(guard)
    run.startUI = false;
    if (guard.size() != 0) run.repeat = false;
}

bool CmdLineProvisioner::OnConnectDialogOk(RunState& run, IConnectInfo& info, utf_string& error,
                                           const ywCore::CountdownTimer_t& total) {
    error.clear();
    se_exception_initializer guard;
    try {
        run.isActive = info.IsActive();
        run.host = info.GetTarget();
        run.port = info.GetPort();
        run.username = info.GetUsername();
        run.passivePort = info.GetPassivePort();
        run.sharedSecret = info.GetPassivePassphrase();
        run.proxy = info.GetProxyInfo();
        if (!run.isActive) return OnPassiveDialogOk(run, info, error);

        const ywCore::CountdownTimer_t step(run.pollStep);
        const utf_string password = info.GetPassword();
        ZvHttp::InteractiveVerifier verifier([this](const ZvHttp::PeerCertificate& certificate) {
            return TrustServerCertificate(certificate);
        });
        utf_string validation;
        const DWORD rc = TestConnection::TestAMSCredentials(
            run.host, run.port, run.username, password, run.proxy, verifier, validation);
        YW_LOG_INFO << "TestAMSCredentials returned [0x" << Hex(rc) << "], validation message ["
                    << validation << "]";
        if (rc != 0) {
            error = "Failed: " + validation;
            return false;
        }
        run.target.host = run.host;
        run.target.IPAddress = run.host;
        run.target.port = run.port;
        m_serverCredentials =
            std::make_shared<ywCore::credential>(run.username.c_str(), password.c_str());
        YW_LOG_INFO << "Connect Dialog returned connection: " << TargetText(run.target);
        IProvisionRunExecuter& executer = run.executer;
        executer.SetActive(run.isActive);
        executer.SetCredentials(m_serverCredentials);
        executer.SetTargets(run.target);
        executer.SetProxyInfo(run.proxy);
        executer.ResetProvision();
        executer.CancelTasks();
        executer.CreateAsyncClient(run.deviceId, run.agentDeviceId);
        if (run.repeat && run.workCreated) {
            executer.WaitProvisionWork(INFINITE, ywCore::event_handle_t());
        }
        RunAttempt(run, step, total, "active");
        if (!run.repeat) return true;
        error = FormatProvisionFailure(run.targetArgument, run.provisionCode);
        return false;
    }
    YW_GUARD_CATCH(guard)
    error = guard.GetErrorText();
    return false;
}

bool CmdLineProvisioner::OnPassiveDialogOk(RunState& run, IConnectInfo&, utf_string& error) {
    if (run.passivePort.empty()) {
        error = "Failed: The agent port cannot be empty. Please go back and enter an numeric port.";
        return false;
    }
    if (run.sharedSecret.empty()) {
        error =
            "Failed: The agent shared secret cannot be empty. Please go back and enter shared "
            "secret.";
        return false;
    }
    // The typed values go into the argument set as they are: pasting them
    // into a command line and parsing it again would split or unquote a
    // secret with a blank or a quote.
    ywCore::CommandLineArgs args;
    args.ParseArguments({zv::directories::GetProgramPath()}, true);
    args.Set("server_http_port", run.passivePort.c_str());
    args.Set("sharedSecret", run.sharedSecret.c_str());
    args.Set("s", "true");
    RunPreProvision(run.preProvision, "passive");
    const DWORD rc = ProvisionPassive(args);
    if (rc != 0) {
        error = FormatConnectionError(run.targetArgument, rc);
        return false;
    }
    const utf_string message = "Provision Passive Agent : port [" + run.passivePort + "]";
    run.repeat = false;
    run.provisionCode = 0;
    run.executer.SignalProvisionEvent(0, param_map_t{{"message", message}});
    return true;
}

}  // namespace ProvisionClientLib
