// HTML escaping. Untrusted input: the texts. Failure: none.
#include "foundation/HtmlEscape.h"

// The text must not be a view of out itself: reserve or an append may move those characters while
// the loop still reads them.
void appendHtmlEscaped(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 16);
    for (char c : text) {
        switch (c) {
            case '&':
                // Input is read once and output never again, so this "&" is not escaped twice; a
                // text already holding "&lt;" becomes "&amp;lt;".
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
}

std::string htmlEscaped(std::string_view text) {
    std::string out;
    appendHtmlEscaped(out, text);
    return out;
}
