#include "jobengine/exec/JobOutputFilter.h"

#include <algorithm>
#include <string>
#include <utility>

namespace JobEngine {

namespace {
// The filter's states: result text, inside a JSON string, after a backslash
// in a string, inside an extension, after a backslash in an extension.
enum : unsigned int {
    kScanText = 0,
    kScanString = 1,
    kScanStringEscape = 2,
    kScanExtension = 3,
    kScanExtensionEscape = 4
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
            case kScanText:
                if (byte == '"') {
                    m_state = kScanString;
                } else if (byte == '#') {
                    if (at != run) on_output(run, at);
                    m_extension.clear();
                    run = at + 1;
                    m_state = kScanExtension;
                }
                break;
            case kScanString:
                if (byte == '"') {
                    m_state = kScanText;
                } else if (byte == '\\') {
                    m_state = kScanStringEscape;
                }
                break;
            case kScanStringEscape:
                m_state = kScanString;
                break;
            case kScanExtension:
                if (byte == '#') {
                    append_extension(run, at);
                    on_extension(m_extension);
                    m_extension.clear();
                    run = at + 1;
                    m_state = kScanText;
                } else if (byte == '\\') {
                    // The backslash itself is dropped; the next byte stays in
                    // the run.
                    append_extension(run, at);
                    run = at + 1;
                    m_state = kScanExtensionEscape;
                }
                break;
            default:
                m_state = kScanExtension;
                break;
        }
    }
    if (m_state < kScanExtension) {
        if (run != end) on_output(run, end);
    } else {
        append_extension(run, end);
    }
}

std::string JobOutputFilter::output_limit_text(std::size_t limit) {
    return "job output exceeds the limit of [" + std::to_string(limit) + "] bytes";
}

std::string JobOutputFilter::error_limit_text(std::size_t limit) {
    return "job standard error exceeds the limit of [" + std::to_string(limit) + "] bytes";
}

}  // namespace JobEngine
