// One word of the history file (and of the failure notice): the form a text from a client or a
// tool takes there, and the text read back from it. The job record writes these words, the
// status pages read them.
// Untrusted input: the texts (client and tool words) and the words read from the file.
// Failure: none; every text has a word and every word a text.
#pragma once

#include <string>

namespace historyWord {
// The form of a text as one word, so that it can neither split its line into more words nor
// start a line of its own: a blank becomes "_", a control character "\xHH" (two upper-case hex
// digits), a backslash "\\"; an empty text is the word "_".
std::string of(const std::string& text);
// The text of a word: the backslash forms taken back, and, when underscores is set (the result
// and project words), every "_" a blank again and the word "_" alone the empty text. Other
// backslashes stay as they are.
std::string textOf(const std::string& word, bool underscores);
}  // namespace historyWord
