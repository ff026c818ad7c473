#pragma once
// A configuration object bound to one file: the policy engine of the base
// merges into that file and saves it (one tab per level, "utf-8"), and
// LoadConfig reads it into a document that its callers read back.
#include "AsyncRpcCommon/config/ProcessConfig.h"
#include "AsyncRpcCommon/xml/MapXml.h"
#include "core/base/types.h"

namespace ProvisionClientLib {

class ConfigParser : public ywAsyncRpcCommon::ProcessConfigBase {
public:
    explicit ConfigParser(const utf_string& configFileName);

    utf_string GetConfigName() const override;
    // Loads the file into a fresh document and, when that worked, hands it
    // to ProcessConfigXml; false for a missing file or one that does not
    // load.
    bool LoadConfig();
    // Keeps a copy of the document.
    void ProcessConfigXml(ywAsyncRpcCommon::CMapXml& document) override;

    const ywAsyncRpcCommon::CMapXml& Document() const { return m_document; }

private:
    utf_string m_configFileName;
    ywAsyncRpcCommon::CMapXml m_document;
};

}  // namespace ProvisionClientLib
