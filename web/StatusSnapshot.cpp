// Gathers the live status of the running server. No untrusted input is interpreted here; texts
// are copied. Failures: missing settings throw the configuration's Exception (the caller
// answers as for any page that cannot be built).
#include "web/StatusSnapshot.h"

#include "foundation/ProductName.h"
#include "foundation/ServerCounters.h"
#include "protocol/Commands.h"
#include "protocol/ServerContext.h"
#include "protocol/WriterSlots.h"

namespace StatusSnapshots {

const char* stateName(int state) {
    // The index is the state number, so the order here must follow the slot states, and a new
    // state needs its name at the same place. Numbers below 0 or above stateReading become "busy"
    // instead of reading outside the table.
    static const char* const names[] = {"free",    "reserved", "blanking",  "image",
                                        "writing", "fixating", "verifying", "reading"};
    return state >= 0 && state <= WriterSlot::stateReading ? names[state] : "busy";
}

const char* stageText(int state) {
    switch (state) {
        case WriterSlot::stateBlanking:
            return "blanking CD-RW (cdrecord)";
        case WriterSlot::stateMakingImage:
            return "creating image (mkisofs)";
        case WriterSlot::stateWriting:
            return "writing (cdrecord)";
        case WriterSlot::stateFixating:
            return "fixating (cdrecord)";
        case WriterSlot::stateVerifying:
            return "verifying";
        case WriterSlot::stateReading:
            return "reading";
        // Unlike stateName, an unknown state number gives an empty text here.
        default:
            return "";
    }
}

long long estimateSecondsLeft(long long elapsed, int percent) {
    // Nothing can be projected from 0 percent, which would also divide by zero below. Percentages
    // over 100 and negative times are unknown as well.
    if (percent <= 0 || percent > 100 || elapsed < 0) return -1;
    // Assumes the rest runs at the average pace so far: 60 seconds at 25 percent give 60 * 75 / 25
    // = 180. Multiplying first keeps the integer division from losing the fraction; 100 percent
    // gives 0.
    return elapsed * (100 - percent) / percent;
}

namespace {

// writer.state must be set before this is called, since the speed depends on it.
void fillProgress(WriterStatus& writer, WriterSlot& slot, long long now) {
    writer.percent = slot.percentDone.load();
    long long since = slot.state.changedAt();
    // A change time of 0, or one not before now, counts as a stage that has run 0 seconds.
    writer.stageSeconds = since > 0 && now > since ? now - since : 0;
    writer.secondsLeft = estimateSecondsLeft(writer.stageSeconds, writer.percent);
    writer.fifo = slot.fifoFill.load();
    writer.lowestFifo = slot.lowestFifoFill.load();
    long long done = slot.doneKB.load();
    // The speed is the average over the whole stage: 36000 KB after 240 seconds are 150 KB/s. In
    // other stages, or before any data or time has passed, it stays at -1, which also avoids a
    // division by zero.
    if (writer.state == WriterSlot::stateWriting && done > 0 && writer.stageSeconds > 0)
        writer.speedKBps = done / writer.stageSeconds;
}

WriterStatus writerStatus(int index, const WriterFigures& figures, long long now, bool showUsers) {
    // index is the place in the writer table and must belong to the same writer as figures; gather
    // uses one loop counter for both.
    WriterSlot& slot = writerSlot(index);
    WriterStatus writer;
    writer.index = index;
    writer.number = figures.number;
    writer.label = figures.label;
    // The table shows the label clients name the writer by; the document has both.
    writer.inquiry = figures.recordInquiry;
    writer.media = figures.media;
    // The state is taken from figures once, and the name, the stage text and the branches below go
    // by this copy, so they agree even if the slot changes meanwhile.
    writer.state = figures.state;
    writer.stateName = stateName(writer.state);
    writer.stage = stageText(writer.state);
    // A free writer keeps the defaults of WriterStatus: no owner, no job number and unknown times.
    if (writer.state == WriterSlot::stateFree) return writer;
    WriterSlot::OwnerTexts owner = slot.ownerTexts();
    if (owner.present) {
        // Set whether or not users are shown, because gather compares it with the waiting jobs to
        // find the one that holds the writer.
        writer.jobId = owner.connectionId;
        writer.hasOwner = showUsers;
        if (showUsers) {
            writer.user = owner.userId;
            writer.peer = owner.peerName;
        }
    }
    if (writer.state == WriterSlot::stateReserved) {
        // A reserved writer has no stage to measure, so it gets the time left of its reservation
        // and skips fillProgress.
        writer.reservedSecondsLeft = figures.secondsLeft;
    } else {
        fillProgress(writer, slot, now);
    }
    return writer;
}

}  // namespace

StatusSnapshot gather(const PageContext& page, int recentCount) {
    const ConfigSnapshot& settings = *page.settings;
    StatusSnapshot snapshot;
    // The clock is read once, so that every duration in the snapshot is measured against the same
    // moment.
    snapshot.now = static_cast<long long>(page.server.now());
    snapshot.version = product::version;
    snapshot.showUsers = settings.flag("showUsers");
    snapshot.connections = Status::currentConnections(page.server, settings);
    snapshot.refusedConnections = theCounters().refusedConnections();
    snapshot.store = Status::currentStore(page.server, settings);
    snapshot.statistics = theHistory().counters();
    std::vector<WriterFigures> figures = Status::currentWriters(settings, snapshot.now);
    for (size_t i = 0; i < figures.size(); i++) {
        snapshot.writers.push_back(
            writerStatus(static_cast<int>(i), figures[i], snapshot.now, snapshot.showUsers));
    }
    // Without queues every writer's queue stays empty.
    if (WriterQueues* queues = page.server.writerQueues()) {
        std::vector<std::vector<QueuedJob>> waiting = queues->queuedJobs();
        // Queues and writers are matched by position; the double bound covers lists of different
        // length.
        for (size_t i = 0; i < waiting.size() && i < snapshot.writers.size(); i++) {
            WriterStatus& writer = snapshot.writers[i];
            for (size_t rank = 0; rank < waiting[i].size(); rank++) {
                QueuedJob& job = waiting[i][rank];
                // The head of a queue whose writer it holds is shown as the writer's owner.
                bool holder = rank == 0 && writer.state != WriterSlot::stateFree &&
                              job.connectionId == writer.jobId;
                // If job 12 holds the writer and jobs 12 and 15 are queued, 12 is left out and 15
                // becomes the first waiting job. A head job with another number is still waiting
                // and stays in.
                if (holder) continue;
                // Hidden users keep their place and job number in the queue, but the name and the
                // peer address are replaced before the job enters the snapshot, so no renderer
                // sees them.
                if (!snapshot.showUsers) {
                    job.user = "anonymous";
                    job.peer.clear();
                }
                // job refers to an element of the local list waiting and is not read again after
                // the move.
                writer.queue.push_back(std::move(job));
            }
        }
    }
    snapshot.recentJobs = theHistory().newestEntries(recentCount);
    return snapshot;
}

}  // namespace StatusSnapshots
