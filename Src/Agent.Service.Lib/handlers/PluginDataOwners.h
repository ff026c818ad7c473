#pragma once
// Who may read and write the entries of "PluginDataSec". The server and the
// agent itself reach every entry; a plug-in only the entries bound to its
// own id: those it wrote, whose element carries its id in the attribute
// "owner" (ywAsyncRpcCommon::kSettingOwnerAttribute), and, for the job
// engine, its database key whether or not the file records an owner for it
// (an older agent wrote none).
#include "AsyncRpcCommon/xml/MapXml.h"
#include "core/base/types.h"

namespace ywAsyncRpcCommon {
class AgentMessage_t;
}

namespace taskhandlers {

// The sender of a configuration-data request, taken from the router's
// stamp of its transport, never from what the message says of itself. A
// plug-in is limited to its own entries; so is a local peer that is no
// registered plug-in, which has no id and so owns none.
struct PluginDataSender_t {
    bool limited = false;
    utf_string pluginId;
};
PluginDataSender_t PluginDataSender(const ywAsyncRpcCommon::AgentMessage_t& request);

// The plug-in id the "PluginDataSec" entry `key` (its element `entry`) is
// bound to; empty when it is bound to none.
utf_string SecureEntryOwner(const utf_string& key, const ywAsyncRpcCommon::CMapXml::tree_t& entry);

// A limited sender reads only the entries bound to its id, and writes those
// and the entries bound to none (which its write then binds to it).
bool MayReadSecureEntry(const PluginDataSender_t& sender, const utf_string& owner);
bool MayWriteSecureEntry(const PluginDataSender_t& sender, const utf_string& owner);

}  // namespace taskhandlers
