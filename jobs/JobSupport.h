// Small pieces that several writing jobs share: running a step whose failure does not matter
// (an eject or a table-of-contents read after the real work), and the gracetime setting the
// cdrecord runs pass on.
#pragma once

#include <memory>

#include "foundation/Exception.h"

// Runs action; an Exception it throws is dropped.
template <typename Action>
void ignoreErrors(Action action) {
    try {
        action();
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
    }
}

// The gracetime setting, when the configuration file sets another value than the default
// (cdrecord is only told then); value gets it.
bool gracetimeChanged(int& value);
