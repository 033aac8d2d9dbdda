// The writer table of the configuration page: one row per detected writer with its number,
// inquiry text and device, and a selection list for the writer number and each speed item.
#pragma once

#include "config/WriterRecord.h"
#include "foundation/String.h"

// The rows ("<tr>...</tr>" each, no separators) of every writer in table order. Throws the
// errors of writerSpeedSelect.
String writerTable();

// One "<select>" list for the item writer.name + "." + suffix, its editor value selected.
// Throws item name + " does not exist" or "Integer expected".
String writerSpeedSelect(const WriterRecord& writer, const char* suffix);
