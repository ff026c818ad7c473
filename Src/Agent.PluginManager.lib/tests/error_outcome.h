#pragma once
// What a reading step of the package manager's tests gave: the summary the
// step returns, or the kind of error it threw with its text, so that one
// table can hold both the readings and the errors of a reader.
#include <stdexcept>
#include <string>

#include "core/errors/BasicException.h"
#include "core/errors/exceptions.h"

namespace ywPluginManagerTest {

template <class Step>
std::string OutcomeOf(Step&& step) {
    try {
        return step();
    } catch (const ywException& e) {
        return "ywException " + std::to_string(e.GetErrorCode()) + ": " + e.what();
    } catch (const zv::basic_exception<std::string>& e) {
        return std::string("basic_exception: ") + e.what();
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument: ") + e.what();
    }
}

}  // namespace ywPluginManagerTest
