// The writer table of the configuration page: one row per detected writer with its number,
// inquiry text and device, and a selection list for the writer number and each speed item.
#pragma once

#include "config/WriterRecord.h"
#include "foundation/String.h"

class Config;

// The rows ("<tr>...</tr>" each, no separators) of every writer of config in table order.
// Throws the errors of writerSpeedSelect.
String writerTable(const Config& config);

// One "<select>" list for the item writer.name + "." + suffix of config, its editor value
// selected. Throws item name + " does not exist" or "Integer expected".
String writerSpeedSelect(const Config& config, const WriterRecord& writer, const char* suffix);
