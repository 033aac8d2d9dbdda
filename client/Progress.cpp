// Progress display (see Progress.h). The server's texts are printed with "%s", never used as a
// format, and control characters in them are replaced so they cannot move the terminal. The
// rate comes from byte counts (the upload's own, the writer's "Track ... MB written"); the time
// left from them or, with only a percentage, from the time the stage has taken so far.
#include "client/Progress.h"

#include <cstdlib>
#include <cstring>

namespace tukp {

namespace {

// Turns server lines and upload counts into terminal or log output. serverLine() sorts a line by
// its first word; hints go on to stage(), which starts a new stage, or to percent(), which updates
// it, and both end in print() or draw(). The stage fields (text, writer, start time, byte counts,
// lastPercent) are shared: upload() fills the same ones, and pace() works out rate and time left
// from them. They must therefore be set before anything is drawn. A lastPercent of -1 means that
// there is no bar to draw.
std::string printable(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
    }
    return out;
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Status values the client keeps quiet about unless asked to be verbose.
bool isDetail(const std::string& hint) {
    // Each prefix ends in a blank, so only the whole word matches.
    for (const char* prefix : {"capacity ", "KByte ", "msinfo ", "files ", "tracks "}) {
        if (startsWith(hint, prefix)) return true;
    }
    return false;
}

std::string withWriter(const std::string& text, int writer) {
    return writer > 0 ? "writer " + std::to_string(writer) + ": " + text : text;
}

}  // namespace

Progress::Progress(FILE* out, bool terminal, bool verbose, bool quiet)
    : out(out), terminal(terminal), verbose(verbose), quiet(quiet) {}

// Writes to out if a bar is still open and flushes it, so the FILE must stay open longer than this
// object.
Progress::~Progress() {
    finish();
}

std::string Progress::rateText(double bytesPerSecond) {
    char text[32];
    if (bytesPerSecond >= 1e6) {
        std::snprintf(text, sizeof text, "%.1f MB/s", bytesPerSecond / 1e6);
    } else {
        std::snprintf(text, sizeof text, "%.0f kB/s", bytesPerSecond / 1e3);
    }
    return text;
}

std::string Progress::durationText(double seconds) {
    // Rounds to whole seconds first, so that 59.6 becomes "1:00"; 3725 becomes "1:02:05". Negative
    // times count as 0.
    long total = seconds < 0 ? 0 : static_cast<long>(seconds + 0.5);
    char text[32];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60,
                      total % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    }
    return text;
}

void Progress::serverLine(const std::string& line, int writer) {
    if (quiet) return;
    size_t blank = line.find(' ');
    // Without a blank, find() gives npos and the whole line is the tag.
    std::string tag = line.substr(0, blank);
    std::string text = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (tag == "HINT") {
        hint(text, writer);
    } else if (tag == "INFO") {
        print(withWriter(text, writer));
    } else if (tag.size() == 3 && tag.find_first_not_of("0123456789") == std::string::npos) {
        // Writer states (199) come once a second during a wait; the others are events.
        if (tag != "199" || verbose) print(withWriter(line, writer));
    } else if (verbose) {
        print(withWriter(line, writer));  // tool output: CDRECORD, MKISOFS, DIVadovaz, ...
    }
}

void Progress::hint(const std::string& text, int writer) {
    if (startsWith(text, "percentDone ")) {
        // 12 is the length of "percentDone ".
        percent(std::atoi(text.c_str() + 12), writer);
    } else if (startsWith(text, "Track ")) {
        int written = 0, total = 0;
        if (std::sscanf(text.c_str(), "Track %*d: %d of %d", &written, &total) == 2 && total > 0) {
            // Set before percent(), whose output takes the pace from them. "Track 1: 120 of 600"
            // gives 120000000 of 600000000 bytes and 20 percent.
            stageBytes = written * 1000000LL;
            stageTotal = total * 1000000LL;
            percent(written * 100 / total, writer);
        }
    } else if (startsWith(text, "rank ")) {
        stage("waiting for a writer, " + text.substr(5) + " ahead", writer);
    } else if (isDetail(text)) {
        if (verbose) print(withWriter(text, writer));
    } else {
        stage(text, writer);
    }
}

double Progress::secondsInStage() const {
    return std::chrono::duration<double>(Clock::now() - stageStart).count();
}

std::string Progress::pace() const {
    double seconds = secondsInStage();
    // Byte counts come first because they also give a rate: 120 MB of 600 MB after 20 s is 6.0
    // MB/s with 1:20 left. The tests keep the divisors above zero and skip the first half second,
    // when a rate would jump about.
    if (stageBytes > 0 && stageTotal > 0 && seconds > 0.5) {
        double rate = stageBytes / seconds;
        return rateText(rate) + ", " + durationText((stageTotal - stageBytes) / rate) + " left";
    }
    // With a percentage alone the time so far is scaled: 25 percent after 30 s leaves 30 * 75 / 25
    // = 90 s. At 0 this would divide by zero.
    if (lastPercent > 0 && lastPercent < 100 && seconds >= 1) {
        return durationText(seconds * (100 - lastPercent) / lastPercent) + " left";
    }
    return "";
}

void Progress::percent(int value, int writer) {
    if (value < 0) value = 0;
    if (value > 100) value = 100;
    // Repeated values stop here, which keeps plain output to one line for each whole percent.
    if (value == lastPercent) return;
    lastPercent = value;
    if (quiet) return;
    if (terminal) {
        draw();
        return;
    }
    std::string line = currentStage + " " + std::to_string(value) + "%";
    std::string known = pace();
    if (!known.empty()) line += " (" + known + ")";
    print(withWriter(line, writer > 0 ? writer : stageWriter));
}

void Progress::stage(const std::string& text, int writer) {
    // Cleaned when stored, because draw() prints currentStage without going through print().
    currentStage = printable(text);
    stageWriter = writer;
    // Cleared before print(), which would otherwise redraw the old bar under the new stage's name.
    lastPercent = -1;
    stageStart = Clock::now();
    stageBytes = stageTotal = -1;
    print(withWriter(currentStage, writer));
}

void Progress::note(const std::string& text) {
    // print() does nothing while quiet is set, so the flag is lifted for this one call.
    bool wasQuiet = quiet;
    quiet = false;
    print(text);
    quiet = wasQuiet;
}

void Progress::result(const std::string& text) {
    print(text);
}

void Progress::upload(long long sent, long long total) {
    if (!uploadStarted) {
        uploadStarted = true;
        uploadStart = Clock::now();
    }
    // An empty upload counts as complete at once, which also avoids dividing by zero.
    int value = total > 0 ? static_cast<int>(sent * 100 / total) : 100;
    if (value == lastUploadPercent) return;
    lastUploadPercent = value;
    if (value >= 100) {
        // The upload is over: its bar gives way to one line, the job's stages follow.
        double seconds = std::chrono::duration<double>(Clock::now() - uploadStart).count();
        // Keeps print() from drawing the finished bar again below the line.
        lastPercent = -1;
        std::string line = "uploaded " + std::to_string(total) + " bytes";
        if (seconds >= 0.5)
            line += " in " + durationText(seconds) + " (" + rateText(total / seconds) + ")";
        print(line);
        return;
    }
    if (!terminal || quiet) return;
    // Filled in again at each new percentage, as a server line in between may have started another
    // stage. With stageStart at uploadStart, pace() measures the upload itself.
    currentStage = "uploading";
    stageWriter = 0;
    stageStart = uploadStart;
    stageBytes = sent;
    stageTotal = total;
    lastPercent = value;
    draw();
}

void Progress::print(const std::string& text) {
    if (quiet) return;
    // The bar stands on the current line without a line end: it is erased, the text takes its
    // place and the bar is drawn again below.
    if (barShown) std::fputs("\r\033[K", out);
    std::fprintf(out, "%s\n", printable(text).c_str());
    barShown = false;
    if (terminal && lastPercent >= 0) draw();
    std::fflush(out);
}

void Progress::draw() {
    if (lastPercent < 0 || quiet) return;
    const int width = 30;
    // lastPercent is at most 100, so filled never exceeds width: 47 percent fills 14 of 30 places.
    int filled = lastPercent * width / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(width - filled), ' ');
    // The cut keeps the line short; the erase sequence clears one screen row only, so a wrapped
    // bar would leave remains.
    std::string label = withWriter(currentStage, stageWriter).substr(0, 40);
    std::string known = pace();
    std::fprintf(out, "\r\033[K[%s] %3d%%  %s%s%s", bar.c_str(), lastPercent, label.c_str(),
                 known.empty() ? "" : "  ", known.c_str());
    barShown = true;
    std::fflush(out);
}

void Progress::finish() {
    // The line end is written only for an open bar, so a second call adds nothing.
    if (barShown) std::fputs("\n", out);
    barShown = false;
    std::fflush(out);
}

}  // namespace tukp
