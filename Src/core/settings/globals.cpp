#include "core/settings/globals.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <boost/algorithm/string/trim.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <locale>
#include <sstream>

#include "core/errors/ExceptionGuard.h"
#include "core/errors/Finalizer.h"
#include "core/host/directories.h"
#include "core/logging/logsite.h"
#include "core/settings/BuildDistro.h"
#include "core/settings/fileutils.h"
#include "core/settings/paths.h"
#include "core/text/version.h"

namespace ywCore {

// ---------------------------------------------------------------------------
// Host facts

namespace {

std::mutex& HostFactsLock() {
    static std::mutex lock;
    return lock;
}

HostFacts& CurrentHostFacts() {
    static HostFacts facts = SystemHostFacts();
    return facts;
}

// A fixed-size uname field as text (the system terminates it, but a field
// that fills its array is taken whole).
template <std::size_t N>
utf_string FieldText(const char (&field)[N]) {
    return utf_string(field, ::strnlen(field, N));
}

}  // namespace

HostFacts SystemHostFacts() {
    HostFacts facts;
    facts.readFile = [](const utf_string& path, utf_string& text) {
        return ReadFileAsString(path, text);
    };
    facts.hostId = [] { return ::gethostid(); };
    facts.uname = [](struct utsname& fields) { return ::uname(&fields) == 0 ? 0 : errno; };
    facts.computerName = [] { return GetComputerName(true); };
    facts.getAddrInfo = [](const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
        return ::getaddrinfo(node, service, hints, result);
    };
    facts.freeAddrInfo = &::freeaddrinfo;
    facts.processorsOnline = [] { return ::sysconf(_SC_NPROCESSORS_ONLN); };
    facts.userName = [] { return GetUserName(); };
    return facts;
}

HostFacts GetHostFacts() {
    std::lock_guard<std::mutex> lock(HostFactsLock());
    return CurrentHostFacts();
}

HostFacts SetHostFacts(HostFacts facts) {
    std::lock_guard<std::mutex> lock(HostFactsLock());
    std::swap(CurrentHostFacts(), facts);
    return facts;
}

namespace detail {

utf_string OsVersionFromRelease(const utf_string& release) {
    // Digits and separators from the start, up to and including the fourth
    // separator: "4.18.0-513.el8" gives "4.18.0".
    utf_string prefix;
    int separators = 0;
    for (const char c : release) {
        if (std::isdigit(static_cast<unsigned char>(c))) {
            prefix += c;
        } else if (c == '.' || c == ',') {
            prefix += c;
            if (++separators == 4) break;
        } else {
            break;
        }
    }
    const version parsed(prefix);
    return std::to_string(parsed.GetMajor()) + "." + std::to_string(parsed.GetMinor()) + ".0." +
           std::to_string(parsed.GetBuild());
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Table

globals::globals() {
    // The result is not looked at: a failed gathering is repeated by the next
    // Initialize.
    InitializeImpl();
}

void globals::Initialize() {
    globals* self = instance();
    if (self->m_initialized.load() == 0) {
        std::lock_guard<std::recursive_mutex> lock(mutex());
        self->InitializeImpl();
    }
}

bool globals::FindProperty(const utf_string& name, utf_string& value) const {
    std::lock_guard<std::mutex> lock(m_tableLock);
    const auto it = m_properties.find(name);
    if (it == m_properties.end()) return false;
    value = it->second;
    return true;
}

bool globals::GetProperty(const utf_string& name, utf_string& value) const {
    return FindProperty(name, value);
}

std::pair<bool, utf_string> globals::GetPropertyValue(const utf_string& name) const {
    utf_string value;
    const bool found = GetProperty(name, value);
    return {found, value};
}

void globals::SetProperty(const utf_string& name, const utf_string& value) {
    std::lock_guard<std::mutex> lock(m_tableLock);
    m_properties[name] = value;
}

// ---------------------------------------------------------------------------
// Gathering

bool globals::InitializeImpl() {
    m_facts = GetHostFacts();
    se_exception_initializer guard;
    try {
        getcomputername();
        getcomputertextualsid();
        getHardwareInfo();
        getUserInfo();
        getcomputerosversion();
        getLogAppDataInfo();
        m_initialized.exchange(1);
        YW_LOG_INFO << "completed";
    } catch (...) {
        guard.HandleCurrentException("Src/ywcore/globals", 117);
    }
    if (guard.size() != 0) {
        YW_LOG_ERROR << "failed. Message: " << guard.GetErrorText();
    }
    return m_initialized.load() == 1;
}

void globals::getcomputername() {
    const utf_string name = m_facts.computerName();
    SetProperty("COMPUTERNAME", name);
    YW_LOG_INFO << "called. Computer's Name: " << name;

    utf_string value;
    FindProperty("COMPUTERNAME", value);
    SetProperty("HOSTNAMECOMPUTERNAME", value);
    FindProperty("HOSTNAMECOMPUTERNAME", value);
    SetProperty("FQDNCOMPUTERNAME", value);

    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = 0;
    addrinfo* result = nullptr;
    const int rc = m_facts.getAddrInfo(name.c_str(), "http", &hints, &result);
    if (rc != 0) {
        YW_LOG_INFO << "error getaddrinfo: " << ::gai_strerror(rc);
        return;
    }
    const Finalizer_t<addrinfo, void> list(result, m_facts.freeAddrInfo);
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        const utf_string canonical = entry->ai_canonname != nullptr ? entry->ai_canonname : "";
        SetProperty("CANONICALNAME", canonical);
        if (!canonical.empty()) break;
    }
    utf_string canonical;
    if (!FindProperty("CANONICALNAME", canonical)) SetProperty("CANONICALNAME", canonical);
    if (!canonical.empty()) SetProperty("FQDNCOMPUTERNAME", canonical);
}

void globals::getcomputertextualsid() {
    // A file that holds only white space (an uninitialised machine-id is a
    // bare line end) names no machine: the next source is tried, so that an
    // empty identity is never published.
    auto readIdentity = [this](const char* path, utf_string& identity) {
        utf_string text;
        if (!m_facts.readFile(path, text)) return false;
        boost::algorithm::trim_if(text, [](char c) { return IsSpace(c); });
        identity = text;
        return !identity.empty();
    };
    utf_string identity;
    if (!readIdentity("/etc/machine-id", identity) &&
        !readIdentity("/var/lib/dbus/machine-id", identity)) {
        std::ostringstream text;
        text << "0x" << std::hex << static_cast<unsigned long>(m_facts.hostId());
        identity = text.str();
    }
    SetProperty("COMPUTERTEXTUALSID", identity);
    YW_LOG_INFO << "Computer's Textual Sid: " << identity;
}

void globals::getHardwareInfo() {
    try {
        LogInfo(utf_string("globals::getHardwareInfo() called."));
        SetProperty("OS_PROCESSOR_ARCHITECTURE", "x64");
        utf_string architecture;
        FindProperty("OS_PROCESSOR_ARCHITECTURE", architecture);
        YW_LOG_INFO << "Processor Architecture: " << architecture;

        std::int32_t count = static_cast<std::int32_t>(m_facts.processorsOnline());
        if (count < 0) count = 0;
        const utf_string text = std::to_string(count);
        SetProperty("NUMPROCESSORS", text);
        YW_LOG_INFO << "Number Processors: " << text;
    } catch (const ywException& e) {
        YW_LOG_INFO << "getHardwareInfo() failed." << e.what();
    }
}

void globals::getUserInfo() {
    try {
        LogInfo(utf_string("globals::getUserInfo() called."));
        utf_string user;
        try {
            user = m_facts.userName();
            YW_LOG_INFO << "Process Token User: " << user;
        } catch (const std::exception& e) {
            user = "Unknown";
            YW_LOG_INFO << "GetThreadUserNameEx failed: " << e.what();
        }
        SetProperty("PROCESSTOKENUSER", user);
    } catch (const std::exception& e) {
        YW_LOG_INFO << "failed: " << e.what();
    }
}

void globals::getcomputerosversion() {
    struct utsname fields {};
    const int error = m_facts.uname(fields);
    if (error != 0) {
        YW_LOG_ERROR << "uname() failed with error [" << error << "], (0x" << std::hex << error
                     << std::dec << ") - " << std::strerror(error);
        return;
    }
    const utf_string sysname = FieldText(fields.sysname);
    const utf_string release = FieldText(fields.release);
    const utf_string kernelVersion = FieldText(fields.version);
    const utf_string machine = FieldText(fields.machine);

    SetProperty("RUNTIME_OSTYPE", sysname);
    utf_string ostype = "linux";
    const std::locale loc;
    for (char& c : ostype) c = std::toupper(c, loc);
    SetProperty("OSTYPE", ostype);
    YW_LOG_INFO << "OS type [" << ostype << "], runtime OS type [" << sysname << "]";

    const utf_string versionText = detail::OsVersionFromRelease(release);
    SetProperty("RUNTIME_OSVERSION", versionText);
    SetProperty("OSVERSION", versionText);
    YW_LOG_INFO << "OS version [" << versionText << "]";

    SetProperty("RUNTIME_OSDISTRO", kernelVersion);
    SetProperty("OSDISTRO", kBuildDistro);
    YW_LOG_INFO << "OS distro [" << kBuildDistro << "], runtime OS distro [" << kernelVersion
                << "]";

    SetProperty("RUNTIME_CPU", machine);
    YW_LOG_INFO << "RUNTIME_CPU [" << machine << "]";

    SetProperty("AGENTCPU", "x64");
    YW_LOG_INFO << "AGENTCPU ["
                << "x64"
                << "]";
}

void globals::getLogAppDataInfo() {
    const utf_string value = zv::GetEnvironmentVariable("zv_app_log");
    if (value.empty()) return;
    YW_LOG_INFO << "log directory [" << value << "]";
    SetProperty("zv_app_log", value);
}

}  // namespace ywCore
