#pragma once
// How many data objects of a task have arrived, and whether the last one is
// among them. A work-based task handler counts on one thread (the queue
// processor's) and reads on another (its pool work), so every operation is
// one atomic access; nothing combines the two fields.
#include <atomic>
#include <cstdint>

namespace ywAsyncRpcCommon {

class IDataCounter {
public:
    virtual ~IDataCounter() = default;
    // Adds 1 and returns the new count.
    virtual std::uint64_t Increment() = 0;
    // Replaces the count and returns the old one.
    virtual std::uint64_t SetCount(std::uint64_t count) = 0;
    virtual std::uint64_t GetCount() const = 0;
    // No further data is expected.
    virtual void SetAllData() = 0;
    virtual void SetAllData(bool allData) = 0;
    virtual bool HasAllData() const = 0;
};

class DataCounterImpl : public IDataCounter {
public:
    DataCounterImpl() = default;
    DataCounterImpl(std::uint64_t count, bool allData)
        : m_allData(allData ? 1 : 0), m_count(count) {}
    DataCounterImpl(const DataCounterImpl&) = delete;
    DataCounterImpl& operator=(const DataCounterImpl&) = delete;

    std::uint64_t Increment() override;
    std::uint64_t SetCount(std::uint64_t count) override;
    std::uint64_t GetCount() const override;
    void SetAllData() override;
    void SetAllData(bool allData) override;
    bool HasAllData() const override;

private:
    std::atomic<std::int64_t> m_allData{0};
    std::atomic<std::uint64_t> m_count{0};
};

}  // namespace ywAsyncRpcCommon
