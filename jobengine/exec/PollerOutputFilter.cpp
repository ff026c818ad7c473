#include "jobengine/exec/PollerOutputFilter.h"

#include "core/logging/logsite.h"
#include "jobengine/records/LogExcerpt.h"

namespace JobEngine {

namespace {
const char* const kProgressBeginMarker = "PROGRESS::BEGIN";
const char* const kProgressEndMarker = "PROGRESS::END";
}  // namespace

PollerOutputFilter::PollerOutputFilter(const zv::uuid::uuid_t& exec_id,
                                       const ProgressProc_t& progress, std::size_t stream_limit)
    : JobOutputFilter(stream_limit), m_exec_id(exec_id), m_progress_proc(progress) {}

PollerOutputFilter::~PollerOutputFilter() = default;

void PollerOutputFilter::on_output(const char* begin, const char* end) {
    if (m_mode == 0) {
        JobOutputFilter::on_output(begin, end);
    } else if (m_mode == 1 && !m_progress_overflowed) {
        if (!append_bounded(m_progress, begin, end, stream_limit())) {
            // The block is lost anyway; do not hold what was kept of it.
            m_progress_overflowed = true;
            std::string().swap(m_progress);
        }
    }
}

void PollerOutputFilter::on_extension(const std::string& extension) {
    if (extension == kProgressBeginMarker) {
        if (m_mode != 0) {
            YW_LOG_WARN << "Detected begin of progress information inside of not finished other "
                           "progress";
        } else {
            YW_LOG_VERBOSE << "Detected start of progress information in process output";
        }
        m_progress.clear();
        m_progress_overflowed = false;
        m_mode = 1;
    } else if (extension == kProgressEndMarker) {
        if (m_mode != 1) {
            YW_LOG_ERROR << "Detected end of progress information without previous progress begin";
            return;
        }
        m_mode = 0;
        if (m_progress_overflowed) {
            YW_LOG_ERROR << "progress block exceeds the limit of [" << stream_limit() << "] bytes";
            return;
        }
        YW_LOG_VERBOSE << "Detected end of progress information in process output:\n"
                       << LogExcerpt(m_progress);
        if (m_progress_proc) m_progress_proc(m_exec_id, m_progress);
    } else {
        YW_LOG_WARN << "Detected unknown output extension #" << extension << "# - ignored";
    }
}

}  // namespace JobEngine
