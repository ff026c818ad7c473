#pragma once
// The package manager's entry point for the discovery program: one
// operation per package request message, each given the request's
// transaction. Called through pointers to members; never deleted through
// this interface. Each operation takes the request text over: the caller's
// transaction is left without its requestJson.
#include "Agent.PluginManager.lib/transactions/MessageTransaction.h"
#include "core/base/types.h"

namespace ywPluginManager {

class IAgentPluginManager {
public:
    struct result_t {
        // The reply text of the request's transaction.
        utf_string replyJson;
        // True when the operation ran to its end.
        bool succeeded = false;
    };

    virtual result_t detectplugins(MessageTransaction& transaction) = 0;
    virtual result_t evaluateapplicability(MessageTransaction& transaction) = 0;
    virtual result_t installplugins(MessageTransaction& transaction) = 0;
    virtual result_t reinstallplugins(MessageTransaction& transaction) = 0;
    virtual result_t uninstallplugins(MessageTransaction& transaction) = 0;
    virtual result_t upgradeplugin(MessageTransaction& transaction) = 0;
    virtual result_t reboot(MessageTransaction& transaction) = 0;

protected:
    IAgentPluginManager() = default;
    ~IAgentPluginManager() = default;
};

}  // namespace ywPluginManager
