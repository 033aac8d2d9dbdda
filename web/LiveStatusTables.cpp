// Renders the live status tables as HTML rows. Untrusted input: the snapshot's client and drive
// texts, escaped before they go into the page.
#include "web/LiveStatusTables.h"

#include <cstdio>

#include "protocol/WriterSlots.h"
#include "web/Templates.h"

namespace LiveStatusTables {

namespace {

// The result may go straight into cell(), which escapes nothing itself; every client or drive text
// has to pass through here first.
std::string escaped(const std::string& text) {
    return Templates::escape(text.c_str(), static_cast<int>(text.size()));
}

// Inserts html as it stands, so that markup such as <br> and <i18n> survives. Callers must
// therefore escape foreign text before the call.
void cell(std::string& out, const char* cls, const std::string& html) {
    out += "<td class=\"";
    out += cls;
    out += "\">";
    out += html;
    out += "</td>";
}

// The <i18n> tags are part of the returned markup, so the result must not be escaped. A state
// without a case gives an empty cell.
std::string stateHtml(const WriterStatus& w) {
    switch (w.state) {
        case WriterSlot::stateFree:
            return "<i18n>free</i18n>";
        case WriterSlot::stateReserved:
            return "<i18n>reserved</i18n>";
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

// The label as tukp shows it: without the blanks its cut at 27 characters may leave.
std::string shownLabel(const std::string& label) {
    // "Disc  " has its last non-blank at index 3, so substr(0, 4) returns "Disc". An empty or
    // all-blank label finds nothing and stays empty; leading blanks are kept.
    size_t end = label.find_last_not_of(' ');
    return end == std::string::npos ? "" : label.substr(0, end + 1);
}

// The clamped number serves as aria value, fill width and visible text alike, so the three cannot
// disagree: 130 shows as 100%, -5 as 0%.
std::string bar(int percent) {
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    std::string n = std::to_string(percent);
    return "<div class=\"bar\" role=\"progressbar\" aria-valuemin=\"0\" aria-valuemax=\"100\" "
           "aria-valuenow=\"" +
           n + "\"><div class=\"fill\" style=\"width:" + n +
           "%\"></div></div><span class=\"pct\">" + n + "%</span>";
}

// A jobId of 0 or less means no job. Job 12 of ann at host1 gives "#12 ann@host1", and just "#12"
// when hasOwner is false.
std::string owner(const WriterStatus& w) {
    if (w.jobId <= 0) return "&nbsp;";
    std::string text = "#" + std::to_string(w.jobId);
    if (w.hasOwner) text += " " + escaped(w.user) + "@" + escaped(w.peer);
    return text;
}

// Both branches must write the same cells in the order of the headings in renderProgress, or the
// columns shift.
void progressRow(std::string& out, const WriterStatus& w) {
    // Relies on the numeric order of the states: free and reserved must stay below every working
    // stage.
    bool busy = w.state > WriterSlot::stateReserved;
    out += "<tr id=\"writer-" + std::to_string(w.number) + "\" class=\"" + w.stateName + "\">";
    cell(out, "no", std::to_string(w.number));
    // The trailing blanks are cut before escaping, while the label is still plain text.
    cell(
        out, "writer",
        escaped(shownLabel(w.label)) + "<br><span class=\"media\">" + escaped(w.media) + "</span>");
    cell(out, "state", stateHtml(w));
    if (busy) {
        cell(out, "progress", bar(w.percent));
        // A negative speed means unknown and leaves the cell blank; 0 is a real value and shows as
        // "0 KB/s".
        cell(out, "speed", w.speedKBps >= 0 ? std::to_string(w.speedKBps) + " KB/s" : "&nbsp;");
        // The sign is tested here because duration() turns negatives into 0, which would show an
        // unknown time as "00:00".
        cell(out, "left", w.secondsLeft >= 0 ? duration(w.secondsLeft) : "&nbsp;");
        cell(out, "fifo",
             std::to_string(w.fifo) + "% (<i18n>lowest</i18n> " + std::to_string(w.lowestFifo) +
                 "%)");
    } else {
        cell(out, "progress", "&nbsp;");
        cell(out, "speed", "&nbsp;");
        // For a reserved writer this column shows how long the reservation still lasts; a free
        // writer has nothing to count down.
        cell(out, "left",
             w.state == WriterSlot::stateReserved ? duration(w.reservedSecondsLeft) : "&nbsp;");
        cell(out, "fifo", "&nbsp;");
    }
    cell(out, "job", owner(w));
    out += "</tr>\n";
}

}  // namespace

// 3725 seconds give "1:02:05" (3725 / 3600 = 1, 62 % 60 = 2, 3725 % 60 = 5), and 65 seconds give
// "01:05". The hour is not padded.
std::string duration(long long seconds) {
    if (seconds < 0) seconds = 0;
    char text[48];
    if (seconds >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                      seconds % 60);
    } else {
        std::snprintf(text, sizeof text, "%02lld:%02lld", seconds / 60, seconds % 60);
    }
    return text;
}

std::string renderProgress(const StatusSnapshot& snapshot) {
    std::string out;
    // Only an estimate to spare reallocations: 1024 bytes for the head and 768 for each row.
    // Longer texts still fit, as the string grows.
    out.reserve(1024 + 768 * snapshot.writers.size());
    out +=
        "<thead><tr><th class=\"no\"><i18n>No</i18n></th>"
        "<th class=\"writer\"><i18n>Writer</i18n></th>"
        "<th class=\"state\"><i18n>State</i18n></th>"
        "<th class=\"progress\"><i18n>Progress</i18n></th>"
        "<th class=\"speed\"><i18n>Speed</i18n></th>"
        "<th class=\"left\"><i18n>Time left</i18n></th>"
        "<th class=\"fifo\"><i18n>FIFO</i18n></th><th class=\"job\"><i18n>Job</i18n></th>"
        "</tr></thead>\n<tbody>\n";
    for (const WriterStatus& w : snapshot.writers) progressRow(out, w);
    out += "</tbody>\n";
    return out;
}

// Rows follow the writers in snapshot order and, within a writer, the order of its queue.
std::string renderQueues(const StatusSnapshot& snapshot) {
    std::string out;
    out.reserve(1024);
    out +=
        "<thead><tr><th><i18n>Writer</i18n></th><th><i18n>Rank</i18n></th>"
        "<th><i18n>User</i18n></th><th><i18n>Wants</i18n></th><th><i18n>Waiting</i18n></th>"
        "</tr></thead>\n<tbody>\n";
    // Stays false both without writers and when every queue is empty, so either case ends in the
    // placeholder row.
    bool any = false;
    for (const WriterStatus& w : snapshot.writers) {
        for (size_t rank = 0; rank < w.queue.size(); rank++) {
            const QueuedJob& job = w.queue[rank];
            any = true;
            out += "<tr>";
            cell(out, "no", std::to_string(w.number));
            // The index counts from 0, the displayed rank from 1.
            cell(out, "rank", std::to_string(rank + 1));
            std::string who = escaped(job.user);
            if (!job.peer.empty()) who += "@" + escaped(job.peer);
            cell(out, "user", who);
            cell(out, "wants", escaped(job.medium));
            // A since later than now counts as no wait. With now 1000 and since 940 the job has
            // waited 60 seconds, shown as "01:00".
            long long waited = snapshot.now > job.since ? snapshot.now - job.since : 0;
            cell(out, "waiting", duration(waited));
            out += "</tr>\n";
        }
    }
    // The colspan must equal the number of headings above, at present five.
    if (!any) out += "<tr class=\"empty\"><td colspan=\"5\"><i18n>No job waits</i18n></td></tr>\n";
    out += "</tbody>\n";
    return out;
}

}  // namespace LiveStatusTables
