#pragma once
// The configuration object of a process: its file conventions (program path
// + ".cfg", policy template = configuration file + ".template"), loading and
// creating the file, and the policy engine that merges a policy document
// into the configuration section by section under the protections that the
// caller and the policy's own attributes give.
#include <cstdint>

#include "AsyncRpcCommon/xml/MapXml.h"
#include "core/base/types.h"

namespace ywAsyncRpcCommon {

class IConfigProtection {
public:
    enum ConfigSectionProtection_t : std::int32_t {
        Merge = 0,
        Replace = 1,
        Delete = 2,
        Protect = 3,
        MergeSecure = 4,
        ReplaceSecure = 5,
        DoNotOverwrite = 6,
    };

    virtual ~IConfigProtection() = default;
    virtual ConfigSectionProtection_t GetSectionProtection(const utf_string& section) const;
    virtual ConfigSectionProtection_t GetNodeProtection(const utf_string& section,
                                                        const utf_string& node) const;
    // The owner every element of this name belongs to, whatever the file or
    // a policy records on it; empty (the default) when the recorded owner
    // decides.
    virtual utf_string GetNodeOwner(const utf_string& section, const utf_string& node) const;
};

// The attribute of a policy setting that names the one the setting belongs
// to (a plug-in's id): the merge records it on the configuration's element
// beside the value it sets. A section may hold several elements of one name,
// one per owner (and one without): a setting changes only the element of its
// own owner, and the element without an owner, which a reader that knows
// nothing of owners takes as the first of the name, stays first.
constexpr const utf_char* kSettingOwnerAttribute = "owner";

// Whether a policy changed the configuration, and what failed (empty when
// nothing did).
struct PolicyReturn_t {
    bool applied = false;
    utf_string error;
};

class IProcessConfig {
public:
    enum Overwrite_t : std::int32_t {
        Overwrite = 0,
        DoNotOverwriteDefault = 1,
        DoNotOverwrite = 2,
    };

    virtual ~IProcessConfig() = default;
    virtual utf_string GetConfigName() const = 0;
    virtual bool ProcessConfig() = 0;
    virtual void ProcessConfigXml(CMapXml& config) = 0;
    virtual PolicyReturn_t ApplyPolicy(const utf_string& configFile, const CMapXml& policy,
                                       bool processConfig, const IConfigProtection& protection,
                                       Overwrite_t overwrite) = 0;
    virtual PolicyReturn_t ApplyPolicy(const utf_string& configFile, const utf_string& policyFile,
                                       bool processConfig, const IConfigProtection& protection,
                                       Overwrite_t overwrite) = 0;
    virtual bool ApplyPolicyXml(CMapXml& config, const CMapXml& policy,
                                const IConfigProtection& protection, Overwrite_t overwrite) = 0;
};

class ProcessConfigBase : public IProcessConfig {
public:
    using ConfigSectionProtection_t = IConfigProtection::ConfigSectionProtection_t;

    static utf_string GetConfigExtension() { return ".cfg"; }
    // name (the program's full path when empty) + ".cfg".
    static utf_string GetConfigFileName(const utf_string& name);
    static utf_string GetDefaultTemplatePolicyName(const utf_string& configName);
    // Writes (or replaces) the file with only the root and its version.
    static bool CreateEmptyConfigFile(const utf_string& path);
    // False for a missing file (document untouched) or one that does not
    // load; a path whose status cannot be read throws the file-system error.
    static bool LoadConfigFile(const utf_string& path, CMapXml& document);
    static utf_string PolicyReturnToString(const PolicyReturn_t& result);
    static utf_string OverwriteToString(Overwrite_t value);
    static utf_string ProtectionToString(ConfigSectionProtection_t value);
    // The row whose text matches without regard to case, else the decimal
    // number the text holds (after a warning), else 0.
    static Overwrite_t StringToOverwrite(const utf_string& text);
    static ConfigSectionProtection_t StringToProtection(const utf_string& text);

    utf_string GetConfigName() const override;
    bool ProcessConfig() override;
    PolicyReturn_t ApplyPolicy(const utf_string& configFile, const CMapXml& policy,
                               bool processConfig, const IConfigProtection& protection,
                               Overwrite_t overwrite) override;
    PolicyReturn_t ApplyPolicy(const utf_string& configFile, const utf_string& policyFile,
                               bool processConfig, const IConfigProtection& protection,
                               Overwrite_t overwrite) override;
    // Merges the policy into the document; true when its text changed.
    // Settings whose protection text names no protection are skipped, and
    // values of secret settings never reach the log. A setting sets the
    // first element of its name whose owner is the setting's (the policy's
    // owner attribute, none without one, or the owner the protection binds
    // the name to), and records the policy's owner beside the value. A
    // missing element is made: one without an owner before the other
    // elements of its name, one with an owner after them.
    bool ApplyPolicyXml(CMapXml& config, const CMapXml& policy, const IConfigProtection& protection,
                        Overwrite_t overwrite) override;
};

}  // namespace ywAsyncRpcCommon
