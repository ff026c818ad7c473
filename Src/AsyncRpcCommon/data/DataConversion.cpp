#include "AsyncRpcCommon/data/DataConversion.h"

#include <algorithm>
#include <string>

#include "AsyncRpcCommon/Limits.h"
#include "AsyncRpcCommon/data/FileData.h"
#include "AsyncRpcCommon/data/MemoryData.h"
#include "AsyncRpcCommon/xml/XmlParameters.h"
#include "core/errors/exceptions.h"
#include "core/logging/logsite.h"
#include "core/settings/fileutils.h"
#include "zip/Compression.h"

namespace ywAsyncRpcCommon {

namespace {

// The packed bytes go to the data object in writes of this size.
constexpr std::size_t kPackedWriteBytes = 64 * 1024;

bool IsGzip(const IDataExchange& data) {
    return zv::string::iequal(data.GetCompression(), kGzipCompression);
}

// Deflate packs at most about 1032 bytes into one.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

// The unpacked size a gzip stream declares (its last member's size field,
// modulo 2^32), as a hint for the text's room: never above the bound, nor
// above what deflate can unpack the bytes to. 0 for bytes too short.
std::size_t UnpackedSizeHint(const byte_vector_t& packed, std::uint64_t bound) {
    if (packed.size() < 18) return 0;
    const unsigned char* tail = packed.data() + packed.size() - 4;
    const std::uint64_t declared = std::uint64_t{tail[0]} | std::uint64_t{tail[1]} << 8 |
                                   std::uint64_t{tail[2]} << 16 | std::uint64_t{tail[3]} << 24;
    const std::uint64_t most = std::min<std::uint64_t>(bound, packed.size() * kMaxDeflateRatio);
    return static_cast<std::size_t>(std::min(declared, most));
}

}  // namespace

IDataExchange_ptr_t PropertyMapToData(IDataCreator& creator, const CPropertyMap& map, bool inMemory,
                                      const utf_string& name, const CPropertyMap& properties,
                                      bool compress, std::uint64_t maxTextBytes) {
    const utf_string text = map.empty()
                                ? utf_string()
                                : CXmlParameters::MapToXml(map, kPropertyMapXmlRoot, maxTextBytes);
    return TextToData(creator, text, inMemory, name, properties, compress);
}

IDataExchange_ptr_t PropertyMapToData(const CPropertyMap& map, bool inMemory,
                                      const utf_string& name, const CPropertyMap& properties,
                                      bool compress, std::uint64_t maxTextBytes) {
    DefaultDataCreator creator;
    return PropertyMapToData(creator, map, inMemory, name, properties, compress, maxTextBytes);
}

IDataExchange_ptr_t TextToData(IDataCreator& creator, const utf_string& text, bool inMemory,
                               const utf_string& name, const CPropertyMap& properties,
                               bool compress) {
    IDataExchange_ptr_t data = creator.Create(inMemory, name, properties);
    if (!text.empty()) WriteDataText(data, text, compress);
    return data;
}

bool WriteDataText(const IDataExchange_ptr_t& data, const utf_string& text, bool compress) {
    if (text.empty()) return false;
    const auto* bytes = reinterpret_cast<const BYTE*>(text.data());
    if (compress) {
        // Written as it is packed: a large text (a message's properties)
        // never has a whole packed copy in memory beside it.
        byte_vector_t pending;
        pending.reserve(kPackedWriteBytes);
        IDataExchange::position_t at = 0;
        zvZip::Compress::GZipData(bytes, text.size(), [&](const BYTE* chunk, std::size_t n) {
            pending.insert(pending.end(), chunk, chunk + n);
            if (pending.size() < kPackedWriteBytes) return;
            at = data->Write(at, pending);
            pending.clear();
        });
        if (!pending.empty()) data->Write(at, pending);
        data->GetProperties().Set(kCompressedProperty, kGzipCompression);
    } else {
        data->Write(0, bytes, text.size());
    }
    return true;
}

bool DataToPropertyMap(const IDataExchange_ptr_t& data, CPropertyMap& map) {
    utf_string text;
    if (!ReadDataText(data, text)) return false;
    if (text.empty()) {
        map.Clear();
        return true;
    }
    return CXmlParameters::XmlToMap(text, map, kPropertyMapXmlRoot);
}

bool ReadDataText(const IDataExchange_ptr_t& data, utf_string& text) {
    if (!data) return false;
    const IDataExchange::position_t length = data->Length();
    if (length == 0) {
        text.clear();
        return true;
    }
    const DataLimits_t limits = GetDataLimits();
    if (length > limits.maxMemoryDataBytes) {
        const utf_string error = zvZip::LimitExceededText(limits.maxMemoryDataBytes);
        YW_LOG_WARN << "data [" << data->GetName() << "] of [" << length << "] bytes: " << error;
        throw w32_exception(error, kErrorTooLarge);
    }
    // An object in memory is read where it is: a copy of its bytes would
    // be one more whole form of a large message beside the text.
    const auto* memory = dynamic_cast<const CMemoryData*>(data.get());
    byte_vector_t bytes;
    if (memory == nullptr) {
        data->Read(0, static_cast<std::size_t>(length), bytes);
    } else {
        // Where a read of the whole would have left it.
        data->SetPosition(length);
    }
    const byte_vector_t& stored = memory != nullptr ? memory->GetBuffer() : bytes;
    if (IsGzip(*data)) {
        // Unpacked straight into the text, made at the size the stream
        // declares: neither a byte vector beside the text nor a text that
        // grows by doubling (which holds the old and the new block at once)
        // is made. The failures are those of GunZipData.
        utf_string unpacked;
        unpacked.reserve(UnpackedSizeHint(stored, limits.maxGunzipToMemoryBytes));
        zvZip::Decompress::GunZipData(
            stored.data(), stored.size(),
            [&unpacked](const BYTE* chunk, std::size_t n) {
                unpacked.append(reinterpret_cast<const char*>(chunk), n);
            },
            limits.maxGunzipToMemoryBytes);
        byte_vector_t().swap(bytes);
        text.swap(unpacked);
    } else {
        text.assign(stored.begin(), stored.end());
    }
    return true;
}

IFileHolder_ptr_t GetDataAsFile(const IDataExchange_ptr_t& data, const utf_string& fileName) {
    if (!data) return IFileHolder_ptr_t();
    const bool packed = IsGzip(*data);
    IFileHolder_ptr_t first = data->GetAsFile(nullptr);
    if (packed) {
        const utf_string target =
            fileName.empty() ? MakeTempFilePath(first->GetFileName(), 0) : fileName;
        // The packed file would be replaced, then deleted with the holder.
        if (ywCore::IsSameFile(target, first->GetFileName())) {
            const utf_string error =
                "the unpacked file [" + target + "] would replace the packed file";
            YW_LOG_WARN << "data [" << data->GetName() << "]: " << error;
            throw w32_exception(error, 22);
        }
        // The unpacking writes a temporary file and renames it to the target
        // only when it is complete, so a failure leaves the target as it was:
        // the deleting holder is made only once the target is ours.
        zvZip::Decompress::GunZipFile(first->GetFileName(), target,
                                      GetDataLimits().maxGunzipToFileBytes);
        return std::make_shared<FileHolder_t>(target, true);
    }
    if (!fileName.empty()) {
        first.reset();
        return data->GetAsFile(fileName);
    }
    return first;
}

}  // namespace ywAsyncRpcCommon
