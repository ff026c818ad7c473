#pragma once
// Who reads and writes which entries of "PluginDataSec". Each plug-in has a
// name space of its own: the entries it wrote carry its id in the attribute
// "owner" (ywAsyncRpcCommon::kSettingOwnerAttribute), so two plug-ins
// writing one name make two elements of that name. An entry without an
// owner (the server's, a policy's or the operator's) is shared: every
// plug-in reads it until it writes that name itself, and then reads its own.
// The job engine's database key is the job engine's whatever the file
// records (TaskExecuterConfigProtection::BoundOwner). The server and the
// agent itself read and write the shared entry of a name.
#include <cstddef>
#include <vector>

#include "AsyncRpcCommon/xml/MapXml.h"
#include "core/base/types.h"

namespace ywAsyncRpcCommon {
class AgentMessage_t;
}

namespace taskhandlers {

// The sender of a configuration-data request, taken from the router's
// stamp of its transport, never from what the message says of itself. A
// plug-in is limited to its own name space; a local peer that is no
// registered plug-in is limited too, and has none.
struct PluginDataSender_t {
    bool limited = false;
    utf_string pluginId;
};
PluginDataSender_t PluginDataSender(const ywAsyncRpcCommon::AgentMessage_t& request);

// The plug-in id the "PluginDataSec" entry `key` (its element `entry`)
// belongs to; empty for a shared entry.
utf_string SecureEntryOwner(const utf_string& key, const ywAsyncRpcCommon::CMapXml::tree_t& entry);

inline constexpr std::size_t kNoSecureEntry = static_cast<std::size_t>(-1);

// Of the entries of one name, given by their owners in the file's order,
// the index of the one the sender reads, or kNoSecureEntry: a plug-in its
// own, else the first shared one; the server and the agent the first shared
// one, else the first of the name (the one a reader that knows nothing of
// owners takes). A limited sender without an id reads none.
std::size_t SecureEntryToRead(const PluginDataSender_t& sender,
                              const std::vector<utf_string>& owners);

// Whether the sender may write the name `key`: a plug-in writes its own
// entry of any name except one bound to another plug-in; a limited sender
// without an id writes none.
bool MayWriteSecureEntry(const PluginDataSender_t& sender, const utf_string& key);
// The owner the sender's write records: its id, or none for the server and
// the agent.
utf_string SecureWriteOwner(const PluginDataSender_t& sender);

}  // namespace taskhandlers
