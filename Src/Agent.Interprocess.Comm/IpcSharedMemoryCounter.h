#pragma once
// The shared-memory segment of one counter category: a map from counter
// names to 64-bit atomic cells, placed in a named segment that every
// process of the system maps, created once under the catalog mutex.
#include <atomic>
#include <boost/container/map.hpp>
#include <boost/container/string.hpp>
#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/permissions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/named_recursive_mutex.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Agent.Interprocess.Comm/Limits.h"
#include "Agent.Interprocess.Comm/SharedObjectCheck.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"

namespace zvIPC {

// One counter cell. It lives in shared memory that processes map at
// different addresses, so it holds no pointer and no virtual table: a
// virtual destructor would store one process's table address where another
// process could call through it.
template <class T>
class IpcSharedMemoryAtomic {
public:
    static_assert(std::atomic<T>::is_always_lock_free, "cells are changed across processes");

    IpcSharedMemoryAtomic() : value(0) {}
    IpcSharedMemoryAtomic(const IpcSharedMemoryAtomic& other) : value(other.value.load()) {}
    IpcSharedMemoryAtomic& operator=(const IpcSharedMemoryAtomic& other) {
        value.store(other.value.load());
        return *this;
    }

    std::atomic<T> value;
};

namespace detail {

namespace bip = boost::interprocess;

using segment_manager_t = bip::managed_shared_memory::segment_manager;
using ShmString = boost::container::basic_string<char, std::char_traits<char>,
                                                 bip::allocator<char, segment_manager_t>>;

// Byte-wise order of counter names, also between a name in shared memory
// and one in process memory.
struct CounterNameLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        return std::string_view(a.data(), a.size()) < std::string_view(b.data(), b.size());
    }
};

// The catalog mutex, opened or created. On the creating path a foreign
// object of its name is removed first; on the opening path it is refused.
// An object of its name that its creator has not finished is waited for at
// most kCatalogMutexLockTimeoutMs, then (as one marked failed at once) made
// anew: "shared memory object [" + name + "] is not initialized, removed" at
// warning level. A creation that fails (no room in shared memory) removes
// what it left and throws the library's exception.
std::unique_ptr<bip::named_recursive_mutex> OpenCatalogMutex(bool creating);

// Holds the catalog mutex; waits at most kCatalogMutexLockTimeoutMs, then
// throws w32_exception (110) "catalog mutex [" + name + "] lock timed out".
class CatalogLock {
public:
    explicit CatalogLock(bip::named_recursive_mutex& mutex);
    ~CatalogLock();
    CatalogLock(const CatalogLock&) = delete;
    CatalogLock& operator=(const CatalogLock&) = delete;

private:
    bip::named_recursive_mutex& m_mutex;
};

bip::permissions DefaultPermissions();

// Throws w32_exception (131) "counter segment [" + name + "] is not
// recoverable, its owner died" for the lock error of a segment whose own
// robust lock was left by a process that died inside it: every later lock
// fails the same way, so the caller stops trying, as for the catalog mutex.
[[noreturn]] void ThrowSegmentNotRecoverable(const std::string& name);

// Runs a step of the segment library that takes the segment's own lock.
template <class Step>
auto UnderSegmentLock(const std::string& name, Step step) -> decltype(step()) {
    try {
        return step();
    } catch (const bip::lock_exception&) {
        ThrowSegmentNotRecoverable(name);
    }
}

// True when the named segment exists but its creator never finished it:
// size 0, or a first word that does not mark it initialised. The segment
// library would wait minutes, spinning, for such a segment to be finished.
// Asked under the catalog mutex, under which every segment is made.
bool IsUnfinishedSegment(const std::string& name);

}  // namespace detail

template <class T>
class IpcSharedMemoryCounter {
public:
    using atomic_t = IpcSharedMemoryAtomic<T>;
    using map_value_t = std::pair<const detail::ShmString, atomic_t>;
    using map_t =
        boost::container::map<detail::ShmString, atomic_t, detail::CounterNameLess,
                              detail::bip::allocator<map_value_t, detail::segment_manager_t>>;

    // Opens or creates the segment and its map; an empty map gets the
    // counters, a filled one keeps those of its first creator.
    template <class It>
    IpcSharedMemoryCounter(const std::string& name, It first, It last, std::uint64_t size)
        : m_mutex(detail::OpenCatalogMutex(true)) {
        RemoveForeignSharedObject(name);
        // Segments are made under the catalog mutex, so one still unfinished
        // now was left by a creator that died; it is made anew.
        detail::CatalogLock lock(*m_mutex);
        if (detail::IsUnfinishedSegment(name)) {
            YW_LOG_WARN << "shared memory object [" << name << "] is not initialized, removed";
            detail::bip::shared_memory_object::remove(name.c_str());
        }
        m_segment = detail::bip::managed_shared_memory(detail::bip::open_or_create, name.c_str(),
                                                       size, nullptr, detail::DefaultPermissions());
        YW_LOG_VERBOSE << "creating shm_name with name [" << name << "]";
        m_atomics = detail::UnderSegmentLock(name, [&] {
            return m_segment.find_or_construct<map_t>(name.c_str())(
                detail::CounterNameLess(), m_segment.get_segment_manager());
        });
        if (m_atomics == nullptr) {
            YW_LOG_ERROR << "failed to construct shared memory with name [" << name << "]";
            throw w32_exception("find_or_construct() failed", kErrorNotFound);
        }
        YW_LOG_INFO << "shared memory constructed with name [" << name << "]";
        if (!m_atomics->empty()) {
            YW_LOG_VERBOSE << "_atomics are already allocated";
            return;
        }
        for (; first != last; ++first) {
            const std::string& counter = *first;
            if (m_atomics->find(counter) == m_atomics->end()) {
                YW_LOG_VERBOSE << "adding new counter [" << counter << "].";
                m_atomics->emplace(detail::ShmString(counter.data(), counter.size(),
                                                     m_segment.get_segment_manager()),
                                   atomic_t());
            }
            YW_LOG_INFO << "counter [" << counter << "] added to shm_name [" << name << "]";
        }
    }

    // Opens an existing segment and finds its map; throws when either is
    // missing or the segment is not the effective user's alone.
    explicit IpcSharedMemoryCounter(const std::string& name)
        : m_mutex(detail::OpenCatalogMutex(false)) {
        RefuseForeignSharedObject(name);
        detail::CatalogLock lock(*m_mutex);
        if (detail::IsUnfinishedSegment(name)) {
            YW_LOG_ERROR << "shared memory object [" << name << "] is not initialized, refused";
            throw w32_exception("shared memory object [" + name + "] is not initialized",
                                kErrorMalformed);
        }
        m_segment = detail::bip::managed_shared_memory(detail::bip::open_only, name.c_str());
        YW_LOG_VERBOSE << "creating shm_name with name [" << name << "]";
        m_atomics = detail::UnderSegmentLock(
            name, [&] { return m_segment.find<map_t>(name.c_str()).first; });
        if (m_atomics == nullptr) {
            YW_LOG_ERROR << "failed to find shared memory with name [" << name << "]";
            throw w32_exception("find() failed", kErrorNotFound);
        }
        YW_LOG_INFO << "shared memory found, name [" << name << "]";
    }

    IpcSharedMemoryCounter(const IpcSharedMemoryCounter&) = delete;
    IpcSharedMemoryCounter& operator=(const IpcSharedMemoryCounter&) = delete;

    std::vector<std::string> getKeys() const {
        std::vector<std::string> keys;
        keys.reserve(m_atomics->size());
        for (const auto& entry : *m_atomics)
            keys.emplace_back(entry.first.data(), entry.first.size());
        YW_LOG_VERBOSE << "detected [" << keys.size() << "] keys.";
        return keys;
    }

    // Null when the map has no such counter.
    atomic_t* findAtomic(const std::string& counter) {
        auto it = m_atomics->find(counter);
        return it == m_atomics->end() ? nullptr : &it->second;
    }

    atomic_t& getAtomic(const std::string& counter) {
        atomic_t* cell = findAtomic(counter);
        if (cell == nullptr) {
            throw w32_exception(
                std::string(__PRETTY_FUNCTION__) + " - counter [" + counter + "] not found",
                kErrorNotFound);
        }
        return *cell;
    }

    // The empty name resets every counter of the map.
    void Reset(const std::string& counter) {
        if (!counter.empty()) {
            YW_LOG_VERBOSE << "resetting [" << counter << "]";
            getAtomic(counter).value.exchange(0);
            return;
        }
        for (auto& entry : *m_atomics) {
            YW_LOG_VERBOSE << "resetting [" << std::string(entry.first.data(), entry.first.size())
                           << "]";
            entry.second.value.exchange(0);
        }
    }

private:
    std::unique_ptr<detail::bip::named_recursive_mutex> m_mutex;
    detail::bip::managed_shared_memory m_segment;
    map_t* m_atomics = nullptr;
};

// Removes counter segments by name: at once with Delete, or those it holds
// when it goes.
class IpcSharedMemoryDeleter {
public:
    explicit IpcSharedMemoryDeleter(std::vector<std::string> names = {});
    virtual ~IpcSharedMemoryDeleter();

    // Removes the named shared-memory object ("/" added unless present);
    // logs its status; never throws.
    static void Delete(const std::string& name) noexcept;

private:
    std::vector<std::string> m_names;
};

}  // namespace zvIPC
