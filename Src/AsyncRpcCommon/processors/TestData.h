#pragma once
// Data objects with generated content, for exercising transfers: a memory
// object with a random-failure routine, a creator that makes them, and
// objects filled with a fixed byte pattern.
#include <cstddef>

#include "AsyncRpcCommon/data/DataCreator.h"
#include "AsyncRpcCommon/data/MemoryData.h"
#include "core/base/types.h"

namespace ywAsyncRpcCommon {

class CMemoryDataThrow : public CMemoryData {
public:
    CMemoryDataThrow(const utf_string& name, const CPropertyMap& properties)
        : CMemoryData(name, properties) {}

    using CMemoryData::Read;
    using CMemoryData::Write;
    position_t Write(position_t pos, const BYTE* data, std::size_t n) override;
    position_t Read(position_t pos, std::size_t n, byte_vector_t& out) override;

    // Throws w32_exception 6 "throw: [<text>]" once in twenty calls.
    void RandomThrow(const utf_string& text);
};

class TestDataCreator : public IDataCreator {
public:
    // As the default creator, with CMemoryDataThrow for memory objects.
    IDataExchange_ptr_t Create(bool inMemory, const utf_string& name,
                               const CPropertyMap& properties) override;
};

// A new object of exactly size bytes: 0..255 repeated. A null prefix gives
// a name without it.
IDataExchange_ptr_t BuildTestDataExact(const IDataCreator_ptr_t& creator, int index,
                                       std::size_t size, bool inMemory, const utf_char* prefix);
// As BuildTestDataExact with a random size between size / 2 and
// size / 2 + size - 1 (0 stays 0).
IDataExchange_ptr_t BuildTestData(const IDataCreator_ptr_t& creator, int index, std::size_t size,
                                  bool inMemory, const utf_char* prefix);
utf_string SleepSeedText(int sleep, int seed);

}  // namespace ywAsyncRpcCommon
