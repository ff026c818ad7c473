#pragma once
// One server connection as the server describes it in JSON: the members
// "id" (the server's device ID), "hostname", "ip" and "port", which every
// description has, and "protocol", "priority", "status" and "serverID",
// which it may leave out. The connection handlers read their descriptions
// only through these two functions, so all of them accept the same forms.
#include "Provision.Client.Lib/base/ConnectionTargets.h"
#include "core/text/rjson.h"

// The description as a connection info (trimmed, "https" for an empty
// protocol). Throws zv::basic_exception "Not an object" for a value that is
// no object and "Key not found" for a missing required member, and
// std::invalid_argument for a member that is neither a string nor null; the
// first failing member ends the reading.
ProvisionClientLib::ConnectionInfo_t ConnectionInfoFromJson(const zv::rjson& json);

// Whether the value is an object with all four required members, whatever
// their types.
bool IsConnectionInfoJson(const zv::rjson& json);
