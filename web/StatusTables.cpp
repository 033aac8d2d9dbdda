// The status page's tables. Untrusted input: user names and peer addresses of connections and
// the drives' inquiry texts, escaped before they go into a page (the history rows come escaped
// from History). Failures: a missing or mistyped setting throws the configuration's Exception;
// a missing store is shown as "?".
#include "web/StatusTables.h"

#include <cstdio>

#include "config/ConfigSnapshot.h"
#include "foundation/Log.h"
#include "foundation/StringBuffer.h"
#include "protocol/Commands.h"
#include "protocol/Server.h"
#include "protocol/WriterSlots.h"
#include "spool/Store.h"
#include "web/AboutPage.h"
#include "web/LiveStatusTables.h"
#include "web/PageContext.h"
#include "web/StatusSnapshot.h"
#include "web/Templates.h"

// Builds the HTML rows that replace the marks of the status page, in two halves. The "current"
// functions copy live figures of server, store, writer slots and settings into plain structs, and
// the "render" functions turn such structs, or the job history, into text. The "Table" methods
// join both halves for one page request. installStatusPageSource hands them to Templates, so it
// has to run before a status page can be filled. The rows still carry i18n marks, which Templates
// translates after it has inserted them; a builder that throws an Exception leaves its mark
// standing in the page.
const char* const Status::cellColour = "\"<i18n>colorTableCellBackground</i18n>\"";
// The colour is itself an i18n mark inside the attribute and gets its value when the finished page
// is translated. This text must therefore go out unescaped.
const char* const Status::cellOpen = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
const char* const Status::cellClose = "</td>";

namespace {

// A page text built in one std::string goes into a String in one step of its final size.
String toString(const std::string& bytes) {
    // The size passes through int, so the text must be shorter than INT_MAX bytes.
    StringBuffer* buffer = new StringBuffer(static_cast<int>(bytes.size()), 16);
    buffer->insert(0, bytes.data(), 0, static_cast<int>(bytes.size()));
    return String(buffer);
}

std::string escaped(const std::string& text) {
    return Templates::escape(text.c_str(), static_cast<int>(text.size()));
}

// Appends the text as it is, since callers also pass i18n markup. Client or drive texts have to go
// through escaped() first.
void cell(std::string& out, const std::string& text) {
    out += Status::cellOpen;
    out += text;
    out += Status::cellClose;
}

std::string number(long long n) {
    return std::to_string(n);
}

// A count that is unknown without a store.
std::string storeNumber(bool haveStore, long long n) {
    // Without a store the figure structs keep their default 0, which would read like a real count.
    return haveStore ? number(n) : std::string("?");
}

// Hours are not wrapped into days: 90061 seconds give 25:01:01, and 100 hours or more simply widen
// the first field.
std::string hoursMinutesSeconds(long long seconds) {
    // The remainder of a negative number is negative in C++, which would put minus signs inside
    // the fields.
    if (seconds < 0) seconds = 0;
    // Even the largest long long gives 16 digits of hours, so with ":59:59" and the final zero 23
    // bytes are used at most.
    char text[48];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
    return text;
}

// The state text of a busy writer and the tool that does the work.
const char* busyStateText(int state) {
    // The returned texts are markup and must not be escaped. Free and reserved are handled by
    // appendWriterRow before it calls this; they and unknown states would give an empty text here.
    switch (state) {
        case WriterSlot::stateBlanking:
            return "<i18n>blanking CD-RW</i18n> (cdrecord)";
        case WriterSlot::stateMakingImage:
            return "<i18n>creating image</i18n> (mkisofs)";
        case WriterSlot::stateWriting:
            return "<i18n>writing</i18n> (cdrecord)";
        case WriterSlot::stateFixating:
            return "<i18n>fixating</i18n> (cdrecord)";
        case WriterSlot::stateVerifying:
            return "<i18n>verifying</i18n>";
        case WriterSlot::stateReading:
            return "<i18n>reading</i18n>";
        default:
            return "";
    }
}

void appendWriterRow(std::string& out, const WriterFigures& writer, bool showUsers) {
    out += "<tr>";
    cell(out, number(writer.number));
    cell(out, escaped(writer.inquiry));
    cell(out, escaped(writer.media));
    // The state cell is opened here, and each branch below closes it and opens the last cell,
    // which the shared code after the branches closes. A new branch must do the same, or the row
    // no longer has its five cells.
    out += Status::cellOpen;
    if (writer.state == WriterSlot::stateFree) {
        out += "<i18n>free</i18n>";
        out += Status::cellClose;
        out += Status::cellOpen;
        out += "&nbsp;";
    } else if (writer.state == WriterSlot::stateReserved) {
        out += "<i18n>reserved</i18n>";
        // An empty user name drops the whole "by" part, so no bare "@" appears.
        if (showUsers && !writer.user.empty()) {
            out += " <i18n>by</i18n> ";
            out += escaped(writer.user);
            out += "@";
            out += escaped(writer.peer);
        }
        out += Status::cellClose;
        out += Status::cellOpen;
        // Shows 00:00:00 once the reservation time has passed but the slot still counts as
        // reserved.
        out += hoursMinutesSeconds(writer.secondsLeft);
    } else {
        out += busyStateText(writer.state);
        out += Status::cellClose;
        out += Status::cellOpen;
        out += "&nbsp;";
        out += number(writer.percentDone);
        out += "%";
    }
    out += Status::cellClose;
    out += "</tr>";
}

}  // namespace

Status::Status() {
    theLog().print(4, "Status::Status()");
}

Status& theStatus() {
    // Concurrent first calls still create just one object, as C++ guards the initialisation of a
    // local static. Since no destructor runs at exit, a thread still rendering then keeps a valid
    // object.
    static Status* status = new Status();
    return *status;
}

// ---- what the builders read ----------------------------------------------------------------

ConnectionFigures Status::currentConnections(const ServerContext& server,
                                             const ConfigSnapshot& settings) {
    ConnectionFigures figures;
    figures.openConnections = Server::getOpenConnections();
    figures.maxOpenConnections = settings.number("maxOpenConnections");
    figures.maxOpenSessions = settings.number("maxOpenSessions");
    // A null store leaves haveStore false, which makes the open sessions a "?" while the limits
    // from the settings are still shown.
    if (Store* store = server.store()) {
        figures.haveStore = true;
        figures.openSessions = store->getOpenSessions();
    }
    return figures;
}

StoreFigures Status::currentStore(const ServerContext& server, const ConfigSnapshot& settings) {
    StoreFigures figures;
    figures.maxMBytesPerSession = settings.number("maxMBytesPerSession");
    if (Store* store = server.store()) {
        figures.haveStore = true;
        figures.sessionsTotal = store->getSessionsTotal();
        figures.sizeInKBytes = store->getSizeInKBytes();
        figures.maxSizeInKBytes = store->getMaxSizeInKBytes();
    }
    return figures;
}

namespace {

// A writer as clients name it ("listWriters", "tukp writers"): its label without the number and
// without the blanks the label's cut may leave at its end.
std::string labelText(const std::string& label) {
    // The first blank ends the number: "3 ABC CD-RW  " becomes "ABC CD-RW". A label without a
    // blank is kept whole, and one with nothing but blanks after its number gives "".
    size_t blank = label.find(' ');
    std::string text = blank == std::string::npos ? label : label.substr(blank + 1);
    size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

}  // namespace

std::vector<WriterFigures> Status::currentWriters(const ConfigSnapshot& settings, long long now) {
    int count = static_cast<int>(settings.writers.size());
    // Records beyond the number of slots are left out of the result, so the index below stays
    // within the slots.
    if (count > maxWriterSlots) count = maxWriterSlots;
    std::vector<WriterFigures> writers;
    writers.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; i++) {
        const WriterRecord& record = settings.writers[i];
        // The slot belongs to the record's position in the settings, not to record.no, which is
        // just the number shown.
        WriterSlot& slot = writerSlot(i);
        WriterFigures writer;
        writer.number = record.no;
        writer.label = writerLabel(record).cStr();
        writer.inquiry = labelText(writer.label);
        writer.recordInquiry = record.inquiry.cStr();
        writer.media = record.media.cStr();
        // The state is loaded once and kept, so the whole row follows one value. The progress and
        // the time mark are separate loads and may already belong to a later moment.
        writer.state = slot.state.load();
        writer.percentDone = slot.percentDone.load();
        // now must come from the same clock as the time mark. With a mark of 1000, a now of 940
        // leaves 60 seconds and a now of 1010 leaves 0. The value is filled in for all states, but
        // the table shows it for reserved writers alone.
        long long left = slot.timeMark.load() - now;
        writer.secondsLeft = left > 0 ? left : 0;
        // For other states user and peer stay empty.
        if (writer.state == WriterSlot::stateReserved) {
            WriterSlot::OwnerTexts owner = slot.ownerTexts();
            writer.user = std::move(owner.userId);
            writer.peer = std::move(owner.peerName);
        }
        writers.push_back(std::move(writer));
    }
    return writers;
}

// ---- rendering -----------------------------------------------------------------------------

String Status::renderConnections(const ConnectionFigures& figures) {
    std::string out;
    out.reserve(512);
    out += "<tr>\n";
    cell(out, "<i18n>Connections</i18n>");
    cell(out, number(figures.openConnections));
    cell(out, number(figures.maxOpenConnections));
    out += "</tr><tr>\n";
    cell(out, "<i18n>Projects</i18n>");
    cell(out, storeNumber(figures.haveStore, figures.openSessions));
    cell(out, number(figures.maxOpenSessions));
    out += "</tr>\n";
    return toString(out);
}

String Status::renderStore(const StoreFigures& figures) {
    bool known = figures.haveStore;
    std::string out;
    out.reserve(512);
    out += "<tr>";
    out += cellOpen;
    out += storeNumber(known, figures.sessionsTotal) + " <i18n>projects</i18n>";
    out += cellClose;
    out += cellOpen;
    // This limit comes from the settings, yet it is shown as "?" together with the store's own
    // numbers when there is no store.
    out += storeNumber(known, figures.maxMBytesPerSession) +
           " <i18n>MB</i18n> <i18n>per project</i18n>";
    out += cellClose;
    out += "</tr><tr>";
    out += cellOpen;
    // Whole megabytes, rounded down: 1535 KB shows as 1 and 1023 KB as 0.
    out += storeNumber(known, figures.sizeInKBytes / 1024) + " <i18n>MB</i18n>";
    out += cellClose;
    out += cellOpen;
    out += storeNumber(known, figures.maxSizeInKBytes / 1024) + " <i18n>MB</i18n>";
    out += cellClose;
    out += "</tr>\n";
    return toString(out);
}

String Status::renderStatistics(const History::Counters& counters) {
    std::string out;
    out.reserve(512);
    out += "<tr>";
    cell(out, "<i18n>Sessions</i18n>");
    cell(out, number(counters.sessionsSinceStart));
    // One operand is widened first, so the sum is formed in long long.
    cell(out,
         number(static_cast<long long>(counters.sessionsSinceStart) + counters.sessionsBefore));
    out += "</tr>\n<tr>";
    cell(out, "<i18n>GB written</i18n>");
    cell(out, number(counters.mbSinceStart / 1024));
    // The megabytes are added before the division: 600 and 600 give 1 GB, while dividing each part
    // first would give 0.
    cell(out, number((counters.mbBefore + counters.mbSinceStart) / 1024));
    out += "</tr>\n";
    return toString(out);
}

String Status::renderHistory(History& history, int historyLength, bool withProject) {
    std::vector<std::string> rows = history.newestRows(historyLength);
    size_t size = 512;
    // The 16 bytes cover the row tags and line break added below, and the initial 512 hold the
    // header row, so the text is built without growing.
    for (const std::string& row : rows) size += row.size() + 16;
    std::string out;
    out.reserve(size);
    out += "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n";
    out += "<th><i18n>No</i18n></th><th><i18n>Date</i18n></th><th><i18n>Time</i18n></th>";
    out += "<th><i18n>User</i18n></th><th><i18n>Size</i18n></th><th><i18n>Result</i18n></th>";
    // The flag changes the header alone. The rows bring their own cells from History, so the
    // columns line up only if History builds its rows for the same setting.
    if (withProject) {
        out += "<th><i18n>Initiator</i18n></th><th><i18n>Addressee</i18n></th>";
        out += "<th><i18n>Project</i18n></th><th><i18n>Contents</i18n></th>";
    }
    out += "\n</tr>\n";
    for (const std::string& row : rows) {
        out += "<tr>";
        out += row;
        out += "</tr>\n";
    }
    return toString(out);
}

String Status::renderWriters(const std::vector<WriterFigures>& writers, bool showUsers) {
    std::string out;
    // An empty list gives an empty text, and the mark then vanishes from the page.
    out.reserve(512 * (writers.size() + 1));
    for (const WriterFigures& writer : writers) appendWriterRow(out, writer, showUsers);
    return toString(out);
}

// ---- builders ------------------------------------------------------------------------------

String Status::connectionsTable(const PageContext& page) {
    // page.settings must be set. It is the snapshot of the page being rendered, so the tables of
    // one page take their limits from the same configuration.
    return renderConnections(currentConnections(page.server, *page.settings));
}

String Status::historyTable(const PageContext& page) {
    // Both settings are read before the history, so a missing one throws before any row is
    // fetched.
    int length = page.settings->number("historyLength");
    bool withProject = page.settings->flag("askForProjectInfo");
    return renderHistory(theHistory(), length, withProject);
}

String Status::statisticsTable(const PageContext&) {
    return renderStatistics(theHistory().counters());
}

String Status::storeTable(const PageContext& page) {
    return renderStore(currentStore(page.server, *page.settings));
}

String Status::writersTable(const PageContext& page) {
    bool showUsers = page.settings->flag("showUsers");
    // The time is taken once, so all writers of the table count down against the same moment.
    long long now = static_cast<long long>(page.server.now());
    return renderWriters(currentWriters(*page.settings, now), showUsers);
}

// ---- hand-over to the templates ------------------------------------------------------------

namespace {
// The functions from here on are plain ones that find the object through theStatus(), so the
// source needs no object pointer.
String connectionsTableOfStatus(const PageContext& page) {
    return theStatus().connectionsTable(page);
}
String historyTableOfStatus(const PageContext& page) {
    return theStatus().historyTable(page);
}
String statisticsTableOfStatus(const PageContext& page) {
    return theStatus().statisticsTable(page);
}
String storeTableOfStatus(const PageContext& page) {
    return theStatus().storeTable(page);
}
String writersTableOfStatus(const PageContext& page) {
    return theStatus().writersTable(page);
}
String progressTableOfStatus(const PageContext& page) {
    // Progress and queues each make their own gather call, so the two tables should not be relied
    // on to show the same moment.
    return toString(LiveStatusTables::renderProgress(StatusSnapshots::gather(page, 0)));
}
String queuesTableOfStatus(const PageContext& page) {
    return toString(LiveStatusTables::renderQueues(StatusSnapshots::gather(page, 0)));
}
}  // namespace

// A builder left unset here would leave its mark in the page, and without aboutPage the about page
// is served from its file.
void installStatusPageSource() {
    StatusPageSource source;
    source.aboutPage = aboutPage;
    source.connectionsTable = connectionsTableOfStatus;
    source.historyTable = historyTableOfStatus;
    source.statisticsTable = statisticsTableOfStatus;
    source.storeTable = storeTableOfStatus;
    source.writersTable = writersTableOfStatus;
    source.progressTable = progressTableOfStatus;
    source.queuesTable = queuesTableOfStatus;
    // Templates stores a heap copy, so the local source may go out of scope. Calling this again is
    // allowed: pages being rendered keep the source they read, as replaced ones are not freed.
    Templates::setStatusPageSource(source);
}
