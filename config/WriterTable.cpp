// The HTML of the writer table (see WriterTable.h). Untrusted input: a drive's inquiry text and
// device name, and item names made from the inquiry; they are HTML-escaped wherever they are
// written, so a drive's answer cannot add markup to the configuration page. Failures: a missing
// or non-integer item throws Exception.
#include "config/WriterTable.h"

#include <string>

#include "config/Config.h"
#include "config/ConfigItem.h"
#include "config/Integer.h"
#include "foundation/Exception.h"
#include "foundation/HtmlEscape.h"

namespace {

// The suffixes of the selection lists of a row, in column order.
const char* const rowSuffixes[] = {"CD",     "CD-R",  "CD-RW",    "DVD",    "DVD-R",
                                   "DVD-RW", "DVD+R", "DVD+R_DL", "DVD+RW", "DVD-RAM"};

const char* const cellStart = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
const char* const cellEnd = "</td>";

void appendEscaped(std::string& out, const char* text) {
    appendHtmlEscaped(out, text);
}

// Whether n is one of the values offered for the suffix, and the label's unit.
bool isOffered(const char* suffix, int n, const char** unit) {
    std::string s(suffix);
    *unit = "x";
    if (s == "no") {
        *unit = "";
        return n <= 19;
    }
    if (s == "DVD-RAM") return n <= 8;
    int limit = 64;
    if (s == "DVD") limit = 32;
    if (s.compare(0, 4, "DVD-") == 0 || s.compare(0, 4, "DVD+") == 0) limit = 16;
    if (n > limit) return false;
    return n <= 2 || (n <= 12 && n % 2 == 0) || (n >= 16 && n % 4 == 0);
}

}  // namespace

String writerSpeedSelect(const Config& config, const WriterRecord& writer, const char* suffix) {
    String name(writer.name);
    name.append(".").append(suffix);
    const ConfigItem* item = config.findItem(name.cStr());
    if (!item) throw new Exception(temp.append(name).append(" does not exist"));
    if (!item->isInteger()) throw new Exception("Integer expected");
    int current = static_cast<const Integer*>(item->getEditorValue())->getValue();

    std::string html;
    html.reserve(4096);
    html += "<select name=\"";
    appendEscaped(html, name.cStr());
    html += "\" size=\"1\">";
    html += "<option value=\"0\">-</option>";
    for (int n = 1; n <= 64; n++) {
        const char* unit;
        if (!isOffered(suffix, n, &unit)) continue;
        std::string number = std::to_string(n);
        html += "<option";
        if (n == current) html += " selected";
        html += " value=\"" + number + "\">" + number + unit + "</option>";
    }
    html += "</select>\n";
    return String(html.c_str());
}

String writerTable(const Config& config) {
    std::string html;
    html.reserve(static_cast<size_t>(config.writerCount) * 16384);
    for (int i = 0; i < config.writerCount && i < WriterRecord::maxWriters; i++) {
        const WriterRecord& writer = config.writers[i];
        html += "<tr>";
        html += cellStart;
        html += writerSpeedSelect(config, writer, "no").cStr();
        html += cellEnd;
        html += cellStart;
        appendEscaped(html, writer.inquiry.cStr());
        html += cellEnd;
        html += cellStart;
        appendEscaped(html, writer.device.cStr());
        html += cellEnd;
        for (const char* suffix : rowSuffixes) {
            html += cellStart;
            html += writerSpeedSelect(config, writer, suffix).cStr();
            html += cellEnd;
        }
        html += "</tr>";
    }
    return String(html.c_str());
}
