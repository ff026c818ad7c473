#pragma once
// Splits one stream of a job program into its result text, its output
// extensions ("#" + text + "#", outside JSON strings) and whatever the
// derived filter makes of the extensions. State carries over from chunk to
// chunk, so extensions, escapes and strings may be split across reads.
#include <cstddef>
#include <string>

#include "jobengine/Limits.h"

namespace JobEngine {

class JobOutputFilter {
public:
    // The result text keeps at most stream_limit bytes; the rest of the
    // stream is still filtered but not kept, and overflowed() says so.
    explicit JobOutputFilter(std::size_t stream_limit = kMaxJobResultBytes);
    virtual ~JobOutputFilter();
    JobOutputFilter(const JobOutputFilter&) = delete;
    JobOutputFilter& operator=(const JobOutputFilter&) = delete;

    // Feeds one chunk; keeps no pointer into it.
    void scan(const char* data, std::size_t length);

    // The result text collected so far.
    const std::string& output() const { return m_output; }
    // Hands the result text over, leaving it empty.
    std::string take_output();
    // Whether result text was dropped because the stream limit was reached.
    bool overflowed() const { return m_overflowed; }
    std::size_t stream_limit() const { return m_stream_limit; }

    // The error a result gets in place of a cut stream: a standard output
    // past the limit on a zero exit, a standard error past it on any other.
    static std::string output_limit_text(std::size_t limit);
    static std::string error_limit_text(std::size_t limit);

protected:
    // A run of result bytes [begin, end); by default added to the result text.
    virtual void on_output(const char* begin, const char* end);
    // One complete extension's text (escapes resolved, at most
    // kMaxExtensionBytes of it kept).
    virtual void on_extension(const std::string& extension) = 0;

    // Appends [begin, end) to the target as far as the limit allows; returns
    // false when anything had to be dropped.
    static bool append_bounded(std::string& target, const char* begin, const char* end,
                               std::size_t limit);

private:
    void append_extension(const char* begin, const char* end);

    unsigned int m_state = 0;
    std::string m_extension;
    std::string m_output;
    std::size_t m_stream_limit;
    bool m_overflowed = false;
};

}  // namespace JobEngine
