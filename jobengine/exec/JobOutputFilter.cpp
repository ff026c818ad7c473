#include "jobengine/exec/JobOutputFilter.h"

#include <algorithm>
#include <utility>

namespace JobEngine {

namespace {
// The filter's states: result text, inside a JSON string, after a backslash
// in a string, inside an extension, after a backslash in an extension.
enum : unsigned int {
    kText = 0,
    kString = 1,
    kStringEscape = 2,
    kExtension = 3,
    kExtensionEscape = 4
};
}  // namespace

JobOutputFilter::JobOutputFilter(std::size_t stream_limit) : m_stream_limit(stream_limit) {}

JobOutputFilter::~JobOutputFilter() = default;

std::string JobOutputFilter::take_output() {
    return std::exchange(m_output, std::string());
}

bool JobOutputFilter::append_bounded(std::string& target, const char* begin, const char* end,
                                     std::size_t limit) {
    const auto length = static_cast<std::size_t>(end - begin);
    const std::size_t room = target.size() < limit ? limit - target.size() : 0;
    target.append(begin, std::min(length, room));
    return length <= room;
}

void JobOutputFilter::on_output(const char* begin, const char* end) {
    if (!append_bounded(m_output, begin, end, m_stream_limit)) m_overflowed = true;
}

void JobOutputFilter::append_extension(const char* begin, const char* end) {
    // A longer extension can only be unknown; its warning shows the kept part.
    append_bounded(m_extension, begin, end, kMaxExtensionBytes);
}

void JobOutputFilter::scan(const char* data, std::size_t length) {
    const char* run = data;
    const char* const end = data + length;
    for (const char* at = data; at != end; ++at) {
        const char byte = *at;
        switch (m_state) {
            case kText:
                if (byte == '"') {
                    m_state = kString;
                } else if (byte == '#') {
                    if (at != run) on_output(run, at);
                    m_extension.clear();
                    run = at + 1;
                    m_state = kExtension;
                }
                break;
            case kString:
                if (byte == '"') {
                    m_state = kText;
                } else if (byte == '\\') {
                    m_state = kStringEscape;
                }
                break;
            case kStringEscape:
                m_state = kString;
                break;
            case kExtension:
                if (byte == '#') {
                    append_extension(run, at);
                    on_extension(m_extension);
                    m_extension.clear();
                    run = at + 1;
                    m_state = kText;
                } else if (byte == '\\') {
                    // The backslash itself is dropped; the next byte stays in
                    // the run.
                    append_extension(run, at);
                    run = at + 1;
                    m_state = kExtensionEscape;
                }
                break;
            default:
                m_state = kExtension;
                break;
        }
    }
    if (m_state < kExtension) {
        if (run != end) on_output(run, end);
    } else {
        append_extension(run, end);
    }
}

}  // namespace JobEngine
