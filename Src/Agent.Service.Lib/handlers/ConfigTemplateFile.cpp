#include "Agent.Service.Lib/handlers/ConfigTemplateFile.h"

#include <sstream>

#include "AsyncRpcCommon/data/FileData.h"
#include "core/errors/exceptions.h"

ConfigTemplateFile::ConfigTemplateFile() : m_name(ywAsyncRpcCommon::MakeTempFilePath("", 0)) {}

utf_string ConfigTemplateFile::GetFileName() const {
    const utf_string written = m_file.TemporaryPath();
    return written.empty() ? m_name : written;
}

void ConfigTemplateFile::Write(const ywAsyncRpcCommon::CMapXml& document) {
    // The text first: a document the writer refuses leaves no file behind.
    std::ostringstream text;
    document.Write(text);
    const std::string bytes = text.str();
    // The file is never committed: it lives under its exclusive temporary
    // name, which the policy reads, and goes with the object.
    utf_string error;
    DWORD rc = m_file.Create(m_name, 0600, error);
    if (rc == 0) rc = m_file.Write(bytes.data(), bytes.size(), error);
    if (rc != 0) throw w32_exception(error, rc);
}
