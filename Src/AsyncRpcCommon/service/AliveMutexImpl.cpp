#include "AsyncRpcCommon/service/AliveMutexImpl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/lexical_cast.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "AsyncRpcCommon/Limits.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "core/process/wait_pid.h"
#include "core/settings/SecretFilter.h"
#include "core/settings/XmlParameters.h"
#include "core/threading/ProcessSettings.h"
#include "core/threading/Stopwatch.h"

namespace ywAsyncRpcCommon {

namespace bip = boost::interprocess;

namespace {

const char* const kRoot = "Agent_Service_Alive";

utf_string Hex(DWORD value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%lx", static_cast<unsigned long>(value));
    return text;
}

// The block as a log line shows it: the text of every element whose name
// marks a secret (a certificate password among the parameters) is censored.
utf_string CensoredBlock(const utf_string& text) {
    utf_string shown;
    shown.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t open = text.find('<', pos);
        if (open == utf_string::npos) break;
        const std::size_t close = text.find('>', open);
        if (close == utf_string::npos) break;
        shown.append(text, pos, close + 1 - pos);
        pos = close + 1;
        const utf_string name = text.substr(open + 1, close - open - 1);
        if (name.empty() || name.find_first_of("/?! \t\r\n") != utf_string::npos ||
            !ywCore::IsSecretProperty(name, "")) {
            continue;
        }
        const std::size_t end = text.find("</" + name + ">", pos);
        if (end == utf_string::npos || text.find('<', pos) != end) continue;
        if (end != pos) shown += "*censored*";
        pos = end;
    }
    shown.append(text, pos, utf_string::npos);
    return shown;
}

}  // namespace

AliveMutexImpl::AliveMutexImpl() = default;

AliveMutexImpl::~AliveMutexImpl() {
    if (m_segment) {
        m_segment.reset();
        const bool removed = bip::shared_memory_object::remove(m_sharedName.c_str());
        YW_LOG_INFO << "memory remove [" << m_sharedName << "], result [" << (removed ? 1 : 0)
                    << "]";
    } else {
        YW_LOG_INFO << "memory [" << m_sharedName << "] is not owned";
    }
}

bool AliveMutexImpl::IsOwnerRunning(zv::pid_t pid, bool log) {
    const bool running = pid == ::getpid() || pid == ::getppid();
    if (log) YW_LOG_INFO << "ppid [" << pid << "], returns [" << (running ? 1 : 0) << "]";
    return running;
}

ywCore::event_handle_t AliveMutexImpl::GetHandle() const {
    return m_alive ? m_alive->GetHandle() : ywCore::event_handle_t();
}

utf_string AliveMutexImpl::GetName() const {
    return m_event ? m_event->GetName() : utf_string();
}

void AliveMutexImpl::NewEvent(const utf_string& mutexName) {
    m_event.reset(new ywCore::NamedEvent_t(true, mutexName));
    m_alive.reset(new ywCore::manualresetevent(false));
    m_sharedName = GetSharedName();
}

utf_string AliveMutexImpl::GetSharedName() const {
    utf_string name = "Zorvik." + GetName();
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

utf_string AliveMutexImpl::ReadString(bool* trusted) const {
    if (trusted) *trusted = false;
    try {
        bip::shared_memory_object segment(bip::open_only, m_sharedName.c_str(), bip::read_only);
        struct stat info {};
        if (::fstat(segment.get_mapping_handle().handle, &info) != 0) {
            YW_LOG_INFO << "memory [" << m_sharedName << "], fstat failed [" << errno << "]";
            return utf_string();
        }
        if (static_cast<std::uint64_t>(info.st_size) > kMaxAliveBlockBytes) {
            YW_LOG_INFO << "memory [" << m_sharedName << "], size [" << info.st_size
                        << "] exceeds the limit of [" << kMaxAliveBlockBytes << "] bytes";
            return utf_string();
        }
        if (trusted) *trusted = info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
        bip::mapped_region region(segment, bip::read_only);
        const auto* bytes = static_cast<const char*>(region.get_address());
        const std::size_t size = region.get_size();
        // The writer put one terminating zero byte after the text.
        utf_string text(bytes, size == 0 ? 0 : size - 1);
        YW_LOG_INFO << "memory [" << m_sharedName << "], returns [" << CensoredBlock(text) << "]";
        return text;
    } catch (const bip::interprocess_exception& e) {
        YW_LOG_INFO << "memory [" << m_sharedName << "], exception: " << e.what();
    }
    if (trusted) *trusted = false;
    return utf_string();
}

void AliveMutexImpl::WriteString(const utf_string& text) {
    m_ownerPid = 0;
    m_segment.reset();
    const bool removed = bip::shared_memory_object::remove(m_sharedName.c_str());
    YW_LOG_INFO << "memory remove [" << m_sharedName << "], result [" << (removed ? 1 : 0) << "]";

    bip::permissions permissions(static_cast<unsigned>(ywCore::GetDefaultAccessMode()));
    std::unique_ptr<bip::shared_memory_object> segment(new bip::shared_memory_object(
        bip::create_only, m_sharedName.c_str(), bip::read_write, permissions));
    // Remove what was made when a later step fails.
    struct RemoveOnFailure {
        const utf_string& name;
        bool armed = true;
        ~RemoveOnFailure() {
            if (armed) bip::shared_memory_object::remove(name.c_str());
        }
    } guard{m_sharedName};
    segment->truncate(static_cast<bip::offset_t>(text.size() + 1));
    {
        bip::mapped_region region(*segment, bip::read_write);
        std::memcpy(region.get_address(), text.c_str(), text.size() + 1);
    }
    guard.armed = false;
    m_segment = std::move(segment);
    YW_LOG_INFO << "shared memory [" << m_sharedName << "], saved [" << CensoredBlock(text)
                << "]";
}

utf_string AliveMutexImpl::CreateString(const param_map_t& params) const {
    ywCore::TXmlParameters document;
    const utf_string root = kRoot;
    document.Put(root, "");
    document.Put(root + ".version", "1.0");
    document.Put(root + ".ppid", std::to_string(::getpid()));
    document.Put(root + ".data", "");
    for (const auto& param : params) {
        if (!param.first.empty()) document.Put(root + ".data." + param.first, param.second);
    }
    const utf_string text = document.SaveToText();
    YW_LOG_INFO << "string [" << CensoredBlock(text) << "]";
    return text;
}

bool AliveMutexImpl::ProcessString(const utf_string& text) {
    if (text.empty()) return false;
    ywCore::TXmlParameters document;
    if (!document.LoadFromText(text) || document.GetRootName().empty()) {
        YW_LOG_WARN << "failed to load XML string [" << CensoredBlock(text) << "]";
        return false;
    }
    utf_string version;
    const bool hasVersion = document.GetValue(kRoot, "version", version);
    YW_LOG_VERBOSE << "version [" << version << "], rc [" << (hasVersion ? 1 : 0) << "]";
    utf_string ppid;
    const bool hasPpid = document.GetValue(kRoot, "ppid", ppid);
    YW_LOG_VERBOSE << "ppid [" << ppid << "], rc [" << (hasPpid ? 1 : 0) << "]";
    m_ownerPid = boost::lexical_cast<zv::pid_t>(ppid);
    ywCore::XmlSectionMap_t data;
    if (document.GetSection(utf_string(kRoot) + ".data", data)) {
        m_params = param_map_t(data.begin(), data.end());
    } else {
        m_params.clear();
    }
    return true;
}

void AliveMutexImpl::Save() {
    WriteString(CreateString(m_params));
}

bool AliveMutexImpl::ReadForOwner(bool forCreate) {
    bool trusted = false;
    const utf_string text = ReadString(&trusted);
    if (text.empty()) return false;
    if (!trusted) {
        YW_LOG_WARN << "memory [" << m_sharedName
                    << "] is not owned by this user alone, replacing it";
        return false;
    }
    // The parameters a stale block held are saved again by Update.
    const param_map_t held = m_params;
    try {
        if (!ProcessString(text)) return false;
    } catch (const boost::bad_lexical_cast&) {
        YW_LOG_WARN << "memory [" << m_sharedName << "] holds no process id, replacing it";
        m_params = held;
        return false;
    }
    if (forCreate) {
        // A crashed owner's pid may have come back as ours: that block is a
        // leftover, not a running agent.
        if (m_ownerPid == ::getpid()) return false;
        return ywCore::is_pid_running(m_ownerPid, false).first;
    }
    return IsOwnerRunning(m_ownerPid, true);
}

void AliveMutexImpl::Create(const utf_string& mutexName, const param_map_t& params) {
    NewEvent(mutexName);
    YW_LOG_INFO << "created mutex [" << mutexName << "], memory [" << m_sharedName << "]";
    if (ReadForOwner(true)) {
        const utf_string message =
            "error: process with ppid [" + std::to_string(m_ownerPid) + "] is running.";
        YW_LOG_ERROR << message;
        throw w32_exception(message, 17);
    }
    m_params = params;
    Save();
}

void AliveMutexImpl::Update() {
    if (ReadForOwner(false)) return;
    Save();
}

void AliveMutexImpl::Open(const utf_string& mutexName, bool throwFlag) {
    NewEvent(mutexName);
    YW_LOG_INFO << "opened mutex [" << mutexName << "], own flag [" << (m_event->IsOwned() ? 1 : 0)
                << "], throw flag [" << (throwFlag ? 1 : 0) << "], memory [" << m_sharedName << "]";
    bool trusted = false;
    const utf_string text = ReadString(&trusted);
    if (!trusted) {
        // A block someone else could have written or changed reads as absent.
        m_ownerPid = 0;
    } else if (ProcessString(text) && IsOwnerRunning(m_ownerPid, true)) {
        return;
    }
    if (!throwFlag) return;
    const utf_string message =
        "error: process with ppid [" + std::to_string(m_ownerPid) + "] is not running.";
    YW_LOG_ERROR << message;
    throw w32_exception(message, 17);
}

AliveMutexImpl::wait_rc_t AliveMutexImpl::WaitAny(DWORD count, ywCore::event_handle_t* handles,
                                                  DWORD timeout, DWORD poll) {
    YW_LOG_INFO << "timeout [" << timeout << "] ms, poll [" << poll << "] ms, handles count ["
                << count << "]";
    // A poll of 0 would spin; the shortest poll is one millisecond.
    const DWORD slice = std::max<DWORD>(poll, 1);
    ywCore::CountdownTimer_t countdown(timeout);
    wait_rc_t result(WAIT_TIMEOUT, 0);
    for (;;) {
        const DWORD rc = ywCore::WaitForMultipleEvents(count, handles, false, slice);
        if (rc == WAIT_FAILED) {
            result = wait_rc_t(WAIT_FAILED, static_cast<DWORD>(errno));
            break;
        }
        if (rc != WAIT_TIMEOUT) {
            result = wait_rc_t(rc, 0);
            break;
        }
        if (!IsOwnerRunning(m_ownerPid, false)) {
            YW_LOG_INFO << "owner [" << m_ownerPid << "] is not running";
            result = wait_rc_t(0, 0);
            break;
        }
        if (countdown.GetRemainingMs(0) == 0) {
            result = wait_rc_t(WAIT_TIMEOUT, 0);
            break;
        }
    }
    YW_LOG_INFO << "returns [0x" << Hex(result.first) << "], extented error code [0x"
                << Hex(result.second) << "], elapsed [" << countdown.GetElapsedSeconds()
                << "] sec(s)";
    return result;
}

}  // namespace ywAsyncRpcCommon
