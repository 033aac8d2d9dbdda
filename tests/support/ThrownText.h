// The text of a failure for the unit tests: runs an action and catches the Exception* the
// server's code throws, owning and deleting it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "foundation/Exception.h"

// The message of the Exception* that action throws, or "" when it throws none.
inline std::string thrownText(const std::function<void()>& action) {
    try {
        action();
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        return e->getMessage();
    }
    return "";
}
