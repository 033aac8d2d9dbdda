// Failure kinds: every named failure keeps its text exactly and tells its kind, and the
// subclasses that callers catch by type stay of their family's kind.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/ConfigEditor.h"
#include "foundation/Exception.h"
#include "jobs/Cdrecord.h"
#include "jobs/Growisofs.h"
#include "net/InputStream.h"

// Builds one failure of each listed class and reads it back through an Exception pointer, the way
// a general handler sees it. The table pairs each object with its expected kind and text, covering
// plain, formatted and fixed messages. The second test throws a subclass and catches it as the
// base, with a text too long to be kept whole.
TEST(FailureKinds, EachFailureKeepsItsTextAndTellsItsKind) {
    struct Case {
        Exception* failure;
        FailureKind kind;
        const char* text;
    };
    const Case cases[] = {
        {new Exception("No writer available!"), FailureKind::clientError, "No writer available!"},
        {new ToolFailure("readcd failed"), FailureKind::toolFailure, "readcd failed"},
        {new TimeOut("%s", "timeout"), FailureKind::timeOut, "timeout"},
        {new Cancelled(temp.append("waiting for ").append("writer").append(" cancelled")),
         FailureKind::cancelled, "waiting for writer cancelled"},
        {new InternalError("Internal error: invalid writer %d", 7), FailureKind::internal,
         "Internal error: invalid writer 7"},
        {new NoRoomForAnotherSession(), FailureKind::toolFailure, "restartWithoutMulti"},
        {new PowerCalibrationError(temp.append("power calibration area error")),
         FailureKind::toolFailure, "power calibration area error"},
        {new DeviceUnavailable(temp.append("unable to open /dev/sr1")), FailureKind::toolFailure,
         "unable to open /dev/sr1"},
        {new SecurePeerClosed(6), FailureKind::toolFailure, "SSL connection error 6"},
        {new ConfigEditor::InvalidPassword(), FailureKind::clientError, "Invalid password"},
    };
    for (const Case& c : cases) {
        // The table holds bare pointers from new; taking ownership here frees each failure at the
        // end of its turn, even when a check fails.
        std::unique_ptr<Exception> failure(c.failure);
        EXPECT_STREQ(failure->getMessage(), c.text);
        EXPECT_EQ(failure->getKind(), c.kind) << c.text;
        EXPECT_TRUE(failure->is(c.kind)) << c.text;
        EXPECT_STREQ(failure->getHelp(), "") << c.text;
    }
}

TEST(FailureKinds, AKindIsCaughtAsTheBaseAndTheTextIsCutLikeTheBase) {
    std::string longText(5000, 'q');
    try {
        // Failures are thrown as pointers, so a handler for Exception* also catches a TimeOut*,
        // and whoever catches it has to delete it.
        throw new TimeOut("%s", longText.c_str());
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        EXPECT_TRUE(e->is(FailureKind::timeOut));
        // Of the 5000 characters the first 4095 remain and 905 are cut, without an error.
        EXPECT_EQ(std::string(e->getMessage()).size(), 4095u);
    }
}
