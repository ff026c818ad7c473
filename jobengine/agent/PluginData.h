#pragma once
// The bodies of the database key's exchange with the agent, which keeps the
// key among its secure plug-in configuration data ("PluginDataSec"), and the
// reading and check of the key the agent returns.
#include <string>

#include "core/text/rjson.h"

namespace ywCore {
class securestring;
}

namespace JobEngine {

// The name under which the agent keeps the database key; the same in every
// build and every run.
extern const char* const kDbKeyEntryName;

// Its copy of the key text is wiped when it ends.
class PluginData {
public:
    PluginData() = default;
    // Reads the agent's "GetAgentConfigData" answer: data becomes the value
    // of the key entry in its "PluginDataSec" object, empty when it is not
    // there. Throws zv::basic_exception ("Not an object", "Key not found")
    // or std::invalid_argument for a member of the wrong kind.
    explicit PluginData(const zv::rjson& answer);
    virtual ~PluginData();

    // Whether data is a usable key (48 bytes once decoded) that agrees with
    // the key already held (null: none). Once it has been deciphered for
    // the comparison, the held key's clear text is wiped, whatever the
    // outcome. Throws the decoder's error for a character outside the Base64
    // alphabet.
    bool IsValidKey(ywCore::securestring* heldKey) const;

    const std::string& GetData() const { return data; }

protected:
    std::string data;
};

// The request for the key: {"PluginDataSec":[entry name]}.
class GetPluginData : public PluginData {
public:
    GetPluginData() = default;
    zv::rjson to_json() const;
    std::string to_json_string() const;
};

// The request to keep a key: {"PluginDataSec":{entry name: key text}}.
class SetPluginData : public PluginData {
public:
    explicit SetPluginData(const std::string& keyText);
    ~SetPluginData() override;
    zv::rjson to_json() const;
    std::string to_json_string() const;
};

}  // namespace JobEngine
