#pragma once
// The failure of setting up a connection (a TLS context that cannot be
// built with the configured protocol or cipher list); carries its message
// only.
#include <string>

#include "core/errors/BasicException.h"

namespace zv {
namespace connection {

class exception : public basic_exception<std::string> {
public:
    explicit exception(std::string message) : basic_exception<std::string>(std::move(message)) {}
    ~exception() override;
};

}  // namespace connection
}  // namespace zv
