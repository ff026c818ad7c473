#pragma once
// Exceptions of the zv namespace: one message text, plus an error code for
// failures of system calls.
#include <exception>
#include <string>
#include <system_error>

namespace zv {

template <class StringT>
class basic_exception : public std::exception {
public:
    explicit basic_exception(StringT message) : m_message(std::move(message)) {}
    // A C string; a null pointer gives an empty message (a string made from
    // one would be undefined).
    explicit basic_exception(const typename StringT::value_type* message);
    ~basic_exception() override;
    // The message given at construction; valid while the exception lives.
    const char* what() const noexcept override;

private:
    StringT m_message;
};

extern template class basic_exception<std::string>;

// Keeps the code; the message is the prefix followed by the text of the code.
class error_code_exception : public basic_exception<std::string> {
public:
    error_code_exception(const std::string& prefix, const std::error_code& code);
    ~error_code_exception() override;

    const std::error_code& code() const noexcept { return m_code; }

private:
    std::error_code m_code;
};

}  // namespace zv
