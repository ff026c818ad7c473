#pragma once
// The stack stream of one log line: what is streamed in becomes one line of
// the process logger when the stream is flushed or destroyed.
#include <cstdint>
#include <functional>
#include <ostream>
#include <sstream>

namespace ywCore {

template <class CharT>
class basic_logbuf : public std::basic_stringbuf<CharT> {
public:
    using trim_predicate_t = std::function<bool(CharT)>;

    basic_logbuf(std::uint64_t level, bool force) : m_level(level), m_force(force) {}
    void set_trim_predicate(trim_predicate_t pred) { m_trim = std::move(pred); }

protected:
    int sync() override;

private:
    std::uint64_t m_level;
    bool m_force;
    trim_predicate_t m_trim;
};

template <class CharT>
class basic_log_ostream : public std::basic_ostream<CharT> {
public:
    basic_log_ostream(std::uint64_t level, bool force)
        : std::basic_ostream<CharT>(nullptr), m_buf(level, force) {
        this->init(&m_buf);
    }
    ~basic_log_ostream() override { m_buf.pubsync(); }

    basic_logbuf<CharT>* logbuf() { return &m_buf; }
    // Lets a temporary stream take the first insertion as an lvalue.
    std::basic_ostream<CharT>& self() { return *this; }

private:
    basic_logbuf<CharT> m_buf;
};

extern template class basic_logbuf<char>;
extern template class basic_logbuf<wchar_t>;

using log_ostream = basic_log_ostream<char>;

}  // namespace ywCore
