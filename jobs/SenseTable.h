// The last SCSI sense data cdrecord reported for each command it issued, indexed by the
// command's operation code (0..255). Filled from cdrecord's "CDB:", "Sense Code:" and
// "cmd finished" lines by the Cdrecord parser; the jobs read the readable error text of the
// first failed command and whether TEST UNIT READY (code 0) has completed.
// Untrusted input: only values the parser scanned from tool output; codes outside 0..255 are
// refused by every operation, and each description piece is cut to descriptionPiece characters.
#pragma once

#include <memory>

#include "foundation/String.h"

class SenseTable {
public:
    static constexpr int commandCount = 256;     // one entry per SCSI operation code
    static constexpr int descriptionPiece = 44;  // characters kept of one "( ... )" text

    struct Entry {
        int senseKey = -1;             // -1 until the command was issued
        int senseCode = 0;             // additional sense code
        int qualifier = 0;             // additional sense code qualifier
        std::unique_ptr<String> text;  // readable error description; absent until first use
        int completions = 0;           // "cmd finished" lines seen without sense data
    };

    // Whether code names an entry (0..255).
    static bool isValid(int code) { return code >= 0 && code < commandCount; }

    // The command was issued again: key, code and qualifier 0 and an empty text (created when
    // absent); the completion count stays.
    void issue(int code);
    // The command finished: counted when its entry carries no sense data (all three 0).
    void finish(int code);
    // The command got sense data: key, code and qualifier stored; description (may be null)
    // is appended to the text, cut to descriptionPiece characters.
    void recordSense(int code, int key, int senseCode, int qualifier, const char* description,
                     int descriptionLength);

    // The entry of code, or null when code is not valid.
    const Entry* entry(int code) const { return isValid(code) ? &entries[code] : nullptr; }
    // The entry's text, or null when code is not valid or the entry has none.
    const char* text(int code) const;

private:
    String& textOf(Entry& e);

    Entry entries[commandCount];
};
