// The MIME table: the text of the configuration directory's "mime.types" (one type per line,
// followed by its extensions, separated by blanks or tabs) and the lookup of a file name's type
// in it. Config::readMimeTypes loads it during a reload; Config::getMimeType reads it.
#pragma once

#include "foundation/String.h"

// The type for the extension of fileName (the text after its last "."): the first place in the
// table, from its second character on, where the extension stands exactly (case-sensitive)
// after a blank or tab and before a blank, tab, CR, LF or the end; the type is that line's text
// up to its first blank or tab. "application/octet-stream" when there is no such place, or the
// name has no extension.
String mimeTypeIn(const char* table, const char* fileName);
