#include "core/logging/logstream.h"

#include <memory>
#include <string>

#include "core/logging/logger.h"

namespace ywCore {

template <class CharT>
int basic_logbuf<CharT>::sync() {
    if (m_trim) {
        while (!m_text.empty() && m_trim(m_text.back())) m_text.pop_back();
    }
    if (m_text.empty()) return 0;
    if (m_in_sync) {
        // A line logged from inside the logger on this same buffer: the text
        // is taken out first, so the outer line stays intact.
        std::basic_string<CharT> text;
        text.swap(m_text);
        logger::instance()->log_message(m_level, text.c_str(), m_force);
        return 0;
    }
    // The text moves to the spare string before the hand-over, so the buffer
    // starts afresh; both strings keep their capacity for the next line.
    struct in_sync {
        basic_logbuf& buf;
        ~in_sync() {
            buf.m_spare.clear();
            buf.m_in_sync = false;
        }
    } guard{*this};
    m_in_sync = true;
    m_spare.swap(m_text);
    logger::instance()->log_message(m_level, m_spare.c_str(), m_force);
    return 0;
}

namespace detail {
namespace {

constexpr int kReusedStreams = 4;

// Set once the thread's streams are destroyed at thread exit; a line logged
// after that (from another thread-local destructor) gets a stream of its own.
thread_local bool t_streams_gone = false;

struct thread_streams {
    std::unique_ptr<basic_log_ostream<char>> streams[kReusedStreams];
    int depth = 0;
    ~thread_streams() { t_streams_gone = true; }
};

thread_local thread_streams t_streams;

}  // namespace

log_site::log_site(std::uint64_t level, bool force) {
    if (t_streams_gone) {
        m_stream = new basic_log_ostream<char>(level, force);
        m_owned = true;
        return;
    }
    thread_streams& local = t_streams;
    if (local.depth < kReusedStreams) {
        auto& slot = local.streams[local.depth];
        if (!slot) {
            slot = std::make_unique<basic_log_ostream<char>>(level, force);
        } else {
            // Whatever the previous line changed goes back to the defaults.
            slot->logbuf()->reset(level, force);
            slot->clear();
            slot->flags(std::ios_base::skipws | std::ios_base::dec);
            slot->precision(6);
            slot->width(0);
            slot->fill(' ');
        }
        m_stream = slot.get();
        m_owned = false;
    } else {
        m_stream = new basic_log_ostream<char>(level, force);
        m_owned = true;
    }
    ++local.depth;
    m_counted = true;
}

log_site::~log_site() {
    if (m_pending) done();
    if (m_counted) --t_streams.depth;
    if (m_owned) delete m_stream;
}

void log_site::done() {
    m_pending = false;
    // Straight to the buffer: a stream whose state went bad while the line
    // was formatted still hands over what it collected.
    m_stream->logbuf()->pubsync();
}

}  // namespace detail

template class basic_logbuf<char>;
template class basic_logbuf<wchar_t>;

}  // namespace ywCore
