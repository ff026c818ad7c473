#pragma once
// The stack stream of one log line: what is streamed in becomes one line of
// the process logger when the stream is flushed or destroyed.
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
    // Trailing characters for which the predicate holds are cut off before
    // the text is handed over.
    void set_trim_predicate(trim_predicate_t pred) { m_trim = std::move(pred); }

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
