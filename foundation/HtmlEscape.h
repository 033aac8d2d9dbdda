// HTML escaping for every page and page fragment of the server: "&", "<", ">", '"' and "'"
// become "&amp;", "&lt;", "&gt;", "&quot;" and "&#39;", so a text from a client or a drive can
// add no markup, neither in element content nor in a quoted attribute of either kind.
// Untrusted input: the texts. Failure: none.
#pragma once

#include <string>
#include <string_view>

// Appends the escaped form of text to out (every byte of text, NUL included).
void appendHtmlEscaped(std::string& out, std::string_view text);
// The escaped form of text.
std::string htmlEscaped(std::string_view text);
