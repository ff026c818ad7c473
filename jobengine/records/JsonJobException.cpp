#include "jobengine/records/JsonJobException.h"

namespace JobEngine {

JsonJobException::JsonJobException(const std::string& text) : std::runtime_error(text) {}

// Defined here so that the class has one home for its vtable.
JsonJobException::~JsonJobException() = default;

}  // namespace JobEngine
