#include "AsyncRpcCommon/tasks/DataCounter.h"

namespace ywAsyncRpcCommon {

std::uint64_t DataCounterImpl::Increment() {
    return m_count.fetch_add(1) + 1;
}

std::uint64_t DataCounterImpl::SetCount(std::uint64_t count) {
    return m_count.exchange(count);
}

std::uint64_t DataCounterImpl::GetCount() const {
    return m_count.load();
}

void DataCounterImpl::SetAllData() {
    m_allData.store(1);
}

void DataCounterImpl::SetAllData(bool allData) {
    m_allData.store(allData ? 1 : 0);
}

bool DataCounterImpl::HasAllData() const {
    return m_allData.load() != 0;
}

}  // namespace ywAsyncRpcCommon
