// The connects log: one line per finished command connection.
// Untrusted input: the user name, which comes from the client (an account name or the words of
// an anonymous login); control characters in it become "_" so it stays inside its line.
// Failure: a file that cannot be opened or written loses the line; nothing is thrown.
#include "foundation/ConnectsLog.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "foundation/Log.h"

std::mutex connectsLogLock;

namespace {
constexpr size_t userColumns = 20;
constexpr long long secondsPerDay = 86400;

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
}  // namespace

std::string formatConnectsLine(time_t startTime, const char* userName, long long durationSeconds,
                               uint32_t bytesAnnounced) {
    struct tm local;
    localtime_r(&startTime, &local);
    char start[40];
    std::snprintf(start, sizeof start, "%04d%02d%02d %02d:%02d:%02d ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);

    long long d = durationSeconds % secondsPerDay;
    if (d < 0) d += secondsPerDay;  // a clock set back must not give a negative duration
    char tail[48];
    std::snprintf(tail, sizeof tail, "%02d:%02d:%02d %10u\n", static_cast<int>(d / 3600),
                  static_cast<int>(d / 60 % 60), static_cast<int>(d % 60), bytesAnnounced);

    const char* user = userName ? userName : "";
    std::string line;
    line.reserve(sizeof start + std::strlen(user) + userColumns + sizeof tail);
    line.append(start);
    for (const char* p = user; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        line.push_back(c < 32 || c == 127 ? '_' : *p);
    }
    size_t userLength = std::strlen(user);
    if (userLength < userColumns) line.append(userColumns - userLength, ' ');
    line.append(tail);
    return line;
}

void appendConnectsLogIn(const char* logDir, time_t startTime, const char* userName,
                         long long durationSeconds, uint32_t bytesAnnounced) {
    std::string line = formatConnectsLine(startTime, userName, durationSeconds, bytesAnnounced);
    std::string path = Log::joinPath(logDir, "connects");
    std::lock_guard<std::mutex> guard(connectsLogLock);
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "ae"));
    if (!file) return;
    std::fwrite(line.data(), 1, line.size(), file.get());
}

void appendConnectsLog(time_t startTime, const char* userName, long long durationSeconds,
                       uint32_t bytesAnnounced) {
    std::string dir;
    if (!Log::settings().logDir(dir)) return;
    appendConnectsLogIn(dir.c_str(), startTime, userName, durationSeconds, bytesAnnounced);
}
