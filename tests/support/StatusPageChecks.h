// Reading the status page in the end-to-end tests: its tables by id, and the table cells the
// page draws when the test's dictionary sets the cell colour to cellColour.
#pragma once

#include <string>

namespace riz_test {

// The cell background a test's dictionary sets ("colorTableCellBackground = #E8E8F0"), so that a
// cell of the page is easy to find.
inline const char cellColour[] = "#E8E8F0";

// A table cell of the page with this content.
inline std::string cellOf(const std::string& content) {
    return std::string("<td bgcolor=\"") + cellColour + "\">" + content + "</td>";
}

// The part of the page from the opening tag of the table with this id to its closing tag; ""
// when the page has no such table.
inline std::string table(const std::string& page, const std::string& id) {
    size_t start = page.find("<table id=\"" + id + "\">");
    if (start == std::string::npos) return "";
    return page.substr(start, page.find("</table>", start) - start);
}

}  // namespace riz_test
