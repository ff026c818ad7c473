#pragma once
// An exchange client that counts its unbinds and is bound until the first;
// every other call does nothing. Its Unbind may throw after counting.
#include <stdexcept>

#include "idle_exchange_client.h"

namespace provtest {

class CountingClient : public rpctest::IdleExchangeClient {
public:
    explicit CountingClient(bool throwOnUnbind = false) : m_throw(throwOnUnbind) {}
    void Unbind() override {
        IdleExchangeClient::Unbind();
        if (m_throw) throw std::runtime_error("unbind refused");
    }

private:
    const bool m_throw;
};

}  // namespace provtest
