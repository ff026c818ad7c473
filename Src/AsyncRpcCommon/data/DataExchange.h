#pragma once
// A data object: a named byte sequence with a read/write position and a
// small property map, held in memory (CMemoryData) or in a file (CFileData).
// Data objects live in shared pointers and are used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "AsyncRpcCommon/data/FileHolder.h"
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "core/base/types.h"

namespace ywAsyncRpcCommon {

using byte_vector_t = std::vector<unsigned char>;

// The data property that tells how the bytes are packed; "gz" means a gzip
// stream of the real content.
constexpr const utf_char* kCompressedProperty = "compressed";
constexpr const utf_char* kGzipCompression = "gz";

class IDataExchange {
public:
    // Byte positions and lengths.
    using position_t = std::uint64_t;

    virtual ~IDataExchange() = default;

    // Writes at pos; returns the position after the last byte written.
    virtual position_t Write(position_t pos, const byte_vector_t& data) = 0;
    virtual position_t Write(position_t pos, const BYTE* data, std::size_t n) = 0;
    // Reads up to n bytes from pos into out; returns the position after the
    // last byte read.
    virtual position_t Read(position_t pos, std::size_t n, byte_vector_t& out) = 0;
    virtual bool IsClosed() const = 0;
    virtual bool IsInMemory() const = 0;
    virtual bool IsDeleteOnClose() const = 0;
    virtual bool SetDeleteOnClose(bool deleteOnClose) = 0;
    // The content as a file; a null or empty name asks for no particular name.
    virtual IFileHolder_ptr_t GetAsFile(const utf_char* name) = 0;
    virtual IFileHolder_ptr_t GetAsFile(const utf_string& name) = 0;
    virtual utf_string GetName() const = 0;
    virtual void SetName(const utf_string& name) = 0;
    virtual const CPropertyMap& GetProperties() const = 0;
    virtual CPropertyMap& GetProperties() = 0;
    virtual position_t Length() = 0;
    virtual void Flush() = 0;
    virtual void Close() = 0;
    virtual position_t GetPosition() const = 0;
    // Returns the previous position; no bounds test.
    virtual position_t SetPosition(position_t pos) = 0;
    // At the current position, which moves behind the bytes.
    virtual position_t Write(const byte_vector_t& data) = 0;
    virtual position_t Write(const BYTE* data, std::size_t n) = 0;
    virtual position_t Read(std::size_t n, byte_vector_t& out) = 0;
    // The data property "compressed", empty when absent.
    virtual utf_string GetCompression() const = 0;
    // Lets go of what the object holds open between uses (the descriptor of
    // a file) without closing the object: the next use opens it again.
    // Nothing here.
    virtual void ReleaseHandle() {}
};
using IDataExchange_ptr_t = std::shared_ptr<IDataExchange>;

// What every data object shares: name, properties, current position, and
// the forms of the operations that reduce to the positioned ones.
class DataExchangeBase : public IDataExchange {
public:
    DataExchangeBase() = default;
    explicit DataExchangeBase(const utf_char* name) : m_name(name ? name : "") {}
    explicit DataExchangeBase(const utf_string& name) : m_name(name) {}
    DataExchangeBase(const utf_string& name, const CPropertyMap& properties)
        : m_name(name), m_properties(properties) {}

    using IDataExchange::Read;
    using IDataExchange::Write;

    position_t Write(position_t pos, const byte_vector_t& data) override {
        return Write(pos, data.data(), data.size());
    }
    IFileHolder_ptr_t GetAsFile(const utf_string& name) override { return GetAsFile(name.c_str()); }
    using IDataExchange::GetAsFile;
    utf_string GetName() const override { return m_name; }
    void SetName(const utf_string& name) override { m_name = name; }
    const CPropertyMap& GetProperties() const override { return m_properties; }
    CPropertyMap& GetProperties() override { return m_properties; }
    position_t GetPosition() const override { return m_position; }
    position_t SetPosition(position_t pos) override;
    position_t Write(const byte_vector_t& data) override { return Write(data.data(), data.size()); }
    position_t Write(const BYTE* data, std::size_t n) override;
    position_t Read(std::size_t n, byte_vector_t& out) override;
    utf_string GetCompression() const override;

private:
    position_t m_position = 0;
    utf_string m_name;
    CPropertyMap m_properties;
};

}  // namespace ywAsyncRpcCommon
