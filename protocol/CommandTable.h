// A table of command words with the functions that run them. The protocol layer has its own
// (the frame, options, sessions, accounts, listings); a layer above may give a connection a
// second one (the jobs' commands), which the dispatcher searches after the first. No untrusted
// input here: a word is only compared.
#pragma once

#include <cstddef>

class Server;

using CommandHandler = void (*)(Server& connection);

struct CommandEntry {
    const char* name;        // command word, compared without regard to case
    CommandHandler handler;  // runs the command
};

// A view of a fixed array of entries (which must outlive it); empty by default.
class CommandTable {
public:
    constexpr CommandTable() = default;
    template <std::size_t count>
    constexpr CommandTable(const CommandEntry (&entries)[count])  // NOLINT: implicit by design
        : entries(entries), count(count) {}

    // The entry for word (without regard to case), or null when the table has none.
    const CommandEntry* find(const char* word) const;

private:
    const CommandEntry* entries = nullptr;
    std::size_t count = 0;
};

// The entry for word in the protocol layer's own table, or null when it has none.
const CommandEntry* findCommand(const char* word);
