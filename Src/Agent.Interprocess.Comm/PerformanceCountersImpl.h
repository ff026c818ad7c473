#pragma once
// The shared-memory implementation of the performance counters: a cache of
// the category segments this object has opened.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Agent.Interprocess.Comm/PerformanceCounters.h"

namespace zvIPC {

template <class T>
class IpcSharedMemoryCounter;
template <class T>
class IpcSharedMemoryAtomic;

class PerformanceCountersImpl : public IPerformanceCounters {
public:
    using counter_t = IpcSharedMemoryCounter<unsigned long>;
    using counter_ptr_t = std::shared_ptr<counter_t>;

    // The size every category's segment is created with.
    static constexpr std::uint64_t kSegmentSize = 262144;

    explicit PerformanceCountersImpl(const std::vector<std::string>& counterNames);
    ~PerformanceCountersImpl() override;

    unsigned long GetValue(const std::string& category, const std::string& counter) override;
    void SetValue(const std::string& category, const std::string& counter,
                  unsigned long value) override;
    void Increment(const std::string& category, const std::string& counter,
                   unsigned long amount) override;
    void Decrement(const std::string& category, const std::string& counter,
                   unsigned long amount) override;
    std::vector<std::string> GetCategories() override;
    std::vector<std::string> GetCounters(const std::string& category) override;
    void Reset(const std::string& category) override;
    void SetCleanupOnExit(bool cleanup) override;
    bool HasCounter(const std::string& category, const std::string& counter) override;

    // The opened segment of the category, or null (logged) when it cannot
    // be opened or created.
    counter_ptr_t GetPerformanceCounter(const std::string& category,
                                        const std::vector<std::string>& counterNames);

private:
    struct Entry {
        std::string category;
        counter_ptr_t counter;
        // The catalog mutex timed out or is unusable, or the segment's own
        // lock is: not tried again by this object.
        bool abandoned = false;
    };
    // A counter's cell with the segment that holds it; an empty cell when
    // the category cannot be opened or lacks the counter (warned once).
    struct Cell {
        counter_ptr_t segment;
        IpcSharedMemoryAtomic<unsigned long>* cell = nullptr;
    };
    Cell FindCell(const std::string& category, const std::string& counter);

    std::recursive_mutex m_lock;
    std::map<std::string, Entry> m_cache;
    std::vector<std::string> m_defaultNames;
    bool m_cleanupOnExit = false;
    std::set<std::pair<std::string, std::string>> m_missingWarned;
};

}  // namespace zvIPC
