#include "AsyncRpcCommon/config/ProcessConfig.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>
#include <cstddef>
#include <iterator>
#include <map>
#include <sstream>
#include <utility>

#include "AsyncRpcCommon/config/ConfigSecrets.h"
#include "AsyncRpcCommon/config/ConfigUtility.h"
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "core/errors/ExceptionGuard.h"
#include "core/host/directories.h"
#include "core/logging/logsite.h"
#include "core/security/securestring.h"
#include "core/settings/SecretFilter.h"
#include "core/text/lessiPred.h"

namespace ywAsyncRpcCommon {

namespace {

using tree_t = CMapXml::tree_t;

struct CoversionMap_t {
    std::int32_t value;
    const char* text;
};

const CoversionMap_t kProtections[] = {
    {IConfigProtection::Merge, "Merge"},
    {IConfigProtection::Replace, "Replace"},
    {IConfigProtection::Delete, "Delete"},
    {IConfigProtection::Protect, "Protect"},
    {IConfigProtection::MergeSecure, "MergeSecure"},
    {IConfigProtection::ReplaceSecure, "ReplaceSecure"},
    {IConfigProtection::DoNotOverwrite, "DoNotOverwrite"},
};

const CoversionMap_t kOverwrites[] = {
    {IProcessConfig::Overwrite, "Overwrite"},
    {IProcessConfig::DoNotOverwriteDefault, "DoNotOverwriteDefault"},
    {IProcessConfig::DoNotOverwrite, "DoNotOverwrite"},
};

template <std::size_t N>
utf_string ValueToString(std::int32_t value, const CoversionMap_t (&table)[N]) {
    for (const auto& row : table) {
        if (row.value == value) return row.text;
    }
    YW_LOG_WARN << "Invalid policy attribute value [" << value << "]";
    return std::to_string(value);
}

template <std::size_t N>
bool FindRow(const utf_string& text, const CoversionMap_t (&table)[N], std::int32_t& value) {
    for (const auto& row : table) {
        if (boost::algorithm::iequals(text, row.text)) {
            value = row.value;
            return true;
        }
    }
    return false;
}

template <std::size_t N>
std::int32_t StringToValue(const utf_string& text, const CoversionMap_t (&table)[N]) {
    se_exception_initializer guard;
    try {
        std::int32_t value = 0;
        if (FindRow(text, table, value)) return value;
        YW_LOG_WARN << "Invalid policy attribute value [" << text << "]";
        return boost::lexical_cast<std::int32_t>(text);
    }
    YW_GUARD_CATCH(guard)
    return 0;
}

// A "protection" attribute counts only when it names a row or is the number
// of one: anything else must not fall back to merging, or a mistyped
// "MergeSecure" would store a secret in the clear.
bool ParseProtection(const utf_string& text, std::int32_t& value) {
    if (FindRow(text, kProtections, value)) return true;
    std::int32_t number = 0;
    if (!boost::conversion::try_lexical_convert(text, number)) return false;
    if (number < IConfigProtection::Merge || number > IConfigProtection::DoNotOverwrite) {
        return false;
    }
    value = ProcessConfigBase::StringToProtection(text);  // logs as any unnamed value does
    return true;
}

const tree_t* ChildOf(const tree_t* parent, const utf_string& name) {
    if (parent == nullptr) return nullptr;
    const auto found = parent->find(name);
    return found == parent->not_found() ? nullptr : &found->second;
}

tree_t* ChildOf(tree_t* parent, const utf_string& name) {
    if (parent == nullptr) return nullptr;
    const auto found = parent->find(name);
    return found == parent->not_found() ? nullptr : &parent->to_iterator(found)->second;
}

// The root element of a document, found by its recorded name.
tree_t* RootOf(CMapXml& document) {
    return ChildOf(&document.GetTree(), document.GetRootName());
}

void RemoveSection(CMapXml& document, const utf_string& section) {
    if (tree_t* root = RootOf(document)) root->erase(section);
}

utf_string WriteText(const CMapXml& document) {
    std::ostringstream out;
    document.Write(out);
    return out.str();
}

struct PolicySetting_t {
    utf_string value;
    param_map_t attributes;
};

// A setting, or an element of a configuration section, by its name and the
// owner it belongs to (empty for none); both compare without regard to case.
struct Entry_t {
    utf_string name;
    utf_string owner;
};
struct EntryLess_t {
    bool operator()(const Entry_t& a, const Entry_t& b) const {
        const zv::string::lessiPred less;
        if (less(a.name, b.name)) return true;
        if (less(b.name, a.name)) return false;
        return less(a.owner, b.owner);
    }
};

const utf_string& OwnerPath() {
    static const utf_string path =
        utf_string(ywCore::kXmlAttributeKey) + "." + kSettingOwnerAttribute;
    return path;
}

utf_string RecordedOwner(const tree_t& element) {
    return element.get(OwnerPath(), utf_string());
}

// The owner an element of the section belongs to: the one its name is bound
// to, else the one it records.
utf_string OwnerOf(const IConfigProtection& protection, const utf_string& section,
                   const utf_string& name, const tree_t& element) {
    const utf_string bound = protection.GetNodeOwner(section, name);
    return bound.empty() ? RecordedOwner(element) : bound;
}

// What an element of a section held before a policy changed it.
struct Held_t {
    utf_string value;
    utf_string recordedOwner;
};

tree_t& ChildOrNew(tree_t& parent, const utf_string& name) {
    const auto found = parent.find(name);
    if (found != parent.not_found()) return parent.to_iterator(found)->second;
    return parent.push_back(tree_t::value_type(name, tree_t()))->second;
}

// Sets the value of the first element of the section that is `entry`'s,
// recording `recordedOwner` beside it when that is not empty. Made when
// missing (with the root and the section, as CMapXml::SetValue does): an
// element without an owner goes before the others of its name, so that a
// reader taking the first of a name sees the shared one; an element with an
// owner goes after them.
void SetEntry(CMapXml& config, const IConfigProtection& protection, const utf_string& section,
              const Entry_t& entry, const utf_string& recordedOwner, const utf_string& value) {
    tree_t& root = ChildOrNew(config.GetTree(), config.GetRootName());
    root.data().clear();
    tree_t& node = ChildOrNew(root, section);
    auto firstOfName = node.end();
    auto afterLastOfName = node.end();
    for (auto it = node.begin(); it != node.end(); ++it) {
        if (!zv::string::iequal(it->first, entry.name)) continue;
        if (zv::string::iequal(OwnerOf(protection, section, it->first, it->second), entry.owner)) {
            it->second.data() = value;
            if (!recordedOwner.empty()) it->second.put(OwnerPath(), recordedOwner);
            return;
        }
        if (firstOfName == node.end()) firstOfName = it;
        afterLastOfName = std::next(it);
    }
    tree_t element(value);
    if (!recordedOwner.empty()) element.put(OwnerPath(), recordedOwner);
    node.insert(entry.owner.empty() ? firstOfName : afterLastOfName,
                tree_t::value_type(entry.name, std::move(element)));
}

}  // namespace

IConfigProtection::ConfigSectionProtection_t IConfigProtection::GetSectionProtection(
    const utf_string&) const {
    return Merge;
}

IConfigProtection::ConfigSectionProtection_t IConfigProtection::GetNodeProtection(
    const utf_string&, const utf_string&) const {
    return Merge;
}

utf_string IConfigProtection::GetNodeOwner(const utf_string&, const utf_string&) const {
    return utf_string();
}

utf_string ProcessConfigBase::GetConfigFileName(const utf_string& name) {
    return (name.empty() ? zv::directories::GetProgramPath() : name) + GetConfigExtension();
}

utf_string ProcessConfigBase::GetDefaultTemplatePolicyName(const utf_string& configName) {
    const utf_string name = configName + ".template";
    YW_LOG_VERBOSE << "return [" << name << "]";
    return name;
}

bool ProcessConfigBase::CreateEmptyConfigFile(const utf_string& path) {
    CMapXml document;
    ConfigUtility::SetupConfigRoot(document, "");
    utf_string error;
    const bool saved = SaveConfigFile(path, document, error);
    YW_LOG_INFO << "config file [" << path << "], result [" << (saved ? 1 : 0) << "]";
    return saved;
}

bool ProcessConfigBase::LoadConfigFile(const utf_string& path, CMapXml& document) {
    YW_LOG_VERBOSE << "config file [" << path << "]";
    boost::system::error_code ec;
    boost::filesystem::status(path, ec);
    if (ec == boost::system::errc::no_such_file_or_directory) {
        YW_LOG_INFO << "config file [" << path << "] does not exist";
        return false;
    }
    if (ec) throw boost::filesystem::filesystem_error("status", path, ec);
    utf_string error;
    const bool loaded = document.LoadXmlFile(path, error);
    YW_LOG_INFO << "config file [" << path << "], LoadXmlFile returned [" << (loaded ? 1 : 0)
                << "]";
    return loaded;
}

utf_string ProcessConfigBase::PolicyReturnToString(const PolicyReturn_t& result) {
    utf_string text = "applied [" + std::to_string(result.applied ? 1 : 0) + "]";
    if (!result.error.empty()) text += ", error: " + result.error;
    return text;
}

utf_string ProcessConfigBase::OverwriteToString(Overwrite_t value) {
    return ValueToString(value, kOverwrites);
}

utf_string ProcessConfigBase::ProtectionToString(ConfigSectionProtection_t value) {
    return ValueToString(value, kProtections);
}

IProcessConfig::Overwrite_t ProcessConfigBase::StringToOverwrite(const utf_string& text) {
    return static_cast<Overwrite_t>(StringToValue(text, kOverwrites));
}

ProcessConfigBase::ConfigSectionProtection_t ProcessConfigBase::StringToProtection(
    const utf_string& text) {
    return static_cast<ConfigSectionProtection_t>(StringToValue(text, kProtections));
}

utf_string ProcessConfigBase::GetConfigName() const {
    return GetConfigFileName("");
}

bool ProcessConfigBase::ProcessConfig() {
    CMapXml document;
    const bool loaded = LoadConfigFile(GetConfigName(), document);
    if (loaded) ProcessConfigXml(document);
    return loaded;
}

PolicyReturn_t ProcessConfigBase::ApplyPolicy(const utf_string& configFile,
                                              const utf_string& policyFile, bool processConfig,
                                              const IConfigProtection& protection,
                                              Overwrite_t overwrite) {
    YW_LOG_INFO << "policy file name [" << policyFile << "]";
    CMapXml policy;
    PolicyReturn_t result;
    if (!policy.LoadXmlFile(policyFile, result.error)) {
        YW_LOG_WARN << "failed to load policy file name [" << policyFile << "], message ["
                    << result.error << "]";
        return result;
    }
    return ApplyPolicy(configFile, policy, processConfig, protection, overwrite);
}

PolicyReturn_t ProcessConfigBase::ApplyPolicy(const utf_string& configFile, const CMapXml& policy,
                                              bool processConfig,
                                              const IConfigProtection& protection,
                                              Overwrite_t overwrite) {
    YW_LOG_INFO << "config file name [" << configFile << "], process config flag ["
                << (processConfig ? 1 : 0) << "], overwrite flag [" << OverwriteToString(overwrite)
                << "]";
    CMapXml config;
    PolicyReturn_t result;
    if (!config.LoadXmlFile(configFile, result.error)) {
        YW_LOG_WARN << "failed to load config file name [" << configFile << "], message ["
                    << result.error << "]";
        return result;
    }
    result.applied = ApplyPolicyXml(config, policy, protection, overwrite);
    if (!result.applied) return result;
    if (SaveConfigFile(configFile, config, result.error)) {
        YW_LOG_INFO << "modified config file [" << configFile
                    << "] was saved, process config flag [" << (processConfig ? 1 : 0) << "]";
    } else {
        YW_LOG_WARN << "failed to save config file name [" << configFile << "], message ["
                    << result.error << "]";
    }
    if (processConfig) ProcessConfigXml(config);
    return result;
}

bool ProcessConfigBase::ApplyPolicyXml(CMapXml& config, const CMapXml& policy,
                                       const IConfigProtection& protection, Overwrite_t overwrite) {
    YW_LOG_INFO << "overwrite flag [" << OverwriteToString(overwrite) << "]";
    const utf_string before = WriteText(config);

    std::map<utf_string, const tree_t*, zv::string::lessiPred> sections;
    if (const tree_t* policyRoot = ChildOf(&policy.GetTree(), "configuration")) {
        for (const auto& child : *policyRoot) {
            if (ywCore::xml::IsElementName(child.first)) sections[child.first] = &child.second;
        }
    }
    if (sections.empty()) YW_LOG_INFO << "failed to get nodes from the policy XML]";

    for (const auto& entry : sections) {
        const utf_string& section = entry.first;
        const auto u = protection.GetSectionProtection(section);
        YW_LOG_INFO << "policy section [" << section << "], policy protection [" << u << "]";
        if (u == IConfigProtection::Protect) {
            YW_LOG_INFO << "policy section [" << section
                        << "] was found but config section is protected from modifications by "
                           "policy protection";
            continue;
        }
        if (u == IConfigProtection::Delete) {
            YW_LOG_INFO << "policy section [" << section
                        << "] requires whole config section to be deleted by policy protection";
            RemoveSection(config, section);
            YW_LOG_INFO << "config section [" << section << "] was removed";
            continue;
        }

        // The first element of each name and owner: the one a setting of
        // that name and owner sets.
        std::map<Entry_t, Held_t, EntryLess_t> snapshot;
        if (const tree_t* old = ChildOf(ChildOf(&config.GetTree(), "configuration"), section)) {
            for (const auto& child : *old) {
                if (!ywCore::xml::IsElementName(child.first)) continue;
                snapshot.emplace(
                    Entry_t{child.first, OwnerOf(protection, section, child.first, child.second)},
                    Held_t{child.second.data(), RecordedOwner(child.second)});
            }
        }
        std::map<Entry_t, PolicySetting_t, EntryLess_t> settings;
        bool removal = false;
        for (const auto& child : *entry.second) {
            if (!ywCore::xml::IsElementName(child.first)) continue;
            if (zv::string::iequal(child.first, "_remove_")) {
                removal = true;
                continue;
            }
            PolicySetting_t setting;
            setting.value = child.second.data();
            if (const tree_t* attributes = ChildOf(&child.second, ywCore::kXmlAttributeKey)) {
                for (const auto& attribute : *attributes) {
                    setting.attributes[attribute.first] = attribute.second.data();
                }
            }
            const auto recorded = setting.attributes.find(kSettingOwnerAttribute);
            utf_string owner = protection.GetNodeOwner(section, child.first);
            if (owner.empty() && recorded != setting.attributes.end()) owner = recorded->second;
            settings[Entry_t{child.first, owner}] = std::move(setting);
        }
        if (settings.empty() && !removal) {
            YW_LOG_INFO << "failed to get child nodes [" << section << "] from policy XML]";
            continue;
        }

        bool replaced = false;
        if (removal || u == IConfigProtection::Replace) {
            YW_LOG_INFO << "policy section [" << section << "] indicates whole section replacement";
            RemoveSection(config, section);
            replaced = true;
            YW_LOG_INFO << "config section [" << section << "] was removed";
        }

        for (const auto& item : settings) {
            const utf_string& key = item.first.name;
            utf_string value = item.second.value;
            const param_map_t& attributes = item.second.attributes;
            const auto ownerIt = attributes.find(kSettingOwnerAttribute);
            const utf_string recordedOwner =
                ownerIt != attributes.end() ? ownerIt->second : utf_string();

            const auto policyIt = attributes.find("policy");
            const Overwrite_t w =
                policyIt != attributes.end() ? StringToOverwrite(policyIt->second) : overwrite;
            std::int32_t v = protection.GetNodeProtection(section, key);
            const auto protectionIt = attributes.find("protection");
            if (protectionIt != attributes.end() && !ParseProtection(protectionIt->second, v)) {
                YW_LOG_ERROR << "invalid protection [" << protectionIt->second << "], section ["
                             << section << "], node [" << key << "], setting skipped";
                continue;
            }
            const bool secure =
                v == IConfigProtection::MergeSecure || v == IConfigProtection::ReplaceSecure;
            const bool censor = secure || ywCore::IsSecretProperty(key, "");
            auto shown = [censor](const utf_string& text) {
                return censor ? utf_string("*censored*") : text;
            };

            if (v == IConfigProtection::Protect) {
                YW_LOG_INFO << "protecting section [" << section << "], node [" << key
                            << "], ignoring value [" << shown(value) << "], protection [" << v
                            << "]";
                continue;
            }
            if (v == IConfigProtection::Delete) {
                YW_LOG_INFO << "removing section [" << section << "], node [" << key << "], value ["
                            << shown(value) << "], protection [" << v << "]";
                if (tree_t* configSection = ChildOf(RootOf(config), section)) {
                    configSection->erase(key);
                }
                continue;
            }
            const auto existing = snapshot.find(item.first);
            if (w != Overwrite && existing != snapshot.end()) {
                YW_LOG_INFO << "already exists section [" << section << "], node [" << key
                            << "], value [" << shown(existing->second.value) << "], nodeOverwrite ["
                            << OverwriteToString(w) << "]";
                if (replaced) {
                    // The section was emptied above; a setting that must not
                    // be overwritten keeps its old value instead of vanishing.
                    YW_LOG_INFO << "keeping section [" << section << "], node [" << key
                                << "], value [" << shown(existing->second.value) << "]";
                    SetEntry(config, protection, section, item.first,
                             existing->second.recordedOwner, existing->second.value);
                } else {
                    YW_LOG_INFO << "ignoring section [" << section << "], node [" << key
                                << "], value [" << shown(value) << "], protection [" << v << "]";
                }
                continue;
            }
            if (secure) value = ywCore::securestring(value.c_str()).ToBase64();
            YW_LOG_INFO << "setting section [" << section << "], node [" << key << "], value ["
                        << shown(value) << "], protection [" << v << "]";
            SetEntry(config, protection, section, item.first, recordedOwner, value);
        }
    }

    const bool modified = WriteText(config) != before;
    if (modified) {
        YW_LOG_INFO << "config XML was modified by the policy XML";
    } else {
        YW_LOG_INFO << "config XML was NOT modified by the policy XML";
    }
    return modified;
}

}  // namespace ywAsyncRpcCommon
