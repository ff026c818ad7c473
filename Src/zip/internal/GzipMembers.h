#pragma once
// The gzip decompressor of the filter chains. zlib reads each member (its
// header, deflate data, CRC-32 and length are checked), and members follow
// one another as RFC 1952 allows. After the last member only zero bytes may
// follow, up to the end of the input, as tape and block devices pad a
// stream; any other byte after a member that does not begin a new member
// fails, as does an input that ends inside a member.
//
// Boost's gzip filter starts a new member at whatever byte follows one, so a
// padded stream fails there; zlib says exactly where a member ends.
#include <zlib.h>

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/read.hpp>
#include <cstddef>
#include <ios>
#include <memory>
#include <vector>

namespace zvZip {
namespace detail {

// The state of one decompression: zlib's stream, the input buffer and where
// the input stands. Failures are thrown as Boost's gzip_error or zlib_error,
// or std::bad_alloc.
class GzipMembers {
public:
    explicit GzipMembers(std::size_t bufferBytes);
    ~GzipMembers();
    GzipMembers(const GzipMembers&) = delete;
    GzipMembers& operator=(const GzipMembers&) = delete;

    // Whether the buffered input is used up and more may come.
    bool NeedsInput() const { return m_stream.avail_in == 0 && !m_inputEnded; }
    char* Buffer() { return m_buffer.data(); }
    std::streamsize BufferSize() const { return static_cast<std::streamsize>(m_buffer.size()); }
    // `count` bytes were read into the buffer; -1 marks the end of the input.
    void Supplied(std::streamsize count);
    // Moves on with the buffered input, writing at most `size` bytes to
    // `output`; returns the count written.
    std::streamsize Step(char* output, std::streamsize size);
    bool Done() const { return m_phase == Phase::Done; }

private:
    enum class Phase { InMember, AfterMember, Padding, Done };

    z_stream m_stream{};
    std::vector<char> m_buffer;
    bool m_inputEnded = false;
    Phase m_phase = Phase::InMember;
};

// The Boost.Iostreams input filter over GzipMembers. Chains copy their
// filters; the copies share one state.
class GzipMembersDecompressor {
public:
    using char_type = char;
    using category = boost::iostreams::multichar_input_filter_tag;

    explicit GzipMembersDecompressor(std::size_t bufferBytes)
        : m_state(std::make_shared<GzipMembers>(bufferBytes)) {}

    template <class Source>
    std::streamsize read(Source& source, char* output, std::streamsize size) {
        GzipMembers& state = *m_state;
        std::streamsize produced = 0;
        while (produced < size && !state.Done()) {
            if (state.NeedsInput()) {
                const std::streamsize got =
                    boost::iostreams::read(source, state.Buffer(), state.BufferSize());
                // 0: nothing without blocking now; the chain asks again.
                if (got == 0) break;
                state.Supplied(got);
            }
            produced += state.Step(output + produced, size - produced);
        }
        return produced == 0 && state.Done() ? -1 : produced;
    }

private:
    std::shared_ptr<GzipMembers> m_state;
};

}  // namespace detail
}  // namespace zvZip
