#pragma once
// The bounded reader and writer of the requests and replies on a queue
// pair's buffer: unsigned 64-bit integers in host byte order and runs of
// bytes, each run after its length, without padding. Every operation tests
// the bound before it copies, comparing a size with the bytes left so that
// no declared length can wrap.
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace zvIPC {

// An allocator whose resize leaves new bytes uninitialised: a queue's message
// buffer is as large as the largest message, and zero-filling it would make
// every page of it resident in every process for as long as the queue lives,
// where only the pages a message reaches need be.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

class IpcExchangeSerializer {
public:
    using buffer_t = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

    // Writing: bounded by the buffer's size.
    explicit IpcExchangeSerializer(buffer_t& buffer) : m_length(0), m_buffer(buffer) {}
    // Reading the first length bytes (at most the buffer's size).
    IpcExchangeSerializer(buffer_t& buffer, std::uint64_t length)
        : m_length(length < buffer.size() ? length : buffer.size()), m_buffer(buffer) {}

    std::uint64_t Position() const { return m_position; }
    std::uint64_t Length() const { return m_length; }

    template <class T>
    void GetSimple(T& value) {
        static_assert(std::is_trivially_copyable<T>::value, "fixed-size values only");
        ReadBytes(&value, sizeof(T));
    }
    // A length and then that many bytes.
    void GetString(std::string& text);
    void GetBytes(std::vector<std::uint8_t>& bytes);

    template <class T>
    void AddSimple(const T& value) {
        static_assert(std::is_trivially_copyable<T>::value, "fixed-size values only");
        if (sizeof(T) > m_buffer.size() - m_position) {
            throw std::runtime_error("IpcExchangeSerializer: AddSimple(T) buffer overflow");
        }
        std::memcpy(m_buffer.data() + m_position, &value, sizeof(T));
        m_position += sizeof(T);
    }
    void Add(const void* data, std::uint64_t size);
    // A length and then the bytes.
    void AddString(const std::string& text);
    void AddBytes(const std::vector<std::uint8_t>& bytes);

private:
    void ReadBytes(void* out, std::uint64_t size);
    // The length of a run that follows; throws when it reaches past the bound.
    std::uint64_t GetRunLength();

    std::uint64_t m_position = 0;
    std::uint64_t m_length;
    buffer_t& m_buffer;
};

}  // namespace zvIPC
