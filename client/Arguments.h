// The command line of tukp: global options, one command, its paths and its options, checked
// before anything is sent. Untrusted input: the user's words; every error is a UsageError with
// a message that names the valid choices. Pure functions apart from reading nothing.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "client/Connection.h"

namespace tukp {

// Wrong usage (exit status 2); an empty text asks for the help text (exit status 0).
struct UsageError {
    std::string text;
};

struct Options {
    ConnectionOptions connection;
    std::string user, password;
    bool verbose = false;
    bool quiet = false;
    bool version = false;
    std::string command;
    std::vector<std::string> paths;
    std::map<std::string, std::string> values;  // job option name -> value ("" for flags)

    bool has(const char* name) const { return values.count(name) > 0; }
    std::string value(const char* name) const {
        auto found = values.find(name);
        return found == values.end() ? "" : found->second;
    }
};

// Parses and checks argv. Throws UsageError.
Options parseArguments(int argc, char** argv);

// The server's name of a medium the user typed in any case ("dvd+r" -> "DVD+R", "DVD+R DL" and
// "DVD+R_DL" -> "DVD+R DL"); "" when it names none.
std::string canonicalMedium(const std::string& typed);
// The media names, for messages: "CD-R, CD-RW, ...".
std::string mediumNames();

extern const char* const usageText;

}  // namespace tukp
