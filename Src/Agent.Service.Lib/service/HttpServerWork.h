#pragma once
// The thread work that brings up the local HTTP(S) server of the service:
// it replaces any server held by a fresh one from the current settings and
// retries a failed start after a pause for as long as its pool runs.
#include "core/base/types.h"
#include "core/threading/threadwork.h"

class HttpServerWork : public ywCore::threadwork {
public:
    static constexpr DWORD kDefaultRetryPauseMs = 30000;

    explicit HttpServerWork(DWORD retryPauseMs = kDefaultRetryPauseMs);
    ~HttpServerWork() override;

    void execute() override;
    // Waits out the pause before the next attempt: 0 to try again,
    // 0xFFFFFFFF to give up (the pool shut down or has no shutdown event).
    DWORD WaitAndRetry();

private:
    const DWORD m_retryPauseMs;
};
