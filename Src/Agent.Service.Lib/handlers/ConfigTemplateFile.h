#pragma once
// The configuration template a handler applies as a policy, as a file of its
// own in the agent's temporary folder. Templates may carry secrets in clear
// text (plug-in configuration data), so the file is made in the form for
// secret files: created new, never through a link, owner-only (0600). It is
// removed when the object goes, on every path.
#include "AsyncRpcCommon/xml/MapXml.h"
#include "core/base/types.h"
#include "core/host/PendingFile.h"

class ConfigTemplateFile {
public:
    // Picks the file's name; nothing is created yet.
    ConfigTemplateFile();

    // The path errors name: the file's path once written, the chosen name
    // before.
    utf_string GetFileName() const;

    // Writes the document as XML (one tab per level, encoding "utf-8").
    // Throws w32_exception: 22 (from the XML writer) for a key or value the
    // XML cannot carry, before any file is made; the system error of the
    // step that failed otherwise.
    void Write(const ywAsyncRpcCommon::CMapXml& document);

private:
    utf_string m_name;
    ywCore::PendingFile m_file;
};
