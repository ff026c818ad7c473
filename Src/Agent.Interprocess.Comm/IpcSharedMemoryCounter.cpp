#include "Agent.Interprocess.Comm/IpcSharedMemoryCounter.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <cerrno>
#include <chrono>
#include <thread>

#include "Agent.Interprocess.Comm/IpcNames.h"
#include "core/host/UniqueFd.h"
#include "core/threading/ProcessSettings.h"

namespace zvIPC {

namespace detail {

bip::permissions DefaultPermissions() {
    return bip::permissions(static_cast<unsigned>(ywCore::GetDefaultAccessMode()));
}

namespace {

// How far the creator of a named object of the segment library got, seen
// from its size and its first word (2 once the creator has finished).
// Unknown: the object could not be looked at; the library's own open
// reports why.
enum class Making { Missing, Unfinished, Finished, Failed, Unknown };

Making MakingOf(const std::string& name) {
    const std::string posixName = (!name.empty() && name[0] == '/') ? name : "/" + name;
    ywCore::UniqueFd fd(::shm_open(posixName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!fd) return errno == ENOENT ? Making::Missing : Making::Unknown;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Making::Unknown;
    if (st.st_size == 0) return Making::Unfinished;
    // Size 1 is the mark of a creator that failed; a first word past 2 too.
    std::uint32_t state = 0;
    if (st.st_size < static_cast<off_t>(sizeof(state))) return Making::Failed;
    if (::pread(fd.get(), &state, sizeof(state), 0) != static_cast<ssize_t>(sizeof(state))) {
        return Making::Unknown;
    }
    if (state == 0 || state == 1) return Making::Unfinished;
    return state == 2 ? Making::Finished : Making::Failed;
}

using CatalogMutex = bip::named_recursive_mutex;

// The library's own open-or-create would wait minutes, spinning, on a
// catalog mutex object that its creator never finished. Instead a finished
// one is opened, a missing one created exclusively, and one still
// unfinished is waited for at most kCatalogMutexLockTimeoutMs (a live
// creator finishes it at once); after that, or when marked failed, it was
// left by a creator that failed or died and is made anew.
std::unique_ptr<CatalogMutex> OpenOrCreateCatalogMutex(const std::string& name) {
    constexpr auto kPoll = std::chrono::milliseconds(5);
    constexpr int kMostRemovals = 3;
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kCatalogMutexLockTimeoutMs);
    for (int removals = 0;;) {
        switch (MakingOf(name)) {
            case Making::Missing:
                try {
                    return std::make_unique<CatalogMutex>(bip::create_only, name.c_str(),
                                                          DefaultPermissions());
                } catch (const bip::interprocess_exception& e) {
                    // Made by another process in the meantime.
                    if (e.get_error_code() == bip::already_exists_error &&
                        std::chrono::steady_clock::now() < end) {
                        continue;
                    }
                    // This creation failed after it made the object (no room
                    // to size it, not even to mark it failed): removed, so
                    // that the next try fails at once as well.
                    const Making left = MakingOf(name);
                    if (left == Making::Unfinished || left == Making::Failed) {
                        bip::shared_memory_object::remove(name.c_str());
                    }
                    throw;
                }
            case Making::Finished:
            case Making::Unknown:
                try {
                    return std::make_unique<CatalogMutex>(bip::open_only, name.c_str());
                } catch (const bip::interprocess_exception& e) {
                    // Removed in the meantime.
                    if (e.get_error_code() == bip::not_found_error &&
                        std::chrono::steady_clock::now() < end) {
                        continue;
                    }
                    throw;
                }
            case Making::Unfinished:
                if (std::chrono::steady_clock::now() < end) {
                    std::this_thread::sleep_for(kPoll);
                    continue;
                }
                break;
            case Making::Failed:
                break;
        }
        if (++removals > kMostRemovals) {
            throw w32_exception("shared memory object [" + name + "] is not initialized",
                                kErrorMalformed);
        }
        YW_LOG_WARN << "shared memory object [" << name << "] is not initialized, removed";
        bip::shared_memory_object::remove(name.c_str());
    }
}

}  // namespace

bool IsUnfinishedSegment(const std::string& name) {
    return MakingOf(name) == Making::Unfinished;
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
    return OpenOrCreateCatalogMutex(name);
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
