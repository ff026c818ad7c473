#pragma once
// Factories of data objects: the queue layer asks one for every object it
// receives.
#include <memory>

#include "AsyncRpcCommon/data/DataExchange.h"
#include "AsyncRpcCommon/message/PropertyMap.h"
#include "core/base/types.h"

namespace ywAsyncRpcCommon {

class IDataCreator {
public:
    virtual ~IDataCreator() = default;
    virtual IDataExchange_ptr_t Create(bool inMemory, const utf_string& name,
                                       const CPropertyMap& properties) = 0;
};
using IDataCreator_ptr_t = std::shared_ptr<IDataCreator>;

class DefaultDataCreator : public IDataCreator {
public:
    // In memory when asked or when there is no name; otherwise a new
    // temporary file that is deleted with its last holder.
    IDataExchange_ptr_t Create(bool inMemory, const utf_string& name,
                               const CPropertyMap& properties) override;
};

}  // namespace ywAsyncRpcCommon
