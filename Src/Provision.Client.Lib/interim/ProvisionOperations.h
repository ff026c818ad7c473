#pragma once
// Stand-in, replaced when the provisioning run and the certificate commands
// are built: every provisioning operation of the command-line provisioner
// records its name and its arguments here and answers with the code a test
// chose (by default 1, logged as not built). A test may also install a
// handler, which then answers every call (and may block or throw).
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "core/base/types.h"
#include "core/settings/CommandLineArgs.h"

namespace ProvisionClientLib {

struct ProvisionCall_t {
    utf_string operation;
    ywCore::CommandLineArgs args;
};

class ProvisionOperationsStandIn {
public:
    using Handler_t =
        std::function<DWORD(const utf_string& operation, const ywCore::CommandLineArgs& args)>;

    static ProvisionOperationsStandIn& Instance();

    // Forgets the calls, the chosen codes and the handler.
    void Reset();
    void SetResult(const utf_string& operation, DWORD code);
    void SetHandler(Handler_t handler);
    std::vector<ProvisionCall_t> Calls() const;

    // Records the call, then answers it: the handler when one is set (called
    // without the lock held), else the chosen code, else 1.
    DWORD Call(const utf_string& operation, const ywCore::CommandLineArgs& args);

private:
    mutable std::mutex m_lock;
    std::vector<ProvisionCall_t> m_calls;
    std::map<utf_string, DWORD> m_results;
    Handler_t m_handler;
};

}  // namespace ProvisionClientLib
