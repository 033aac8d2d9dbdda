// Shows what the server reports during a job: on a terminal one redrawn line with a bar, the
// stage and the percentage; otherwise plain lines, one per stage and one per whole percent.
// Reads the server's intermediate lines (untrusted text, printed as text only).
#pragma once

#include <cstdio>
#include <string>

namespace tukp {

class Progress {
public:
    // out: where lines go; terminal: draw a bar instead of plain lines; verbose: also the tool
    // output and the writer state lines.
    Progress(FILE* out, bool terminal, bool verbose);
    ~Progress();

    // One intermediate line of the server, its "W<n> " prefix already taken off (writer is
    // that n, 0 without a prefix).
    void serverLine(const std::string& line, int writer = 0);
    // A note of the client itself ("cancelling ...").
    void note(const std::string& text);
    // Bytes sent of an upload (total known in advance).
    void upload(long long sent, long long total);
    // Ends a drawn bar line so that later output starts on a fresh line.
    void finish();

private:
    void hint(const std::string& text, int writer);
    void percent(int value, int writer);
    void stage(const std::string& text, int writer);
    void print(const std::string& text);
    void draw();

    FILE* out;
    bool terminal;
    bool verbose;
    bool barShown = false;     // a bar line is on the screen without a line end
    std::string currentStage;  // the last stage text
    int lastPercent = -1;      // the last whole percentage shown
    int lastUploadPercent = -1;
};

}  // namespace tukp
