#pragma once
// Stand-in, replaced when the HTTP server work is built: one attempt to
// start the local HTTP(S) server, logged; no retries.
#include "core/threading/threadwork.h"

class HttpServerWork : public ywCore::threadwork {
public:
    HttpServerWork() : threadwork("HttpServerWork") {}
    void execute() override;
};
