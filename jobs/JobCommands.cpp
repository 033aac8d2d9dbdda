// The job commands and their table (see JobCommands.h). Untrusted input: the decoded arguments
// and the command line, which is only searched for option words. Failed checks throw an
// Exception with the error text before anything has changed.
#include "jobs/JobCommands.h"

#include <strings.h>

#include <cstring>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "jobs/Jobs.h"
#include "protocol/Commands.h"
#include "protocol/JobOutcome.h"
#include "protocol/Server.h"
#include "spool/Session.h"

namespace {

// A job that consumed the session is over, also when it failed or could not even start:
// the connection no longer holds the session open (the client takes it for closed).
class SessionClosedAfterJob {
public:
    explicit SessionClosedAfterJob(Server& connection) : connection(connection) {}
    ~SessionClosedAfterJob() {
        delete connection.session;
        connection.session = nullptr;
    }
    SessionClosedAfterJob(const SessionClosedAfterJob&) = delete;
    SessionClosedAfterJob& operator=(const SessionClosedAfterJob&) = delete;

private:
    Server& connection;
};

const CommandEntry jobCommands[] = {
    {"blank", commandBlank},
    {"burnCopy", commandBurnCopy},
    {"burnSession", commandBurnSession},
    {"createImage", commandCreateImage},
    {"listWriters", commandListWriters},
    {"readImage", commandReadImage},
    {"setWriter", commandSetWriter},
    {"testReserveWriter", commandTestReserveWriter},
};

}  // namespace

const CommandTable& jobCommandTable() {
    static constexpr CommandTable table(jobCommands);
    return table;
}

void commandListWriters(Server& connection) {
    ConfigSnapshotPtr settings = connection.settings();
    Server::ReplyBatch batch(connection);
    for (const WriterRecord& writer : settings->writers) {
        connection.message("HINT", "%s", writerLabel(writer).cStr());
    }
    connection.ok("%s", "");
}

void commandSetWriter(Server& connection) {
    connection.options.writer.assign(connection.argument(1));
    connection.ok("%s", "");
}

void commandBurnSession(Server& connection) {
    connection.requireSession();
    if (std::strstr(connection.lineStr, "multi") != nullptr) connection.options.closeCD = false;
    if (std::strstr(connection.lineStr, "offline") != nullptr) {
        connection.options.burnOffline = true;
    }
    if (connection.argCount == 1 &&
        strcasecmp(connection.argument(1), "--reserveWriterOffline") == 0) {
        // The client is told at once and may go; the job goes on without it.
        connection.ok("%s", "reserving and burning offline");
        connection.offline = true;
        connection.options.burnOffline = true;
    }
    SessionClosedAfterJob closing(connection);
    JobOutcome outcome(connection, ServerCounters::burn);
    runBurnSessionJob(connection, outcome.settings());
}

void commandCreateImage(Server& connection) {
    connection.requireSession();
    SessionClosedAfterJob closing(connection);
    JobOutcome outcome(connection, ServerCounters::image);
    runCreateImageJob(connection, outcome.settings());
}

void commandBurnCopy(Server& connection) {
    ConfigSnapshotPtr settings = connection.settings();
    if (!settings->flag("copySupport") || !settings->writerHasCD) {
        throw new Exception("not supported");
    }
    JobOutcome outcome(connection, ServerCounters::copy);
    runBurnCopyJob(connection, outcome.settings());
}

void commandReadImage(Server& connection) {
    if (!connection.settings()->flag("importImageSupport")) throw new Exception("error in command");
    connection.requireSession();
    SessionClosedAfterJob closing(connection);
    JobOutcome outcome(connection, ServerCounters::read);
    runReadImageJob(connection, outcome.settings());
}

void commandBlank(Server& connection) {
    JobOutcome outcome(connection, ServerCounters::blank);
    runBlankJob(connection, connection.lineStr, outcome.settings());
}
