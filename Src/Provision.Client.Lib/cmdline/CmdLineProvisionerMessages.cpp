// The command-line provisioner's options: the target given on the command
// line, paths relative to the program or the INI file, the configuration and
// password files, the provisioning messages built from the arguments, and the
// texts that tell the user why a connection or a provisioning failed.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/lexical_cast/try_lexical_convert.hpp>
#include <ext/stdio_filebuf.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <vector>

#include "AsyncRpcCommon/config/ConfigSecrets.h"
#include "Provision.Client.Lib/base/Limits.h"
#include "Provision.Client.Lib/cmdline/CmdLineProvisioner.h"
#include "Provision.Client.Lib/install/InstallWork.h"
#include "Provision.Client.Lib/provisioning/ProvisionTaskExecuter.h"
#include "core/errors/exceptions.h"
#include "core/host/ReplaceFile.h"
#include "core/host/directories.h"
#include "core/logging/logsite.h"
#include "core/settings/fileutils.h"

namespace ProvisionClientLib {

namespace {

using ywAsyncRpcCommon::param_map_t;

// Writes a line that reads as if `caller` had logged it.
void LogAs(std::uint64_t level, const utf_char* caller, const utf_string& text) {
    if (!ywCore::logger::instance()->is_level_enabled(level)) return;
    ywCore::log_ostream(level, false).self() << (caller ? caller : "") << " - " << text;
}

// Pieces between commas, in order and untrimmed; the piece after the last
// comma counts even when empty, and an empty text is one empty piece.
std::vector<utf_string> SplitAtCommas(const utf_string& text) {
    std::vector<utf_string> pieces;
    boost::algorithm::split(pieces, text, boost::algorithm::is_any_of(","));
    return pieces;
}

utf_string Hex(DWORD code) {
    std::ostringstream text;
    text << std::hex << code;
    return text.str();
}

constexpr DWORD kBadPort = 22;

// Decimal digits only, from 1 to 65535.
bool IsPortNumber(const utf_string& text) {
    if (text.empty()) return false;
    unsigned long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return false;
    }
    return value >= 1;
}

}  // namespace

void CmdLineProvisioner::CheckCommandLinePort(const utf_string& port) {
    // A port that is no port would reach the connection as a refused one.
    if (!port.empty() && !IsPortNumber(port)) {
        throw w32_exception("port [" + port + "] is not a number from 1 to 65535", kBadPort);
    }
}

void CmdLineProvisioner::GetCommandLineTarget(ywCore::CommandLineArgs& args,
                                              ConnectionInfo_t& target) {
    utf_string host = args.GetStringOrDefault("target", target.host);
    const utf_string ipAddress = args.GetStringOrDefault("ipaddress", target.IPAddress);
    const utf_string priority = args.GetStringOrDefault("priority", target.priority);
    utf_string protocol = args.GetStringOrDefault("protocol", target.protocol);
    const utf_string deviceId = args.GetStringOrDefault("targetDeviceID", target.deviceID);
    const utf_string port = args.GetStringOrDefault("port", target.port);
    CheckCommandLinePort(port);
    if (host.empty()) host = "localhost";
    // A protocol given empty is kept empty on purpose; only an absent one
    // takes the secure default.
    if (protocol.empty() && !args.Has("protocol")) protocol = "https";
    const bool emptyProtocol = protocol.empty();
    target = ConnectionInfo_t(host, ipAddress, port, protocol, priority, deviceId);
    // The constructor fills an empty protocol in; one given empty stays so.
    if (emptyProtocol) target.protocol.clear();
}

utf_string CmdLineProvisioner::ResolveConfigPath(const utf_string& path,
                                                 const utf_string& relativeTo,
                                                 const utf_string& iniFile) {
    namespace fs = boost::filesystem;
    if (path.empty() || fs::path(path).has_parent_path() || relativeTo.empty()) return path;
    if (boost::algorithm::iequals(relativeTo, "exe")) {
        return (fs::path(zv::directories::GetProgramDirectory()) / path).string();
    }
    if (boost::algorithm::iequals(relativeTo, "ini") ||
        boost::algorithm::iequals(relativeTo, "cfg")) {
        const fs::path ini(iniFile);
        if (!ini.has_parent_path()) return path;
        return (ini.parent_path() / path).string();
    }
    return path;
}

utf_string CmdLineProvisioner::GetRelativeConfigPath(const utf_string& path,
                                                     ywCore::CommandLineArgs& args) {
    return ResolveConfigPath(path, args.GetString("relative_path"), GetIniFileName(args));
}

bool CmdLineProvisioner::GetConfigFileArgument(ywCore::CommandLineArgs& args,
                                               const utf_string& configFileName,
                                               const utf_char* caller) {
    const utf_string cfg = args.GetString("cfg_file");
    if (cfg.empty()) return false;
    CopyConfigFile(GetRelativeConfigPath(cfg, args), configFileName, caller);
    return true;
}

void CmdLineProvisioner::CopyConfigFile(const utf_string& source, const utf_string& configFileName,
                                        const utf_char* caller) {
    // The configuration must survive a crash during the copy: the copy is
    // made beside it and renamed over it only once complete.
    utf_string error;
    utf_string temporary;
    DWORD rc = 0;
    try {
        rc = ywCore::ReplaceFileWith(
            configFileName, ywAsyncRpcCommon::kConfigFileMode,
            [&](const utf_string& path) -> DWORD {
                temporary = path;
                ywCore::Copy_File(source.c_str(), path.c_str(), false, caller);
                // The copy takes its source's mode; the configuration is
                // its owner's only, whatever the source allowed.
                return ::chmod(path.c_str(), ywAsyncRpcCommon::kConfigFileMode) == 0
                           ? 0
                           : static_cast<DWORD>(errno);
            },
            error);
    } catch (const w32_exception& e) {
        // The text names the configuration file, not the temporary copy that
        // is already gone.
        utf_string text = e.what();
        const std::size_t at = temporary.empty() ? utf_string::npos : text.find(temporary);
        if (at != utf_string::npos) text.replace(at, temporary.size(), configFileName);
        throw w32_exception(text, e.GetErrorCode());
    }
    if (rc != 0) {
        const utf_string text = "failed to copy from file [" + source + "] to file [" +
                                configFileName + "], error [0x" + Hex(rc) + "] : " + error;
        LogAs(ywCore::logger::error, caller, text);
        throw w32_exception(text, rc);
    }
    LogAs(ywCore::logger::info, caller,
          "Agent config file: source file [" + source + "], target file [" + configFileName + "]");
}

bool CmdLineProvisioner::ReadPasswordFile(ywCore::CommandLineArgs& args, utf_string& password) {
    const utf_string file = args.GetString("pwd_file");
    if (file.empty()) return false;
    // A FIFO nobody writes to would block a plain open for ever; opened
    // without waiting it reads as empty, while one that has a writer (a
    // shell's process substitution) reads as usual once waiting is back on.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    __gnu_cxx::stdio_filebuf<char> buffer(fd, std::ios::in);  // closes fd
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
    std::istream in(&buffer);
    // A device or pipe without end, or a file far larger than any password,
    // gives no password once the bound is read instead of filling the memory.
    std::size_t read = 0;
    utf_string line;
    for (std::istreambuf_iterator<char> it(in), end;; ++it) {
        const bool atEnd = it == end;
        if (atEnd || *it == '\n') {
            boost::algorithm::trim(line);
            if (!line.empty()) {
                password = line;
                return true;
            }
            if (atEnd) return false;
            line.clear();
        } else {
            line += *it;
        }
        if (++read > kMaxPasswordFileBytes) return false;
    }
}

void CmdLineProvisioner::SetupProvisionMessages(ywCore::CommandLineArgs& args,
                                                param_map_t& messages) {
    YW_LOG_INFO << "called";
    ConnectionInfo_t target;
    GetCommandLineTarget(args, target);
    if (!target.deviceID.empty()) {
        const char* keys[] = {"target_host",     "target_port",     "target_IP",
                              "target_protocol", "target_priority", "target_deviceID",
                              "target_status",   "target_ServerID"};
        std::size_t n = 0;
        for (const utf_string& host : SplitAtCommas(target.host)) {
            for (const utf_string& address : SplitAtCommas(target.IPAddress)) {
                const utf_string values[] = {host,
                                             target.port,
                                             address,
                                             target.protocol,
                                             target.priority,
                                             target.deviceID,
                                             target.status,
                                             target.ServerID};
                const utf_string suffix = n == 0 ? utf_string() : std::to_string(n);
                for (std::size_t k = 0; k < 8; ++k) messages[keys[k] + suffix] = values[k];
                ++n;
            }
        }
    }
    messages["is_active"] = args.GetBool("is_active", true) ? "true" : "false";
    // A port that is no number takes the default, as a missing one does.
    std::int64_t port = 17790;
    const utf_string portText = args.GetString("server_http_port");
    if (!portText.empty() && !boost::conversion::try_lexical_convert(portText, port)) port = 17790;
    messages["server_http_port"] = std::to_string(port);
    messages["provision_id"] = args.GetString("provision_id");
    const utf_string secret = args.GetString("sharedSecret");
    messages["shared_secret_encrypted"] =
        secret.empty() ? utf_string() : ywCore::securestring(secret.c_str()).ToBase64();
}

void CmdLineProvisioner::ConfigProvisionMessages(ywCore::CommandLineArgs& args,
                                                 param_map_t& messages) {
    // The messages carry secrets only enciphered under the key that the
    // configuration they go into names.
    RequireSecureStringKeyFor(args, __PRETTY_FUNCTION__);
    ProvisionTaskExecuter* executer = ProvisionTaskExecuter::instance();
    const utf_string name = GetConfigName();
    if (!name.empty()) {
        executer->SetConfigName(name);
        YW_LOG_INFO << "Agent config filename is set to [" << name << "]";
    } else {
        YW_LOG_INFO << "Agent config filename is [" << executer->GetConfigName() << "]";
    }
    SetupProvisionMessages(args, messages);
}

void CmdLineProvisioner::SetupProxyMessages(param_map_t& messages) const {
    messages["proxy_access_type"] = std::to_string(m_proxy.GetMode());
    messages["proxy_uri"] = m_proxy.GetUri();
    if (const auto& credential = m_proxy.GetCredential()) {
        messages["proxy_username"] = credential->GetUser();
        messages["proxy_password_encrypted"] = credential->GetEncryptedPassword();
    }
}

utf_string CmdLineProvisioner::GetCertPasswordFromDialog() const {
    if (!m_certPasswordDialog) return utf_string();
    return m_certPasswordDialog->GetCertPassword(ICertPasswordInfo::OnOkFunc_t());
}

utf_string CmdLineProvisioner::FormatConnectionError(const ConnectionInfo_t& target, DWORD code) {
    if (code == 0) return utf_string();
    utf_string text;
    if (!target.protocol.empty()) text = "Protocol [" + target.protocol + "] - ";
    return text + "Connection failed with error [0x" + Hex(code) +
           "] : " + ywCore::GetErrorMessage(code);
}

utf_string CmdLineProvisioner::FormatProvisionFailure(const ConnectionInfo_t& target, DWORD code) {
    ProvisionTaskExecuter* executer = ProvisionTaskExecuter::instance();
    const HRESULT callError = executer->GetProvisionCode();
    if (callError != 0) {
        // What made the connection fail follows the connection error.
        utf_string cause = executer->GetTrustRefusal();
        if (cause.empty()) cause = executer->GetConnectionFailure();
        const utf_string text = FormatConnectionError(target, static_cast<DWORD>(callError));
        return cause.empty() ? text : text + "; " + cause;
    }
    utf_string text =
        "Agent connected to Agent Management Service but provisioning has failed, error code "
        "[0x" +
        Hex(code) + "] - " + ywCore::GetErrorMessage(code);
    param_map_t results;
    if (executer->GetProvisionResults(results) != 0) {
        const auto message = results.find("message");
        if (message != results.end() && !message->second.empty()) text += " : " + message->second;
    }
    return text;
}

void CmdLineProvisioner::ThrowProvisionError(const utf_char* where, const utf_string& message,
                                             DWORD code) {
    LogAs(ywCore::logger::error, where, message);
    throw w32_exception(message, code);
}

CmdLineProvisioner::pre_provision_cb_t CmdLineProvisioner::StopAgentServiceCallback(
    bool restart) const {
    const bool echo = m_consoleEcho;
    return [restart, echo]() {
        if (!restart) return;
        if (InstallWork::StopAgentService(nullptr) != 0 && echo) {
            std::cout << "Agent Provisioning: Failed to stop Agent Service" << std::endl;
        }
    };
}

}  // namespace ProvisionClientLib
