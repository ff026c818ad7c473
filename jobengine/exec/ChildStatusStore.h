#pragma once
// The execution engine's status records by execution id. Each operation
// holds the store's mutex, and inside it the records' shared field mutex
// (never the other way round).
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/errors/ErrorText.h"
#include "jobengine/exec/ChildStatus.h"

namespace JobEngine {

class ChildStatusStore {
public:
    // A copy of the record; a copy of the empty record when there is none.
    ChildStatus find(const zv::uuid::uuid_t& exec_id);
    // Inserts the record unless one exists for the id; true when inserted.
    bool add_if_absent(const zv::uuid::uuid_t& exec_id, const ChildStatus& record);
    // Writes the exit into the record; an execution already forgotten
    // (RemoveExecution) stays forgotten.
    void set_exit(const zv::uuid::uuid_t& exec_id, int state, int exit_code, std::string std_out,
                  std::string std_err);
    // Removes the record if present.
    void erase(const zv::uuid::uuid_t& exec_id);
    // Copies of the records whose child still runs.
    std::vector<ChildStatus> running();
    std::size_t size();

private:
    std::mutex m_lock;  // guards the map
    std::map<zv::uuid::uuid_t, ChildStatus> m_records;
};

}  // namespace JobEngine
