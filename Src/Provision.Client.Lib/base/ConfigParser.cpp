#include "Provision.Client.Lib/base/ConfigParser.h"

namespace ProvisionClientLib {

ConfigParser::ConfigParser(const utf_string& configFileName) : m_configFileName(configFileName) {}

utf_string ConfigParser::GetConfigName() const {
    return m_configFileName;
}

bool ConfigParser::LoadConfig() {
    ywAsyncRpcCommon::CMapXml document;
    if (!LoadConfigFile(GetConfigName(), document)) return false;
    ProcessConfigXml(document);
    return true;
}

void ConfigParser::ProcessConfigXml(ywAsyncRpcCommon::CMapXml& document) {
    m_document = document;
}

}  // namespace ProvisionClientLib
