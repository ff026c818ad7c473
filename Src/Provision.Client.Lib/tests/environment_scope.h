#pragma once
// An environment variable set for a scope of a test.
#include <stdlib.h>

#include <string>

namespace installtest {

// Sets an environment variable for the object's lifetime and then puts back
// what was there, an unset variable included.
class EnvironmentScope {
public:
    EnvironmentScope(const std::string& name, const std::string& value) : m_name(name) {
        if (const char* old = ::getenv(name.c_str())) m_old = old, m_had = true;
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~EnvironmentScope() {
        if (m_had) {
            ::setenv(m_name.c_str(), m_old.c_str(), 1);
        } else {
            ::unsetenv(m_name.c_str());
        }
    }
    EnvironmentScope(const EnvironmentScope&) = delete;
    EnvironmentScope& operator=(const EnvironmentScope&) = delete;

private:
    std::string m_name;
    std::string m_old;
    bool m_had = false;
};

}  // namespace installtest
