// Shows what the server reports during a job: on a terminal one redrawn line with a bar, the
// percentage, the stage, the rate and the time left; otherwise plain lines, one per stage and
// one per whole percent. Reads the server's intermediate lines (untrusted text, printed as text
// only).
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace tukp {

class Progress {
public:
    // out: where lines go; terminal: draw a bar instead of plain lines; verbose: also the tool
    // output and the writer state lines; quiet: nothing but the client's own warnings.
    Progress(FILE* out, bool terminal, bool verbose, bool quiet = false);
    ~Progress();

    // One intermediate line of the server, its "W<n> " prefix already taken off (writer is
    // that n, 0 without a prefix).
    void serverLine(const std::string& line, int writer = 0);
    // A note of the client itself ("cancelling ..."), shown even when quiet.
    void note(const std::string& text);
    // Bytes sent of an upload (total known in advance).
    void upload(long long sent, long long total);
    // Ends a drawn bar line so that later output starts on a fresh line.
    void finish();
    // A result line (hidden when quiet).
    void result(const std::string& text);

    // "12.3 MB/s" and "1:05" forms, for the bar and the plain lines.
    static std::string rateText(double bytesPerSecond);
    static std::string durationText(double seconds);

private:
    using Clock = std::chrono::steady_clock;

    void hint(const std::string& text, int writer);
    void percent(int value, int writer);
    void stage(const std::string& text, int writer);
    void print(const std::string& text);
    void draw();
    // The rate and time left of the current stage, "" while unknown.
    std::string pace() const;
    double secondsInStage() const;

    FILE* out;
    bool terminal;
    bool verbose;
    bool quiet;
    bool barShown = false;     // a bar line is on the screen without a line end
    std::string currentStage;  // the last stage text, without a writer prefix
    int stageWriter = 0;       // the writer of the current stage (0: none named)
    int lastPercent = -1;      // the last whole percentage shown
    int lastUploadPercent = -1;
    Clock::time_point stageStart = Clock::now();
    long long stageBytes = -1;  // bytes done in the stage, when the server tells (-1: unknown)
    long long stageTotal = -1;  // bytes of the stage, when known
    Clock::time_point uploadStart;
    bool uploadStarted = false;
};

}  // namespace tukp
