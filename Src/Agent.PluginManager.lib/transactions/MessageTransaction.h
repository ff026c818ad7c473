#pragma once
// One package request in progress: the request message's id and JSON text,
// one result entry per package result, and the reply text built from them.
// A copyable value: a copy holds its own entries and reply text and the
// same listener. Used by one thread at a time.
#include <vector>

#include "Agent.PluginManager.lib/transactions/ResponseObject.h"
#include "core/base/types.h"

namespace ywPluginManager {

class IPluginManagerEventListener;

struct MessageTransaction {
    // The request message's id, which is also the transaction id.
    utf_string msgId;
    // The request message's data (JSON text).
    utf_string requestJson;
    // Set once the request has been answered through the listener; an
    // operation that ends with an exception sends an error reply only while
    // it is false.
    bool responded = false;
    // The cached reply text; empty when not built yet or out of date.
    // Whoever adds or changes an entry empties it first.
    utf_string resultJson;
    // One entry per package result, in the order added.
    std::vector<ResponseObject> results;
    // Where progress is reported; not owned, outlives the transaction.
    IPluginManagerEventListener* listener = nullptr;
    // Set when the request came over a channel that authenticates the server
    // (a server hub, pinned HTTPS): only then does a package digest alone
    // verify a staged file.
    bool authenticatedChannel = false;

    // A copy of the transaction that takes the request text over, leaving
    // this one without it: what a request is built from, so that the text,
    // which can be as large as a message, is not held twice.
    MessageTransaction takeRequest();

    // Appends a copy of the entry.
    void addResponse(const ResponseObject& response);

    // The reply text: when resultJson is empty, a compact JSON array with
    // one object per entry in order, each with one string member per key in
    // byte order, is written into it; then resultJson is returned.
    const utf_string& getResultJson();
};

}  // namespace ywPluginManager
