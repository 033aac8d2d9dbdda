// Per-command sense data of one cdrecord run (see SenseTable.h). Fails never: invalid codes
// are ignored, so a garbled dump cannot index outside the table.
#include "jobs/SenseTable.h"

#include <cstring>

// Creates the String on first use; until then text() returns null for that code, while after
// issue() it finds an empty text.
String& SenseTable::textOf(Entry& e) {
    if (!e.text) e.text.reset(new String(""));
    return *e.text;
}

void SenseTable::issue(int code) {
    if (!isValid(code)) return;
    Entry& e = entries[code];
    e.senseKey = 0;
    e.senseCode = 0;
    e.qualifier = 0;
    textOf(e).assign("");
}

// Counts a completion only if all three sense values are still zero, so issue() must first clear
// what an earlier run of the same code left.
void SenseTable::finish(int code) {
    if (!isValid(code)) return;
    Entry& e = entries[code];
    if (e.senseKey == 0 && e.senseCode == 0 && e.qualifier == 0) e.completions++;
}

// The numbers replace the previous ones but the description is appended, so pieces from several
// calls add up until the next issue().
void SenseTable::recordSense(int code, int key, int senseCode, int qualifier,
                             const char* description, int descriptionLength) {
    if (!isValid(code)) return;
    Entry& e = entries[code];
    e.senseKey = key;
    e.senseCode = senseCode;
    e.qualifier = qualifier;
    if (!description) return;
    if (descriptionLength > descriptionPiece) descriptionLength = descriptionPiece;
    // A negative length would become a huge size_t in the memcpy.
    if (descriptionLength < 0) descriptionLength = 0;
    char piece[descriptionPiece + 1];
    std::memcpy(piece, description, static_cast<size_t>(descriptionLength));
    piece[descriptionLength] = '\0';
    textOf(e).append(piece);
}

const char* SenseTable::text(int code) const {
    if (!isValid(code) || !entries[code].text) return nullptr;
    return entries[code].text->cStr();
}
