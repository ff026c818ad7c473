#include "Agent.Interprocess.Comm/PerformanceCounters.h"

#include <mutex>

#include "Agent.Interprocess.Comm/IpcNames.h"
#include "Agent.Interprocess.Comm/IpcSharedMemoryCounter.h"
#include "Agent.Interprocess.Comm/PerformanceCountersImpl.h"
#include "core/errors/ExceptionGuard.h"
#include "core/logging/logsite.h"

namespace zvIPC {

namespace {

std::mutex g_factoryLock;
PerformanceCounters::ImplFactory_t g_factory;

std::string Join(const std::vector<std::string>& names, const char* separator) {
    std::string joined;
    for (const auto& name : names) {
        if (!joined.empty()) joined += separator;
        joined += name;
    }
    return joined;
}

}  // namespace

IPerformanceCounters::~IPerformanceCounters() = default;

// ---- facade ----------------------------------------------------------------

PerformanceCounters::PerformanceCounters() {
    Construct({}, false);
}

PerformanceCounters::PerformanceCounters(std::initializer_list<std::string> counterNames) {
    Construct(std::vector<std::string>(counterNames), true);
}

PerformanceCounters::PerformanceCounters(const std::vector<std::string>& counterNames) {
    Construct(counterNames, true);
}

void PerformanceCounters::Construct(const std::vector<std::string>& counterNames, bool named) {
    se_exception_initializer guard;
    try {
        if (named) YW_LOG_INFO << "initializing with counters [" << Join(counterNames, ", ") << "]";
        ImplFactory_t factory;
        {
            std::lock_guard<std::mutex> lock(g_factoryLock);
            factory = g_factory;
        }
        m_impl = factory ? factory(counterNames)
                         : std::make_unique<PerformanceCountersImpl>(counterNames);
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0 || !m_impl) {
        YW_LOG_ERROR << "failed to initialize Performance Counters, exception ["
                     << guard.GetErrorText() << "]";
        m_impl = std::make_unique<PerformanceCountersNoop>();
    }
}

PerformanceCounters::~PerformanceCounters() = default;

void PerformanceCounters::SetImplFactoryForTests(ImplFactory_t factory) {
    std::lock_guard<std::mutex> lock(g_factoryLock);
    g_factory = std::move(factory);
}

unsigned long PerformanceCounters::GetValue(const std::string& category,
                                            const std::string& counter) {
    return m_impl->GetValue(category, counter);
}
void PerformanceCounters::SetValue(const std::string& category, const std::string& counter,
                                   unsigned long value) {
    m_impl->SetValue(category, counter, value);
}
void PerformanceCounters::Increment(const std::string& category, const std::string& counter,
                                    unsigned long amount) {
    m_impl->Increment(category, counter, amount);
}
void PerformanceCounters::Decrement(const std::string& category, const std::string& counter,
                                    unsigned long amount) {
    m_impl->Decrement(category, counter, amount);
}
std::vector<std::string> PerformanceCounters::GetCategories() {
    return m_impl->GetCategories();
}
std::vector<std::string> PerformanceCounters::GetCounters(const std::string& category) {
    return m_impl->GetCounters(category);
}
void PerformanceCounters::Reset(const std::string& category) {
    m_impl->Reset(category);
}
void PerformanceCounters::SetCleanupOnExit(bool cleanup) {
    m_impl->SetCleanupOnExit(cleanup);
}
bool PerformanceCounters::HasCounter(const std::string& category, const std::string& counter) {
    return m_impl->HasCounter(category, counter);
}

// ---- shared-memory implementation ------------------------------------------

PerformanceCountersImpl::PerformanceCountersImpl(const std::vector<std::string>& counterNames)
    : m_defaultNames(counterNames) {}

PerformanceCountersImpl::~PerformanceCountersImpl() {
    if (!m_cleanupOnExit) return;
    std::vector<std::string> names;
    for (const auto& entry : m_cache) names.push_back(entry.first);
    m_cache.clear();  // unmaps every segment
    YW_LOG_INFO << "performing PC's cleanup [" << Join(names, ",") << "]";
    IpcSharedMemoryDeleter deleter(std::move(names));
}

PerformanceCountersImpl::counter_ptr_t PerformanceCountersImpl::GetPerformanceCounter(
    const std::string& category, const std::vector<std::string>& counterNames) {
    counter_ptr_t result;
    se_exception_initializer guard;
    try {
        const std::string name = PerfMonName() + "." + category;
        YW_LOG_VERBOSE << "querying PerfomanceCounter for category [" << name << "]";
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        Entry& entry = m_cache[name];
        entry.category = category;
        if (!entry.counter && !entry.abandoned) {
            try {
                entry.counter = counterNames.empty()
                                    ? std::make_shared<counter_t>(name)
                                    : std::make_shared<counter_t>(name, counterNames.begin(),
                                                                  counterNames.end(), kSegmentSize);
            } catch (const w32_exception& e) {
                // A catalog mutex that is held for good, or a segment lock
                // left by a dead process, would cost this wait (or error)
                // on every operation; once is enough.
                if (e.GetErrorCode() == kErrorTimedOut ||
                    e.GetErrorCode() == kErrorNotRecoverable) {
                    entry.abandoned = true;
                }
                throw;
            }
            YW_LOG_INFO << "PerfomanceCounter for category [" << name << "] opened/created.";
        }
        result = entry.counter;
    }
    YW_GUARD_CATCH(guard)
    if (guard.size() != 0) {
        YW_LOG_ERROR << "exception [" << guard.GetErrorText() << "]";
        return nullptr;
    }
    return result;
}

PerformanceCountersImpl::Cell PerformanceCountersImpl::FindCell(const std::string& category,
                                                                const std::string& counter) {
    Cell found;
    found.segment = GetPerformanceCounter(category, m_defaultNames);
    if (!found.segment) return found;
    found.cell = found.segment->findAtomic(counter);
    if (found.cell == nullptr) {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (m_missingWarned.emplace(category, counter).second) {
            YW_LOG_WARN << "counter [" << counter << "] not found in category [" << category << "]";
        }
    }
    return found;
}

unsigned long PerformanceCountersImpl::GetValue(const std::string& category,
                                                const std::string& counter) {
    const Cell found = FindCell(category, counter);
    return found.cell ? found.cell->value.load() : 0;
}

void PerformanceCountersImpl::SetValue(const std::string& category, const std::string& counter,
                                       unsigned long value) {
    const Cell found = FindCell(category, counter);
    if (found.cell) found.cell->value.exchange(value);
}

void PerformanceCountersImpl::Increment(const std::string& category, const std::string& counter,
                                        unsigned long amount) {
    const Cell found = FindCell(category, counter);
    if (found.cell) found.cell->value.fetch_add(amount);
}

void PerformanceCountersImpl::Decrement(const std::string& category, const std::string& counter,
                                        unsigned long amount) {
    const Cell found = FindCell(category, counter);
    if (found.cell) found.cell->value.fetch_sub(amount);
}

std::vector<std::string> PerformanceCountersImpl::GetCategories() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    std::vector<std::string> names;
    for (const auto& entry : m_cache) names.push_back(entry.first);
    return names;
}

std::vector<std::string> PerformanceCountersImpl::GetCounters(const std::string& category) {
    const auto segment = GetPerformanceCounter(category, m_defaultNames);
    return segment ? segment->getKeys() : std::vector<std::string>();
}

void PerformanceCountersImpl::Reset(const std::string& category) {
    if (!category.empty()) {
        if (const auto segment = GetPerformanceCounter(category, m_defaultNames)) {
            segment->Reset("");
        }
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Re-entering the opening path under the lock finds every key present,
    // so the map is not changed while it is walked.
    for (const auto& cached : m_cache) {
        if (const auto segment = GetPerformanceCounter(cached.second.category, m_defaultNames)) {
            segment->Reset("");
        }
    }
}

void PerformanceCountersImpl::SetCleanupOnExit(bool cleanup) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_cleanupOnExit = cleanup;
}

bool PerformanceCountersImpl::HasCounter(const std::string& category, const std::string& counter) {
    const auto segment = GetPerformanceCounter(category, m_defaultNames);
    return segment && segment->findAtomic(counter) != nullptr;
}

const std::vector<std::string>& DefaultCounterNames() {
    static const std::vector<std::string> names = {CounterNameMessagesReceived(),
                                                   CounterNameMessagesReceivedFailed(),
                                                   CounterNameMessagesSent()};
    return names;
}

const std::string& CounterNameMessagesReceived() {
    static const std::string name = "Messages Received";
    return name;
}

const std::string& CounterNameMessagesReceivedFailed() {
    static const std::string name = "Messages Received Failed";
    return name;
}

const std::string& CounterNameMessagesSent() {
    static const std::string name = "Messages Sent";
    return name;
}

}  // namespace zvIPC
