#pragma once
// Reads the standard output and standard error of every running job child
// on one background thread, each stream through its own output filter, and
// hands back what each stream collected when the child's end is reported.
// The base holds the tables and the operations; the derived manager owns
// the polling thread.
#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/errors/ErrorText.h"
#include "core/host/UniqueFd.h"
#include "jobengine/Limits.h"
#include "jobengine/exec/JobStreamOverflow.h"
#include "jobengine/exec/PollerOutputFilter.h"

namespace JobEngine {

// Writes the whole text to the descriptor, then closes it so that the
// reader sees end of file. Ends early at the first failure other than an
// interrupted or repeatable write: a reader that has gone gives EPIPE (the
// engine's threads keep SIGPIPE blocked).
void write_all_and_close(ywCore::UniqueFd fd, std::string text);

class BasePollFdManager {
public:
    // (process id, stream: 1 standard output, 2 standard error)
    using Key = std::pair<pid_t, int>;
    // The end of one execution: its exit code, the result texts of its two
    // streams (handed over, so that the result's builder can free them as
    // soon as it has read them) and which of them passed the stream limit.
    using ResultsProc_t =
        std::function<void(const zv::uuid::uuid_t& exec_id, int exit_code, std::string std_out,
                           std::string std_err, const JobStreamOverflow& overflow)>;
    using ProgressProc_t = PollerOutputFilter::ProgressProc_t;

    static constexpr std::size_t kReadBufferBytes = 8192;
    static constexpr std::size_t kMinSlots = 8;

    // The stream limit bounds each stream's result text and one progress
    // block; only tests lower it.
    explicit BasePollFdManager(std::size_t stream_limit = kMaxJobResultBytes);
    virtual ~BasePollFdManager();

    BasePollFdManager(const BasePollFdManager&) = delete;
    BasePollFdManager& operator=(const BasePollFdManager&) = delete;

    // Takes the read end of one of a child's pipes and reads it from now on.
    void add_fd(const zv::uuid::uuid_t& exec_id, pid_t pid, int stream, ywCore::UniqueFd fd);
    // Drains what the pipe holds now, closes it and stores the stream's
    // collected result text in output. True when the stream passed the
    // stream limit: output then holds only what was kept. A key that is not
    // registered gives an empty text.
    bool remove_fd(pid_t pid, int stream, std::string& output, bool compact);
    // Feeds the text to the descriptor on a detached thread and returns.
    static void write_to_child(ywCore::UniqueFd fd, std::string text);

    virtual void append_output(std::string& text, const char* data, std::size_t length);

    // Inspection, each under the lock.
    std::size_t active_fd_count();
    std::size_t slot_count();
    int change_count();
    int slot_of(pid_t pid, int stream);
    std::vector<int> get_fds();
    void compact_slots();

    // Called by the execution engine once per ended child (on its results
    // thread, with no lock of the engine or the process registry held), and
    // by the filters for each completed progress block (with the lock held:
    // it must not call back into the manager).
    ResultsProc_t _results_proc_func = [](const zv::uuid::uuid_t&, int, const std::string&,
                                          std::string, const JobStreamOverflow&) {};
    ProgressProc_t _progress_proc_func = [](const zv::uuid::uuid_t&, const std::string&) {};

protected:
    struct Registration {
        Key key;
        std::size_t slot;
    };
    struct ByKey {};
    struct BySlot {};
    using RegistrationMap = boost::multi_index_container<
        Registration,
        boost::multi_index::indexed_by<
            boost::multi_index::ordered_unique<
                boost::multi_index::tag<ByKey>,
                boost::multi_index::member<Registration, Key, &Registration::key>>,
            boost::multi_index::ordered_unique<
                boost::multi_index::tag<BySlot>,
                boost::multi_index::member<Registration, std::size_t, &Registration::slot>>>>;
    // A registered stream: its pipe and its filter.
    struct Stream {
        ywCore::UniqueFd fd;
        std::unique_ptr<PollerOutputFilter> filter;
    };

    // With the lock held: one poll() over the slots; true when a read
    // delivered data.
    bool poll_once(int timeout_ms);
    // With the lock held: one read from a ready entry into its filter.
    bool read_fd(pollfd& entry, PollerOutputFilter& filter);
    void compact_slots_locked();
    // Called by add_fd with the lock held, after the stream is registered.
    virtual void registration_added() {}
    // Called by every caller from outside once it holds the lock, so that a
    // thread that keeps the lock while data flows can step aside.
    virtual void lock_taken() {}
    bool has_registrations_locked() const { return !m_registrations.empty(); }
    // Callers waiting for the lock or holding it from outside.
    bool outside_callers() const { return m_outside.load() != 0; }

    // Takes the lock for a caller from outside the polling thread.
    std::unique_lock<std::mutex> outside_lock();

    std::mutex m_lock;  // guards everything below

private:
    std::atomic<int> m_outside{0};
    const std::size_t m_stream_limit;
    char m_buffer[kReadBufferBytes];
    std::vector<pollfd> m_slots;
    std::set<std::size_t> m_free_slots;
    RegistrationMap m_registrations;
    std::map<Key, Stream> m_streams;
    int m_changes = 0;
};

class PollFdManager : public BasePollFdManager {
public:
    explicit PollFdManager(std::size_t stream_limit = kMaxJobResultBytes);
    ~PollFdManager() override;

    // Ends the polling thread; safe to call more than once, never from the
    // polling thread.
    void Stop();

    // Cycles of the polling thread so far (for tests of its idle sleep).
    std::uint64_t cycle_count();

private:
    // Wakes the thread, which sleeps while nothing is registered.
    void registration_added() override;
    void lock_taken() override;
    void thread_main();

    std::condition_variable m_wake;
    bool m_stop = false;
    std::uint64_t m_cycles = 0;
    std::thread m_thread;
};

}  // namespace JobEngine
