#pragma once
// The exchange objects the transports hand to the queue processors: the
// client side of one exchange (TClientExchangeData, holding the exchange
// buffer it received and frees it) and the server side (TServerExchangeData,
// holding what the peer sent and answering into a buffer its caller owns).
// Each serves the operations of its own direction and throws w32_exception
// 38 from the others.
#include <cstddef>
#include <memory>
#include <sstream>

#include "AsyncRpcCommon/data/MemoryData.h"
#include "AsyncRpcCommon/exchange/ClientCallData.h"
#include "AsyncRpcCommon/exchange/ExchangeBuffer.h"
#include "AsyncRpcCommon/exchange/ManifestExchangeData.h"
#include "AsyncRpcCommon/processors/ServerCallController.h"
#include "core/base/types.h"
#include "core/errors/exceptions.h"

namespace ywAsyncRpcCommon {

namespace detail {
// Throws w32_exception 38 with the operation's signature as its text.
[[noreturn]] void ThrowNotOffered(const char* signature);
}  // namespace detail

// The client side of one exchange: completion event, user data, device ID.
class ClientManifestExchangeData_t : public ClientCallDataEvent_t, public IManifestExchangeData_t {
public:
    utf_string GetDeviceId() const override { return m_deviceId; }
    void SetDeviceId(const utf_string& deviceId) { m_deviceId = deviceId; }

private:
    utf_string m_deviceId;
};
using ClientManifestExchangeData_ptr_t = std::shared_ptr<ClientManifestExchangeData_t>;

template <class Buffer, class Traits = TRpcBufferTraits<Buffer>>
class TClientExchangeData : public ClientManifestExchangeData_t {
public:
    TClientExchangeData() = default;
    ~TClientExchangeData() override { Traits::Clear(m_buffer); }

    // The manifest received: the command block up to its first zero byte,
    // never read past its end.
    utf_string GetInputManifest() const override { return Traits::GetCommand(m_buffer); }
    void SetOutputManifest(const utf_string& text) override { Traits::SetCommand(m_buffer, text); }
    void SetOutputCommand(const char* text, std::size_t size) override {
        Traits::SetCommand(m_buffer, text, size);
    }
    void SetOutputData(const BYTE* data, std::size_t size) override {
        Traits::SetData(m_buffer, data, size);
    }
    void SetOutput(const utf_string& text, const byte_vector_t& data) override {
        SetOutputManifest(text);
        SetOutputData(data.data(), data.size());
    }
    const byte_vector_t& InData() const override { detail::ThrowNotOffered(__PRETTY_FUNCTION__); }
    bool HasInputData() const override { detail::ThrowNotOffered(__PRETTY_FUNCTION__); }
    void ClearInputData() override { detail::ThrowNotOffered(__PRETTY_FUNCTION__); }
    // False, with the vector emptied, when there is no data block.
    bool GetData(byte_vector_t& data) override {
        data = Traits::GetData(m_buffer);
        return !data.empty();
    }
    // Frees both blocks.
    void ClearData() override { Traits::Clear(m_buffer); }
    std::size_t GetDataSize() const override { return m_buffer.dataSize; }
    const BYTE* GetDataPtr() const override { return m_buffer.data; }
    void* GetRpcPtr() override { return &m_buffer; }

    // The names the transports use.
    utf_string GetManifest() const { return GetInputManifest(); }
    void SetCommand(const utf_string& text) { SetOutputManifest(text); }
    void SetCommand(const char* text, std::size_t size) { SetOutputCommand(text, size); }
    void SetData(const BYTE* data, std::size_t size) { SetOutputData(data, size); }

private:
    Buffer m_buffer{};
};

using ClientExchangeData_t = TClientExchangeData<_EXCHANGE_BUFFER_V1>;

// A new, empty client exchange.
ClientManifestExchangeData_ptr_t CreateClientExchangeData();

// The server side of one exchange, as the server queue processor sees it.
class ServerManifestExchangeData_t : public ServerCallDataBase_t, public IManifestExchangeData_t {};
using ServerManifestExchangeData_ptr_t = std::shared_ptr<ServerManifestExchangeData_t>;

template <class Buffer, class Traits = TRpcBufferTraits<Buffer>>
class TServerExchangeData : public ServerManifestExchangeData_t {
public:
    // The output buffer stays the caller's: this object fills it but never
    // frees it (ReleaseOutput does, when asked). A null buffer is refused
    // with w32_exception 22.
    TServerExchangeData(const utf_string& deviceId, const utf_string& manifest, Buffer* output)
        : m_deviceId(deviceId), m_manifest(manifest), m_output(output) {
        if (m_output == nullptr) {
            throw w32_exception(utf_string(__PRETTY_FUNCTION__) + " - no output buffer", ZV_EINVAL);
        }
    }

    // Where the creator writes the bytes the peer sent.
    CMemoryData& GetInputData() { return m_input; }

    utf_string GetDeviceId() const override { return m_deviceId; }
    utf_string GetInputManifest() const override { return m_manifest; }
    void SetOutputManifest(const utf_string& text) override { Traits::SetCommand(*m_output, text); }
    void SetOutputCommand(const char* text, std::size_t size) override {
        Traits::SetCommand(*m_output, text, size);
    }
    void SetOutputData(const BYTE* data, std::size_t size) override {
        Traits::SetData(*m_output, data, size);
    }
    void SetOutput(const utf_string& text, const byte_vector_t& data) override {
        SetOutputManifest(text);
        SetOutputData(data.data(), data.size());
    }
    const byte_vector_t& InData() const override { return m_input.GetBuffer(); }
    // A manifest was received; the bytes are not looked at.
    bool HasInputData() const override { return !m_manifest.empty(); }
    void ClearInputData() override {
        m_manifest.clear();
        m_input.Close();
    }
    bool GetData(byte_vector_t& /*data*/) override { detail::ThrowNotOffered(__PRETTY_FUNCTION__); }
    void ClearData() override { detail::ThrowNotOffered(__PRETTY_FUNCTION__); }
    std::size_t GetDataSize() const override { detail::ThrowNotOffered(__PRETTY_FUNCTION__); }
    const BYTE* GetDataPtr() const override { detail::ThrowNotOffered(__PRETTY_FUNCTION__); }
    void* GetRpcPtr() override { detail::ThrowNotOffered(__PRETTY_FUNCTION__); }

    utf_string ToString(bool /*full*/) const override {
        std::ostringstream text;
        text << "Device ID [" << m_deviceId << "]";
        if (HasInputData()) {
            text << ", Input Manifest size [" << m_manifest.size() << "], input data size ["
                 << m_input.GetBuffer().size() << "]";
        }
        if (m_output->commandSize != 0) {
            text << ", Output Manifest size [" << m_output->commandSize << "], output data size ["
                 << m_output->dataSize << "]";
        }
        return text.str();
    }
    // Frees the output blocks.
    void ReleaseOutput() override { Traits::Clear(*m_output); }

    // The names the transports use.
    utf_string GetManifest() const { return GetInputManifest(); }
    void SetCommand(const utf_string& text) { SetOutputManifest(text); }
    void SetCommand(const char* text, std::size_t size) { SetOutputCommand(text, size); }
    void SetData(const BYTE* data, std::size_t size) { SetOutputData(data, size); }
    utf_string GetDescription() const { return ToString(true); }

private:
    const utf_string m_deviceId;
    utf_string m_manifest;
    CMemoryData m_input;
    Buffer* const m_output;
};

using ServerExchangeData_t = TServerExchangeData<_EXCHANGE_BUFFER_V1>;

}  // namespace ywAsyncRpcCommon
