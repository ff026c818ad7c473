#include "jobengine/exec/ChildStatusStore.h"

#include <utility>

namespace JobEngine {

ChildStatus ChildStatusStore::find(const zv::uuid::uuid_t& exec_id) {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto found = m_records.find(exec_id);
    return found == m_records.end() ? ChildStatus() : found->second;
}

bool ChildStatusStore::add_if_absent(const zv::uuid::uuid_t& exec_id, const ChildStatus& record) {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_records.emplace(exec_id, record).second;
}

void ChildStatusStore::set_exit(const zv::uuid::uuid_t& exec_id, int state, int exit_code,
                                std::string std_out, std::string std_err) {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto found = m_records.find(exec_id);
    if (found == m_records.end()) return;
    found->second.set_exit(state, exit_code, std::move(std_out), std::move(std_err));
}

void ChildStatusStore::erase(const zv::uuid::uuid_t& exec_id) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_records.erase(exec_id);
}

std::vector<ChildStatus> ChildStatusStore::running() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<ChildStatus> records;
    for (const auto& entry : m_records) {
        if (entry.second.state() == ChildStatus::kStateRunning) records.push_back(entry.second);
    }
    return records;
}

std::size_t ChildStatusStore::size() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_records.size();
}

}  // namespace JobEngine
