#include "jobengine/agent/PluginData.h"

#include <openssl/crypto.h>

#include <vector>

#include "core/security/securestring.h"
#include "core/text/codecs.h"

namespace JobEngine {

const char* const kDbKeyEntryName = "EbtCoqxjr_8d1521g89k7m";

namespace {

constexpr const char* kPluginDataSec = "PluginDataSec";
// 32 bytes of cipher key and 16 of initialisation vector.
constexpr std::size_t kDbKeyBytes = 48;

}  // namespace

PluginData::PluginData(const zv::rjson& answer) {
    zv::rjson section = answer.at(kPluginDataSec);
    // Checks the section's kind and that every value is a text, with the
    // reader's own errors; the texts read for that (the key among them) are
    // wiped before their memory goes back.
    for (auto& entry : section.to_map()) ywCore::WipeString(entry.second);
    // The entry is the one of exactly this name; of repeated names the last
    // one counts.
    section.for_each_member([this](const std::string& name, const zv::rjson& value) {
        if (name == kDbKeyEntryName) data = value.to_string();
    });
}

PluginData::~PluginData() {
    ywCore::WipeString(data);
}

bool PluginData::IsValidKey(ywCore::securestring* heldKey) const {
    std::string encoded = data;
    std::vector<unsigned char> decoded = ywCore::Base64DecodeInPlace(encoded);
    // Only the count of the decoded bytes is needed: the key itself must not
    // linger in this buffer.
    const std::size_t count = decoded.size();
    if (!decoded.empty()) OPENSSL_cleanse(decoded.data(), decoded.size());
    ywCore::WipeString(encoded);
    if (count != kDbKeyBytes) return false;
    if (heldKey == nullptr) return true;

    // The held key's clear text is wiped on every way out, a refusal
    // included.
    struct WipeOnExit {
        ywCore::securestring& key;
        ~WipeOnExit() { key.wipe(); }
    } wipeHeld{*heldKey};
    heldKey->decrypt();
    const std::string& held = heldKey->str();
    if (held.empty()) return true;
    return held.size() == data.size() && CRYPTO_memcmp(held.data(), data.data(), data.size()) == 0;
}

zv::rjson GetPluginData::to_json() const {
    zv::rjson body = zv::rjson::object();
    body.add(kPluginDataSec, std::vector<std::string>{kDbKeyEntryName});
    return body;
}

std::string GetPluginData::to_json_string() const {
    return to_json().write();
}

SetPluginData::SetPluginData(const std::string& keyText) {
    data = keyText;
}

SetPluginData::~SetPluginData() = default;

zv::rjson SetPluginData::to_json() const {
    zv::rjson entry = zv::rjson::object();
    entry.add(kDbKeyEntryName, data);
    zv::rjson body = zv::rjson::object();
    body.add(kPluginDataSec, entry);
    return body;
}

std::string SetPluginData::to_json_string() const {
    return to_json().write();
}

}  // namespace JobEngine
