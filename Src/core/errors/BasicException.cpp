#include "core/errors/BasicException.h"

#include "core/errors/ErrorText.h"

namespace zv {

template <class StringT>
basic_exception<StringT>::basic_exception(const typename StringT::value_type* message)
    : m_message(message ? StringT(message) : StringT()) {}

template <class StringT>
basic_exception<StringT>::~basic_exception() = default;

template <class StringT>
const char* basic_exception<StringT>::what() const noexcept {
    return m_message.c_str();
}

template class basic_exception<std::string>;

error_code_exception::error_code_exception(const std::string& prefix, const std::error_code& code)
    : basic_exception<std::string>(FormatErrorCodeMessage(prefix, code)), m_code(code) {}

error_code_exception::~error_code_exception() = default;

}  // namespace zv
