// The tables of the status page: connections, writers, spool store, statistics and the last
// jobs. Each builder gathers the figures of the running server (connection count, store
// counters, writer slots, job history and the settings) and renders them as HTML table rows
// that the page template puts in place of its placeholder. The rendering half takes plain
// figures, so it can be checked without a running server.
//
// Untrusted input: texts that come from clients (user names, peer descriptions) and from the
// drives (inquiry texts) are HTML-escaped. Missing or mistyped settings throw the
// configuration's accessor Exception; without a store its numbers are shown as "?".
#pragma once

#include <string>
#include <vector>

#include "foundation/String.h"
#include "web/History.h"

class ConfigSnapshot;
class ServerContext;
struct PageContext;

// Open command connections and sessions against their limits.
struct ConnectionFigures {
    int openConnections = 0;
    int maxOpenConnections = 0;
    bool haveStore = false;  // without a store the open sessions are unknown
    int openSessions = 0;
    int maxOpenSessions = 0;
};

// The spool store's counters.
struct StoreFigures {
    bool haveStore = false;  // without a store every number is unknown
    int sessionsTotal = 0;
    int maxMBytesPerSession = 0;
    long long sizeInKBytes = 0;
    long long maxSizeInKBytes = 0;
};

// One writer as the writers table shows it.
struct WriterFigures {
    int number = 0;             // the writer number shown to clients
    std::string inquiry;        // vendor, product and revision
    std::string label;          // number, blank, inquiry, cut as clients name the writer
    std::string recordInquiry;  // the writer record's inquiry text, uncut
    std::string media;          // writable media, or "-"
    int state = 0;              // the slot's state (0 free ... 7 reading)
    int percentDone = 0;        // progress of the current step
    std::string user;           // the owning connection's user name ("" without owner)
    std::string peer;           // its peer address
    long long secondsLeft = 0;  // reserved slot: time until the reservation ends (0 if past)
};

class Status {
public:
    // Logs "Status::Status()" at level 4; nothing else.
    Status();

    // --- builders from the running server, for the page being rendered (its settings) ---
    String connectionsTable(const PageContext& page);
    String historyTable(const PageContext& page);
    String statisticsTable(const PageContext& page);
    String storeTable(const PageContext& page);
    String writersTable(const PageContext& page);

    // --- what the builders read: server's connections and store, limits from settings ---
    static ConnectionFigures currentConnections(const ServerContext& server,
                                                const ConfigSnapshot& settings);
    static StoreFigures currentStore(const ServerContext& server, const ConfigSnapshot& settings);
    // One entry per writer record of settings (a reload that detects the writers anew never
    // changes a record while it is read), in its order; seconds left against now.
    static std::vector<WriterFigures> currentWriters(const ConfigSnapshot& settings, long long now);

    // --- rendering ---
    static String renderConnections(const ConnectionFigures& figures);
    static String renderStore(const StoreFigures& figures);
    static String renderStatistics(const History::Counters& counters);
    // The header row, then up to historyLength rows of history, newest first. withProject adds
    // the four project columns to the header.
    static String renderHistory(History& history, int historyLength, bool withProject);
    // showUsers: a reserved writer names its owner ("by user@peer").
    static String renderWriters(const std::vector<WriterFigures>& writers, bool showUsers);

    // The pieces every table uses.
    static const char* const cellColour;  // the cell colour attribute value, quoted
    static const char* const cellOpen;
    static const char* const cellClose;

    Status(const Status&) = delete;
    Status& operator=(const Status&) = delete;
};

// The process-wide status object (created on first use, never destroyed).
Status& theStatus();

// Hands the builders and the about page to the page templates.
void installStatusPageSource();
