#pragma once
// The status of one execution's child: running, or ended with its exit code
// (the execution engine keeps the result texts of its streams out of it:
// they go to the results path alone). Every field of every record is
// read and written under one mutex shared by all records, so a record can be
// copied whole while another thread writes its exit.
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

#include "core/host/UniqueFd.h"

namespace JobEngine {

class ChildStatus {
public:
    static constexpr int kStateEmpty = 0;
    static constexpr int kStateRunning = 1;
    static constexpr int kStateEnded = 2;

    // The empty record: (0, 0, "", "", 0) and no pidfd.
    ChildStatus() = default;
    ChildStatus(int state, int exit_code, std::string std_out, std::string std_err, pid_t pid,
                std::shared_ptr<ywCore::UniqueFd> pidfd = nullptr);
    // Each copy takes the shared mutex once for the whole record.
    ChildStatus(const ChildStatus& other);
    ChildStatus& operator=(const ChildStatus& other);

    int state() const;
    int exit_code() const;
    std::string std_out() const;
    std::string std_err() const;
    pid_t pid() const;
    // The child's pidfd, shared with its catcher: signals sent through it can
    // only reach this child, also after its pid has been reused.
    std::shared_ptr<ywCore::UniqueFd> pidfd() const;

    // Writes the four fields of an ended child at once.
    void set_exit(int state, int exit_code, std::string std_out, std::string std_err);

private:
    static std::mutex& fields_lock();

    int m_state = kStateEmpty;
    int m_exit_code = 0;
    std::string m_std_out;
    std::string m_std_err;
    pid_t m_pid = 0;
    std::shared_ptr<ywCore::UniqueFd> m_pidfd;
};

}  // namespace JobEngine
