#pragma once
// The stack stream of one log line: what is streamed in becomes one line of
// the process logger when the stream is flushed or destroyed.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <streambuf>
#include <string>

namespace ywCore {

// Collects the text of a line in a string; sync() hands it to the logger.
template <class CharT>
class basic_logbuf : public std::basic_streambuf<CharT> {
public:
    using int_type = typename std::basic_streambuf<CharT>::int_type;
    using traits_type = typename std::basic_streambuf<CharT>::traits_type;
    using trim_predicate_t = std::function<bool(CharT)>;

    basic_logbuf(std::uint64_t level, bool force) : m_level(level), m_force(force) {}
    // Prepares a reused buffer for a new line.
    void reset(std::uint64_t level, bool force) {
        m_level = level;
        m_force = force;
        m_trim = nullptr;
        m_text.clear();
    }
    // Trailing characters for which the predicate holds are cut off before
    // the text is handed over.
    void set_trim_predicate(trim_predicate_t pred) { m_trim = std::move(pred); }
    // Appends text as it stands, without the stream's formatting.
    void append(const CharT* text, std::size_t count) { m_text.append(text, count); }

protected:
    int sync() override;
    std::streamsize xsputn(const CharT* text, std::streamsize count) override {
        m_text.append(text, static_cast<std::size_t>(count));
        return count;
    }
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            m_text.push_back(traits_type::to_char_type(c));
        }
        return traits_type::not_eof(c);
    }

private:
    std::uint64_t m_level;
    bool m_force;
    trim_predicate_t m_trim;
    std::basic_string<CharT> m_text;
    std::basic_string<CharT> m_spare;
    bool m_in_sync = false;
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

namespace detail {

// One log site's line. A thread reuses its streams from line to line, so a
// log site does not pay for building a stream and its locale each time; a
// site nested in another site's formatting gets a stream of its own.
class log_site {
public:
    log_site(std::uint64_t level, bool force);
    ~log_site();
    log_site(const log_site&) = delete;
    log_site& operator=(const log_site&) = delete;

    std::ostream& stream() { return *m_stream; }
    // Starts the line with the calling function's signature and " - ",
    // straight into the buffer: every line has them, and the stream's
    // insertion would only copy them there with more steps.
    template <std::size_t N>
    std::ostream& start(const char (&signature)[N]) {
        basic_logbuf<char>* buf = m_stream->logbuf();
        buf->append(signature, std::char_traits<char>::length(signature));
        buf->append(" - ", 3);
        return *m_stream;
    }
    bool pending() const { return m_pending; }
    // Hands the collected text to the logger as one line.
    void done();

private:
    basic_log_ostream<char>* m_stream;
    bool m_owned = false;
    bool m_counted = false;
    bool m_pending = true;
};

}  // namespace detail

extern template class basic_logbuf<char>;
extern template class basic_logbuf<wchar_t>;

using log_ostream = basic_log_ostream<char>;

}  // namespace ywCore
