// The connects log: one line per finished command connection in the file "connects" of the log
// directory, with the connection's start time, the logged-in user, the duration and the bytes
// the client announced for upload.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

class String;

// Serialises appends to the connects log. Taken by appendConnectsLog itself; callers never hold
// it.
extern std::mutex connectsLogLock;

// The line for one connection, ending in "\n":
//   "YYYYMMDD hh:mm:ss " + user left-aligned in 20 columns + "hh:mm:ss" + " " + bytes in 10
//   columns.
// The start time is shown in local time; the duration is taken modulo one day. Control
// characters in the user name become "_" so a name can never forge or split a line.
std::string formatConnectsLine(time_t startTime, const char* userName, long long durationSeconds,
                               uint32_t bytesAnnounced);

// Appends the line to logDir + "/connects" (trailing "/" of logDir removed), under
// connectsLogLock. When the file cannot be opened nothing is written; never throws.
void appendConnectsLogIn(const char* logDir, time_t startTime, const char* userName,
                         long long durationSeconds, uint32_t bytesAnnounced);

// As above, in the log's directory (Log::settings). A missing or mistyped setting writes
// nothing.
void appendConnectsLog(time_t startTime, const char* userName, long long durationSeconds,
                       uint32_t bytesAnnounced);
