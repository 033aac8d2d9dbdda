// Progress display (see Progress.h). The server's texts are printed with "%s", never used as a
// format, and control characters in them are replaced so they cannot move the terminal.
#include "client/Progress.h"

#include <cstdlib>
#include <cstring>

namespace tukp {

namespace {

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
    for (const char* prefix : {"capacity ", "KByte ", "msinfo ", "files ", "tracks "}) {
        if (startsWith(hint, prefix)) return true;
    }
    return false;
}

std::string withWriter(const std::string& text, int writer) {
    return writer > 0 ? "writer " + std::to_string(writer) + ": " + text : text;
}

}  // namespace

Progress::Progress(FILE* out, bool terminal, bool verbose)
    : out(out), terminal(terminal), verbose(verbose) {}

Progress::~Progress() {
    finish();
}

void Progress::serverLine(const std::string& line, int writer) {
    size_t blank = line.find(' ');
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
        percent(std::atoi(text.c_str() + 12), writer);
    } else if (startsWith(text, "Track ")) {
        int written = 0, total = 0;
        if (std::sscanf(text.c_str(), "Track %*d: %d of %d", &written, &total) == 2 && total > 0) {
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

void Progress::percent(int value, int writer) {
    if (value < 0) value = 0;
    if (value > 100) value = 100;
    if (value == lastPercent) return;
    lastPercent = value;
    if (terminal) {
        draw();
    } else {
        print(withWriter(currentStage + " " + std::to_string(value) + "%", writer));
    }
}

void Progress::stage(const std::string& text, int writer) {
    currentStage = withWriter(printable(text), writer);
    lastPercent = -1;
    if (terminal) {
        print(currentStage);
        draw();
    } else {
        print(currentStage);
    }
}

void Progress::note(const std::string& text) {
    print(text);
}

void Progress::upload(long long sent, long long total) {
    int value = total > 0 ? static_cast<int>(sent * 100 / total) : 100;
    if (value == lastUploadPercent) return;
    lastUploadPercent = value;
    if (value >= 100) {
        // The upload is over: its bar gives way to one line, the job's stages follow.
        lastPercent = -1;
        print("uploaded " + std::to_string(total) + " bytes");
        return;
    }
    if (!terminal) return;
    currentStage = "uploading";
    lastPercent = value;
    draw();
}

void Progress::print(const std::string& text) {
    if (barShown) std::fputs("\r\033[K", out);
    std::fprintf(out, "%s\n", printable(text).c_str());
    barShown = false;
    if (terminal && lastPercent >= 0) draw();
    std::fflush(out);
}

void Progress::draw() {
    if (lastPercent < 0) return;
    const int width = 30;
    int filled = lastPercent * width / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(width - filled), ' ');
    std::fprintf(out, "\r\033[K[%s] %3d%%  %s", bar.c_str(), lastPercent,
                 currentStage.substr(0, 40).c_str());
    barShown = true;
    std::fflush(out);
}

void Progress::finish() {
    if (barShown) std::fputs("\n", out);
    barShown = false;
    std::fflush(out);
}

}  // namespace tukp
