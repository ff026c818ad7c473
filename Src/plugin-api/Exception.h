#pragma once
// The plug-in API's exception type.
#include <string>

#include "core/errors/BasicException.h"

namespace zv {
namespace agent {

class Exception : public zv::basic_exception<std::string> {
public:
    using basic_exception::basic_exception;
};

}  // namespace agent
}  // namespace zv
