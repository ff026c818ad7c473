#pragma once
// The output filter of one registered stream of a job child: result text
// outside progress blocks, progress blocks ("#PROGRESS::BEGIN#" ...
// "#PROGRESS::END#") handed to the poll manager's progress callback, other
// extensions logged and dropped.
#include <cstddef>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/errors/ErrorText.h"
#include "jobengine/Limits.h"
#include "jobengine/exec/JobOutputFilter.h"

namespace JobEngine {

class PollerOutputFilter : public JobOutputFilter {
public:
    // Execution id and progress text of a completed block.
    using ProgressProc_t = std::function<void(const zv::uuid::uuid_t&, const std::string&)>;

    // The callback is read each time a block completes (not copied), so a
    // callback replaced later is the one called; an empty one is skipped.
    // One progress block keeps at most stream_limit bytes; a longer block is
    // dropped with an error line.
    PollerOutputFilter(const zv::uuid::uuid_t& exec_id, const ProgressProc_t& progress,
                       std::size_t stream_limit = kMaxJobResultBytes);
    // From the poll manager that owns the filter: its _progress_proc_func.
    template <
        class Manager, class = decltype(std::declval<Manager&>()._progress_proc_func),
        std::enable_if_t<!std::is_convertible<Manager&, const ProgressProc_t&>::value, int> = 0>
    PollerOutputFilter(const zv::uuid::uuid_t& exec_id, Manager& manager,
                       std::size_t stream_limit = kMaxJobResultBytes)
        : PollerOutputFilter(exec_id, manager._progress_proc_func, stream_limit) {}
    ~PollerOutputFilter() override;

protected:
    void on_output(const char* begin, const char* end) override;
    void on_extension(const std::string& extension) override;

private:
    zv::uuid::uuid_t m_exec_id;
    int m_mode = 0;
    std::string m_progress;
    bool m_progress_overflowed = false;
    const ProgressProc_t& m_progress_proc;
};

}  // namespace JobEngine
