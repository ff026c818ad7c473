#include "Agent.Interprocess.Comm/IpcSharedMemoryCounter.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <chrono>

#include "Agent.Interprocess.Comm/IpcNames.h"
#include "core/host/UniqueFd.h"
#include "core/threading/ProcessSettings.h"

namespace zvIPC {

namespace detail {

bip::permissions DefaultPermissions() {
    return bip::permissions(static_cast<unsigned>(ywCore::GetDefaultAccessMode()));
}

bool IsUnfinishedSegment(const std::string& name) {
    const std::string posixName = (!name.empty() && name[0] == '/') ? name : "/" + name;
    ywCore::UniqueFd fd(::shm_open(posixName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!fd) return false;  // missing, or refused by the owner check
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return false;
    if (st.st_size == 0) return true;
    // The segment library's first word: 2 once the creator has finished.
    std::uint32_t state = 0;
    if (st.st_size < static_cast<off_t>(sizeof(state))) return false;  // reported as corrupt
    if (::pread(fd.get(), &state, sizeof(state), 0) != static_cast<ssize_t>(sizeof(state))) {
        return false;
    }
    return state == 0 || state == 1;
}

void ThrowSegmentNotRecoverable(const std::string& name) {
    throw w32_exception("counter segment [" + name + "] is not recoverable, its owner died",
                        kErrorNotRecoverable);
}

std::unique_ptr<bip::named_recursive_mutex> OpenCatalogMutex(bool creating) {
    const std::string& name = PerfMonCatalogMutexName();
    if (creating) {
        RemoveForeignSharedObject(name);
    } else {
        RefuseForeignSharedObject(name);
    }
    return std::make_unique<bip::named_recursive_mutex>(bip::open_or_create, name.c_str(),
                                                        DefaultPermissions());
}

CatalogLock::CatalogLock(bip::named_recursive_mutex& mutex) : m_mutex(mutex) {
    // The lock takes a wall-clock deadline; short slices keep a clock step
    // from stretching or cutting the wait, which runs on the monotonic clock.
    const auto limit = std::chrono::milliseconds(kCatalogMutexLockTimeoutMs);
    const auto end = std::chrono::steady_clock::now() + limit;
    try {
        for (;;) {
            // Rounded up: a part of a millisecond left is still waited.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            const auto slice = std::min<long long>(std::max<long long>(left.count(), 0),
                                                   static_cast<long long>(kCatalogMutexSliceMs));
            if (m_mutex.timed_lock(boost::posix_time::microsec_clock::universal_time() +
                                   boost::posix_time::milliseconds(slice))) {
                return;
            }
            if (left.count() <= 0) break;
        }
    } catch (const bip::lock_exception&) {
        // The mutex is robust: a process that died holding it leaves it
        // unusable for good, reported at once by every later lock.
        throw w32_exception(
            "catalog mutex [" + PerfMonCatalogMutexName() + "] is not recoverable, its owner died",
            kErrorNotRecoverable);
    }
    throw w32_exception("catalog mutex [" + PerfMonCatalogMutexName() + "] lock timed out",
                        kErrorTimedOut);
}

CatalogLock::~CatalogLock() {
    m_mutex.unlock();
}

}  // namespace detail

IpcSharedMemoryDeleter::IpcSharedMemoryDeleter(std::vector<std::string> names)
    : m_names(std::move(names)) {}

IpcSharedMemoryDeleter::~IpcSharedMemoryDeleter() {
    for (const auto& name : m_names) Delete(name);
}

void IpcSharedMemoryDeleter::Delete(const std::string& name) noexcept {
    bool status = false;
    try {
        const std::string posixName = (!name.empty() && name[0] == '/') ? name : "/" + name;
        status = ::shm_unlink(posixName.c_str()) == 0;
    } catch (...) {
        status = false;
    }
    YW_LOG_INFO << "removing shared memory object [" << name << "], status ["
                << (status ? "true" : "false") << "]";
}

}  // namespace zvIPC
