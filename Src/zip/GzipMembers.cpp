#include "zip/internal/GzipMembers.h"

#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filter/zlib.hpp>
#include <new>

namespace zvZip {
namespace detail {

namespace {

namespace io = boost::iostreams;

// The first byte of every gzip member.
constexpr unsigned char kGzipId1 = 0x1F;
// zlib reads gzip, and only gzip, with a 15-bit window.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;

[[noreturn]] void RaiseZlib(int result) {
    if (result == Z_MEM_ERROR) throw std::bad_alloc();
    throw io::zlib_error(result);
}

}  // namespace

GzipMembers::GzipMembers(std::size_t bufferBytes) : m_buffer(bufferBytes) {
    const int result = inflateInit2(&m_stream, kGzipWindowBits);
    if (result != Z_OK) RaiseZlib(result);
}

GzipMembers::~GzipMembers() {
    inflateEnd(&m_stream);
}

void GzipMembers::Supplied(std::streamsize count) {
    if (count < 0) {
        m_inputEnded = true;
        return;
    }
    m_stream.next_in = reinterpret_cast<Bytef*>(m_buffer.data());
    m_stream.avail_in = static_cast<uInt>(count);
}

std::streamsize GzipMembers::Step(char* output, std::streamsize size) {
    switch (m_phase) {
        case Phase::InMember: {
            m_stream.next_out = reinterpret_cast<Bytef*>(output);
            m_stream.avail_out = static_cast<uInt>(size);
            const int result = inflate(&m_stream, Z_NO_FLUSH);
            const std::streamsize produced =
                size - static_cast<std::streamsize>(m_stream.avail_out);
            if (result == Z_STREAM_END) {
                m_phase = Phase::AfterMember;
            } else if (result == Z_BUF_ERROR) {
                // No progress: zlib wants input, and there is none left.
                if (m_inputEnded && m_stream.avail_in == 0) {
                    throw io::gzip_error(io::gzip::bad_footer);
                }
            } else if (result != Z_OK) {
                RaiseZlib(result);
            }
            return produced;
        }
        case Phase::AfterMember:
            if (m_stream.avail_in == 0) {
                if (m_inputEnded) m_phase = Phase::Done;
                return 0;
            }
            if (*m_stream.next_in == kGzipId1) {
                // Another member; zlib checks the rest of its header.
                const int result = inflateReset(&m_stream);
                if (result != Z_OK) RaiseZlib(result);
                m_phase = Phase::InMember;
            } else if (*m_stream.next_in == 0) {
                m_phase = Phase::Padding;
            } else {
                throw io::gzip_error(io::gzip::bad_header);
            }
            return 0;
        case Phase::Padding:
            while (m_stream.avail_in != 0 && *m_stream.next_in == 0) {
                ++m_stream.next_in;
                --m_stream.avail_in;
            }
            if (m_stream.avail_in != 0) throw io::gzip_error(io::gzip::bad_header);
            if (m_inputEnded) m_phase = Phase::Done;
            return 0;
        case Phase::Done:
            return 0;
    }
    return 0;
}

}  // namespace detail
}  // namespace zvZip
