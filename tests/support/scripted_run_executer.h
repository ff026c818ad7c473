#pragma once
// A provisioning executer that plays a script of attempts for the
// provisioning run and records what the run asked of it. Each request of an
// attempt (CreateRequestProvisionWork) takes the next attempt of the script;
// past its end every attempt plays pastEnd (by default a success). The attempt's wait gives its
// scripted result at once; a wait after a reset waits out its time-out on the wake-up event, as the
// real executer does when nothing arrives. Any thread.
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Provision.Client.Lib/cmdline/CmdLineProvisioner.h"
#include "Provision.Client.Lib/provisioning/ProvisionRunExecuter.h"
#include "core/threading/ResetEvents.h"

namespace zvtest {

class ScriptedRunExecuter : public ProvisionClientLib::IProvisionRunExecuter {
public:
    struct Attempt {
        Attempt() = default;
        Attempt(DWORD wait, DWORD endState, HRESULT error = 0,
                ywAsyncRpcCommon::param_map_t values = {}, std::string refusalText = {})
            : waitResult(wait),
              state(endState),
              callError(error),
              results(std::move(values)),
              refusal(std::move(refusalText)) {}

        // What the attempt's wait returns and the state it leaves.
        DWORD waitResult = 0;
        DWORD state = 0;
        // The error of a failed server call the attempt records.
        HRESULT callError = 0;
        ywAsyncRpcCommon::param_map_t results;
        // A trust refusal recorded during the attempt.
        std::string refusal;
        bool workCreated = true;
    };
    struct Request {
        std::size_t waitLoops;
        DWORD connectWaitMs;
    };

    explicit ScriptedRunExecuter(std::vector<Attempt> script = {}) : m_script(std::move(script)) {}

    // The calls in order, by name.
    std::vector<std::string> Calls() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_calls;
    }
    std::size_t Count(const std::string& name) const {
        std::lock_guard<std::mutex> lock(m_lock);
        std::size_t n = 0;
        for (const auto& call : m_calls) n += call == name ? 1 : 0;
        return n;
    }
    std::vector<Request> Requests() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_requests;
    }
    // The time-outs of the waits after a reset.
    std::vector<DWORD> ResetWaits() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_resetWaits;
    }

    // The settings last given.
    ProvisionClientLib::ConnectionInfo_t target;
    std::string secret;
    std::string provisionId;
    std::string configName;
    std::string clientDeviceId;
    bool active = false;
    bool recreate = false;
    bool httpServer = false;
    long httpServerPort = 0;
    long webSocketsPriority = 0;
    ProvisionClientLib::ProvisioningTrust_t trust;
    std::vector<std::string> trustedFingerprints;
    Attempt pastEnd;
    // Called, when set, at the start of each attempt's wait with its index.
    std::function<void(std::size_t)> onAttempt;

    void Start(bool server, long port) override {
        Record("Start");
        std::lock_guard<std::mutex> lock(m_lock);
        httpServer = server;
        httpServerPort = port;
        m_refusal.clear();
    }
    DWORD Stop(DWORD) override { return Record("Stop"), 0; }
    DWORD GetDefaultProvisionWait_ms() const override { return 60000; }
    void SetConfigName(const utf_string& name) override { Set("SetConfigName", configName, name); }
    void SetProvisionId(const utf_string& id) override { Set("SetProvisionId", provisionId, id); }
    void SetActive(bool value) override { Set("SetActive", active, value); }
    void SetSharedSecret(const ywCore::securestring& value) override {
        ywCore::securestring copy = value;
        Set("SetSharedSecret", secret, copy.decrypted().str());
    }
    void SetRecreateCertificate(bool value) override {
        Set("SetRecreateCertificate", recreate, value);
    }
    void SetCredentials(const std::shared_ptr<ywCore::credential>&) override {
        Record("SetCredentials");
    }
    void SetTargets(const ProvisionClientLib::ConnectionInfo_t& value) override {
        Set("SetTargets", target, value);
    }
    void SetProxyInfo(const ywAsyncRpcCommon::ProxyInfo_t&) override { Record("SetProxyInfo"); }
    void SetWebSocketsPriority(long value) override {
        Set("SetWebSocketsPriority", webSocketsPriority, value);
    }
    void SetProvisioningTrust(const ProvisionClientLib::ProvisioningTrust_t& value) override {
        Set("SetProvisioningTrust", trust, value);
    }
    void TrustFingerprint(const utf_string& fingerprint) override {
        Record("TrustFingerprint");
        std::lock_guard<std::mutex> lock(m_lock);
        trustedFingerprints.push_back(fingerprint);
    }
    utf_string GetTrustRefusal() const override {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_refusal;
    }
    // The script makes no connections, so none fails.
    utf_string GetConnectionFailure() const override { return utf_string(); }
    void CreateAsyncClient(const utf_string& deviceId, const utf_string&) override {
        Set("CreateAsyncClient", clientDeviceId, deviceId);
    }
    void StopAsyncClient() override { Record("StopAsyncClient"); }
    void ResetProvision() override {
        Record("ResetProvision");
        std::lock_guard<std::mutex> lock(m_lock);
        m_state = 6;
        m_callError = 0;
        m_results.clear();
        m_afterReset = true;
    }
    void CancelTasks() override { Record("CancelTasks"); }
    bool CreateRequestProvisionWork(std::size_t waitLoops, DWORD connectWaitMs,
                                    ywCore::event_handle_t) override {
        Record("CreateRequestProvisionWork");
        std::lock_guard<std::mutex> lock(m_lock);
        m_requests.push_back({waitLoops, connectWaitMs});
        m_current = m_next < m_script.size() ? m_script[m_next] : pastEnd;
        ++m_next;
        m_afterReset = false;
        return m_current.workCreated;
    }
    DWORD Wait(DWORD timeoutMs, ywCore::event_handle_t wakeUp) override {
        Record("Wait");
        std::size_t index = 0;
        DWORD result = 0;
        std::function<void(std::size_t)> hook;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_afterReset) {
                m_resetWaits.push_back(timeoutMs);
            } else {
                index = m_next - 1;
                m_state = m_current.state;
                m_callError = m_current.callError;
                m_results = m_current.results;
                if (!m_current.refusal.empty()) m_refusal = m_current.refusal;
                m_afterReset = true;
                result = m_current.waitResult;
                hook = onAttempt;
                if (!hook) return result;
            }
        }
        if (hook) {
            hook(index);
            return result;
        }
        if (!wakeUp) wakeUp = m_never.GetHandle();
        return ywCore::WaitForSingleEvent(wakeUp, timeoutMs) == 0 ? 3 : 258;
    }
    DWORD WaitProvisionWork(DWORD, ywCore::event_handle_t) override {
        return Record("WaitProvisionWork"), 0;
    }
    DWORD GetProvisionState() const override {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_state;
    }
    HRESULT GetProvisionCode() const override {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_callError;
    }
    ywAsyncRpcCommon::param_map_t GetProvisionResults() override {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_results;
    }
    void SignalProvisionEvent(DWORD state, const ywAsyncRpcCommon::param_map_t& results) override {
        Record("SignalProvisionEvent");
        std::lock_guard<std::mutex> lock(m_lock);
        m_state = state;
        m_results = results;
    }

private:
    void Record(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_calls.push_back(name);
    }
    template <class T, class V>
    void Set(const std::string& name, T& field, const V& value) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_calls.push_back(name);
        field = value;
    }

    mutable std::mutex m_lock;
    std::vector<Attempt> m_script;
    std::size_t m_next = 0;
    Attempt m_current;
    bool m_afterReset = true;
    DWORD m_state = 6;
    HRESULT m_callError = 0;
    ywAsyncRpcCommon::param_map_t m_results;
    std::string m_refusal;
    std::vector<std::string> m_calls;
    std::vector<Request> m_requests;
    std::vector<DWORD> m_resetWaits;
    ywCore::manualresetevent m_never;
};

// Puts a scripted executer behind every provisioning run for a scope.
class RunExecuterScope {
public:
    explicit RunExecuterScope(ProvisionClientLib::IProvisionRunExecuter& executer) {
        ProvisionClientLib::CmdLineProvisioner::SetRunExecuterForTests(&executer);
    }
    ~RunExecuterScope() { ProvisionClientLib::CmdLineProvisioner::SetRunExecuterForTests(nullptr); }
    RunExecuterScope(const RunExecuterScope&) = delete;
    RunExecuterScope& operator=(const RunExecuterScope&) = delete;
};

}  // namespace zvtest
