#pragma once
// One exchange as a transport holds it: the manifest text and bytes received
// from the peer, and the manifest text and bytes to send back. The queue
// processors reach an exchange only through this interface. A transport's
// side serves the operations of its direction and throws w32_exception 38
// from the others.
#include <cstddef>

#include "AsyncRpcCommon/data/DataExchange.h"
#include "core/base/types.h"

namespace ywAsyncRpcCommon {

// The code of an operation that an exchange data does not offer.
constexpr DWORD kExchangeOperationNotOffered = 38;

class IManifestExchangeData_t {
public:
    virtual ~IManifestExchangeData_t() = default;

    // The peer's device ID.
    virtual utf_string GetDeviceId() const = 0;
    // The manifest text received.
    virtual utf_string GetInputManifest() const = 0;
    // The manifest text to send, stored with its terminating zero; an empty
    // text stores none.
    virtual void SetOutputManifest(const utf_string& text) = 0;
    // Exactly size bytes as the manifest to send.
    virtual void SetOutputCommand(const char* text, std::size_t size) = 0;
    // The bytes to send; a null pointer or size 0 stores none.
    virtual void SetOutputData(const BYTE* data, std::size_t size) = 0;
    virtual void SetOutput(const utf_string& text, const byte_vector_t& data) = 0;
    // The bytes received.
    virtual const byte_vector_t& InData() const = 0;
    // A manifest text was received.
    virtual bool HasInputData() const = 0;
    // Empties the manifest text and the bytes received.
    virtual void ClearInputData() = 0;
    virtual bool GetData(byte_vector_t& data) = 0;
    virtual void ClearData() = 0;
    virtual std::size_t GetDataSize() const = 0;
    virtual const BYTE* GetDataPtr() const = 0;
    virtual void* GetRpcPtr() = 0;
};

}  // namespace ywAsyncRpcCommon
