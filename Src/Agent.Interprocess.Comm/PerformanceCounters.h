#pragma once
// Performance counters: named unsigned 64-bit counters in shared memory,
// grouped in categories, that every program of the system sets, adds to and
// reads, and that outlive the processes that wrote them.
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace zvIPC {

class IPerformanceCounters {
public:
    virtual ~IPerformanceCounters();
    virtual unsigned long GetValue(const std::string& category, const std::string& counter) = 0;
    virtual void SetValue(const std::string& category, const std::string& counter,
                          unsigned long value) = 0;
    virtual void Increment(const std::string& category, const std::string& counter,
                           unsigned long amount) = 0;
    virtual void Decrement(const std::string& category, const std::string& counter,
                           unsigned long amount) = 0;
    virtual std::vector<std::string> GetCategories() = 0;
    virtual std::vector<std::string> GetCounters(const std::string& category) = 0;
    // The empty category resets every category this object has opened.
    virtual void Reset(const std::string& category) = 0;
    virtual void SetCleanupOnExit(bool cleanup) = 0;
    // False when the category cannot be opened or lacks the counter.
    virtual bool HasCounter(const std::string& category, const std::string& counter) = 0;
};

// Counts nothing: answers 0, empty lists and false.
class PerformanceCountersNoop : public IPerformanceCounters {
public:
    unsigned long GetValue(const std::string&, const std::string&) override { return 0; }
    void SetValue(const std::string&, const std::string&, unsigned long) override {}
    void Increment(const std::string&, const std::string&, unsigned long) override {}
    void Decrement(const std::string&, const std::string&, unsigned long) override {}
    std::vector<std::string> GetCategories() override { return {}; }
    std::vector<std::string> GetCounters(const std::string&) override { return {}; }
    void Reset(const std::string&) override {}
    void SetCleanupOnExit(bool) override {}
    bool HasCounter(const std::string&, const std::string&) override { return false; }
};

// The counters object user code constructs. It never throws and never
// touches shared memory while it is built; when its implementation cannot be
// built it counts nothing.
class PerformanceCounters : public IPerformanceCounters {
public:
    // Builds the implementation from the default counter names.
    using ImplFactory_t =
        std::function<std::unique_ptr<IPerformanceCounters>(const std::vector<std::string>&)>;

    // Opens existing categories only, never creates one.
    PerformanceCounters();
    // A category that does not exist yet is created with these counters.
    PerformanceCounters(std::initializer_list<std::string> counterNames);
    explicit PerformanceCounters(const std::vector<std::string>& counterNames);
    ~PerformanceCounters() override;

    PerformanceCounters(const PerformanceCounters&) = delete;
    PerformanceCounters& operator=(const PerformanceCounters&) = delete;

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

    // Tests only: replaces how the implementation is made (an empty factory
    // restores the shared-memory one).
    static void SetImplFactoryForTests(ImplFactory_t factory);

private:
    void Construct(const std::vector<std::string>& counterNames, bool named);

    std::unique_ptr<IPerformanceCounters> m_impl;
};

// The default counter names of a plug-in's category, and each single name.
const std::vector<std::string>& DefaultCounterNames();
const std::string& CounterNameMessagesReceived();
const std::string& CounterNameMessagesReceivedFailed();
const std::string& CounterNameMessagesSent();

}  // namespace zvIPC
