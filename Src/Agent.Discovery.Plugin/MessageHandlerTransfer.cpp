#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>
#include <system_error>

#include "Agent.Discovery.Plugin/MessageHandler.h"
#include "core/errors/ErrorText.h"
#include "core/host/PathNames.h"
#include "core/logging/logsite.h"

namespace {

namespace fs = boost::filesystem;

// Moves the file into the folder, or copies it when it cannot be moved;
// false (with the warning) when neither works or its name is no single
// path component.
bool StoreFile(const utf_string& source, const utf_string& staging) {
    const utf_string name = fs::path(source).filename().string();
    const utf_string destination = (fs::path(staging) / name).string();
    boost::system::error_code ec;
    if (!ywCore::IsSinglePathComponent(name, false) || ywCore::HasControlCharacter(name)) {
        ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    } else {
        fs::rename(source, destination, ec);
        if (!ec) {
            YW_LOG_VERBOSE << "moved file [" << source << "] to [" << destination << "]";
            return true;
        }
        ec.clear();
        fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
        if (!ec) {
            YW_LOG_VERBOSE << "copied file [" << source << "] to [" << destination << "]";
            return true;
        }
    }
    YW_LOG_WARN << "failed to copy file [" << source << "] to [" << destination << "], error ["
                << ec.value() << "] : " << ec.message();
    return false;
}

}  // namespace

bool MessageHandler::ProcessFilesInMessage(zv::agent::MessagePtr message) const {
    const auto& files = message->GetFiles();
    if (files.empty()) return true;
    const utf_string staging = StagingDirectory();
    boost::system::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) {
        YW_LOG_ERROR << "Failed to create files directory [" << staging << "], error ["
                     << zv::FormatErrorCodeMessage(ec) << "]";
        return false;
    }
    bool stored = true;
    for (const auto& file : files) stored = StoreFile(file.GetFileName(), staging) && stored;
    return stored;
}

bool MessageHandler::HandleTransmitPlugin(zv::agent::MessagePtr message) {
    if (message->IsResponse()) return false;
    const bool stored = ProcessFilesInMessage(message);
    zv::agent::MessagePtr response = m_plugin.CreateResponse(message);
    response->SetResponseStatus(stored ? zv::agent::ValidResponse
                                       : zv::agent::ErrorProcessingRequest);
    SendMessage(response);
    return true;
}

bool MessageHandler::HandleInstallRequest(zv::agent::MessagePtr message, pm_method_t method) {
    // A response asks for nothing: its attachments are not stored.
    if (message->IsResponse()) return false;
    if (ProcessFilesInMessage(message)) {
        HandlePluginManagerMessage(message, method, false, true);
    } else {
        // The manager would look for packages that are not there: the
        // request fails here, answered once.
        zv::agent::MessagePtr response = m_plugin.CreateResponse(message);
        response->SetResponseStatus(zv::agent::ErrorProcessingRequest);
        response->SetMessageData(BuildPluginManagerReply(
            message, false, message->GetMessageId(),
            "Failed to store the attached files in the staging directory [" + StagingDirectory() +
                "].",
            "generalFailure"));
        SendMessage(response);
    }
    return true;
}
