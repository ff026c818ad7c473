#include "plugin-api/Plugin.h"

#include "plugin-api/PluginImpl.h"

namespace zv {
namespace agent {

Plugin::Plugin(int argc, const char* const* argv)
    : m_impl(std::make_unique<PluginImpl>(argc, argv)) {}

Plugin::~Plugin() = default;

bool Plugin::GetArgument(const std::string& key, std::string& value) {
    return m_impl->GetArgument(key, value);
}

int Plugin::AddMessageCallback(MessageCallback callback) {
    return m_impl->AddMessageCallback(std::move(callback));
}

int Plugin::AddMessageFailedCallback(MessageCallback callback) {
    return m_impl->AddMessageFailedCallback(std::move(callback));
}

int Plugin::AddConfigCallback(ConfigCallback callback) {
    return m_impl->AddConfigCallback(std::move(callback));
}

void Plugin::Run() {
    m_impl->Run();
}

void Plugin::RunAsync(DoneCb done) {
    m_impl->RunAsync(*this, std::move(done));
}

void Plugin::Stop() {
    m_impl->Stop();
}

void Plugin::Send(MessagePtr message) {
    m_impl->Send(std::move(message));
}

MessagePtr Plugin::CreateMessage(const std::string& messageType, const std::string& recipient) {
    return m_impl->CreateMessage(messageType, recipient);
}

MessagePtr Plugin::CreateMessage(const std::string& messageType, std::int32_t& unused,
                                 const std::string& recipient) {
    return m_impl->CreateMessage(messageType, unused, recipient);
}

MessagePtr Plugin::CreateResponse(MessagePtr request) {
    return m_impl->CreateResponse(std::move(request));
}

MessagePtr Plugin::CreateResponse(const Message& request) {
    return m_impl->CreateResponse(request);
}

std::string Plugin::GetAgentDeviceId() {
    return m_impl->GetAgentDeviceId();
}

std::string Plugin::GetAmsDeviceId() {
    return m_impl->GetAmsDeviceId();
}

}  // namespace agent
}  // namespace zv
