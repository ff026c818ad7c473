#pragma once
// What the agent library's tests share: configuration documents from text,
// the agent state made afresh, and the configuration file the service
// object reads (the test program's path + ".cfg").
#include <boost/filesystem.hpp>
#include <string>

#include "Agent.Service.Lib/state/TaskExecuter.h"
#include "AsyncRpcCommon/xml/MapXml.h"
#include "core/host/directories.h"
#include "core/settings/XmlParameters.h"
#include "temp_folder.h"

namespace agenttest {

// A configuration document with the given sections under the root.
inline ywAsyncRpcCommon::CMapXml Document(const std::string& sections) {
    ywAsyncRpcCommon::CMapXml document("configuration");
    document.GetTree() = ywCore::xml::Parse("<configuration>" + sections + "</configuration>");
    return document;
}

// An "executer" section; FIPS is off, since these machines have no module.
inline std::string Executer(const std::string& keys) {
    return "<executer><FipsMode>false</FipsMode>" + keys + "</executer>";
}

// Writes the agent's configuration file next to the test program, replacing
// it as a whole so that parallel test processes never read half a file.
inline void WriteAgentConfig(const std::string& sections) {
    const std::string path = zv::directories::GetProgramPath() + ".cfg";
    const std::string temporary = path + "." + std::to_string(::getpid());
    zvtest::WriteFile(temporary, "<?xml version=\"1.0\"?>\n<configuration><version>2.0</version>" +
                                     sections + "</configuration>\n");
    boost::filesystem::rename(temporary, path);
}

}  // namespace agenttest
