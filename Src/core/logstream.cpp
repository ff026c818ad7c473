#include "core/logstream.h"

#include <string>

#include "core/logger.h"

namespace ywCore {

template <class CharT>
int basic_logbuf<CharT>::sync() {
    if (m_trim) {
        while (!m_text.empty() && m_trim(m_text.back())) m_text.pop_back();
    }
    if (!m_text.empty()) {
        // Emptied before the hand-over, so that a line logged from inside
        // the logger on this stream starts afresh.
        std::basic_string<CharT> text;
        text.swap(m_text);
        logger::instance()->log_message(m_level, text.c_str(), m_force);
    }
    return 0;
}

template class basic_logbuf<char>;
template class basic_logbuf<wchar_t>;

}  // namespace ywCore
