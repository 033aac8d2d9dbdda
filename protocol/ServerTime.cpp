// Local-time stamps for log lines and file names. No untrusted input; cannot fail (a time that
// cannot be broken down gives zeros).
#include "protocol/ServerTime.h"

#include <cstdio>

namespace {
struct tm brokenDown(time_t when) {
    struct tm parts = {};
    localtime_r(&when, &parts);
    return parts;
}
}  // namespace

std::string compactTime(time_t when) {
    struct tm t = brokenDown(when);
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

std::string fileTime(time_t when) {
    struct tm t = brokenDown(when);
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}
