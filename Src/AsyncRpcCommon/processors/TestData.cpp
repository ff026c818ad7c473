#include "AsyncRpcCommon/processors/TestData.h"

#include <iostream>
#include <sstream>

#include "AsyncRpcCommon/data/FileData.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "core/security/random.h"

namespace ywAsyncRpcCommon {

namespace {
constexpr DWORD kRandomFailure = 6;
constexpr std::size_t kPatternSize = 256;
}  // namespace

CMemoryDataThrow::position_t CMemoryDataThrow::Write(position_t pos, const BYTE* data,
                                                     std::size_t n) {
    return CMemoryData::Write(pos, data, n);
}

CMemoryDataThrow::position_t CMemoryDataThrow::Read(position_t pos, std::size_t n,
                                                    byte_vector_t& out) {
    return CMemoryData::Read(pos, n, out);
}

void CMemoryDataThrow::RandomThrow(const utf_string& text) {
    if (ywCore::CryptoRandom::GetRandom() % 20 != 1) return;
    const utf_string message = "throw: [" + text + "]";
    YW_LOG_INFO << message;
    std::cout << message << '\n' << std::flush;
    throw w32_exception(message, kRandomFailure);
}

IDataExchange_ptr_t TestDataCreator::Create(bool inMemory, const utf_string& name,
                                            const CPropertyMap& properties) {
    if (inMemory || name.empty()) return std::make_shared<CMemoryDataThrow>(name, properties);
    return std::make_shared<CFileData>(name, properties,
                                       CFileData::CreateNew | CFileData::DeleteOnClose, 0, 1);
}

IDataExchange_ptr_t BuildTestDataExact(const IDataCreator_ptr_t& creator, int index,
                                       std::size_t size, bool inMemory, const utf_char* prefix) {
    byte_vector_t pattern(kPatternSize);
    for (std::size_t i = 0; i < kPatternSize; ++i) pattern[i] = static_cast<BYTE>(i);

    std::ostringstream name;
    if (prefix != nullptr) name << prefix << ' ';
    name << "Data - #" << index << " size (" << size << ") - mem (" << (inMemory ? "1" : "0")
         << ")";
    CPropertyMap properties;
    for (int k = 0; k < 3; ++k) {
        properties.Set("Property(" + std::to_string(k) + ")", std::to_string(k));
    }
    const IDataExchange_ptr_t data = creator->Create(inMemory, name.str(), properties);

    // A write that adds nothing ends the fill: the object cannot grow.
    for (IDataExchange::position_t length = data->Length(); length < size;) {
        const std::size_t rest = size - static_cast<std::size_t>(length);
        if (rest > kPatternSize) {
            data->Write(pattern);
        } else {
            data->Write(pattern.data(), rest);
        }
        const IDataExchange::position_t grown = data->Length();
        if (grown <= length) {
            YW_LOG_WARN << "data object [" << data->GetName() << "] stopped growing at [" << grown
                        << "] of [" << size << "] bytes";
            break;
        }
        length = grown;
    }

    std::ostringstream message;
    message << "Data stream was generated: [" << data->GetName() << "], size [" << data->Length()
            << "]\n";
    YW_LOG_INFO << message.str();
    std::cout << message.str() << std::flush;
    return data;
}

IDataExchange_ptr_t BuildTestData(const IDataCreator_ptr_t& creator, int index, std::size_t size,
                                  bool inMemory, const utf_char* prefix) {
    if (size != 0) size = ywCore::CryptoRandom::GetRandom() % size + size / 2;
    return BuildTestDataExact(creator, index, size, inMemory, prefix);
}

utf_string SleepSeedText(int sleep, int seed) {
    return "Sleep [" + std::to_string(sleep) + "]. Seed[" + std::to_string(seed) + "].";
}

}  // namespace ywAsyncRpcCommon
