#include "AsyncRpcCommon/data/DataCreator.h"

#include "AsyncRpcCommon/data/FileData.h"
#include "AsyncRpcCommon/data/MemoryData.h"

namespace ywAsyncRpcCommon {

IDataExchange_ptr_t DefaultDataCreator::Create(bool inMemory, const utf_string& name,
                                               const CPropertyMap& properties) {
    if (inMemory || name.empty()) return std::make_shared<CMemoryData>(name, properties);
    return std::make_shared<CFileData>(name, properties,
                                       CFileData::CreateNew | CFileData::DeleteOnClose, 0, 1);
}

}  // namespace ywAsyncRpcCommon
