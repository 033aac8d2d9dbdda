// Time stamps of the connection frame, in local time.
#pragma once

#include <ctime>
#include <string>

// "YYYYMMDD hh:mm:ss": the form of the connection start and end log lines.
std::string compactTime(time_t when);
// "YYYYMMDDhhmmss": the form used in the names of the tool output copies.
std::string fileTime(time_t when);
