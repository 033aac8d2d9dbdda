// The `devices` setting: the explicit list of writers used when it does not ask for automatic
// detection. Documented notation (docs/configuration.md): each entry is the cdrecord device,
// a blank and the raw device file the server opens itself; entries are separated by ";":
//     devices = 0,0,0 /dev/sr0; 0,1,0 /dev/sr1
// Read by these token rules: a token is found by skipping any characters of the reader's
// delimiter set and taking the characters up to the next one of that set (which is left for the
// next reader). The device is read with the delimiters " )(;"; a device token that is exactly
// "," is a separator and the device is the token after it (delimiters " (;"); the raw device is
// read with " ;)". So "0,0,0 /dev/sr0 , 0,1,0 /dev/sr1" reads the same, while a raw device
// written in parentheses, "0,0,0(/dev/sr0)", keeps its opening parenthesis.
// Untrusted input: the setting's text (administrator or web editor); every token is only
// handed on as one argument or one path, never interpreted further. Never fails: an entry
// without a raw device ends the list.
#pragma once

#include <vector>

#include "foundation/String.h"

struct DeviceEntry {
    String device;     // what cdrecord gets as "dev="
    String rawDevice;  // the device file the server opens and checks
};

// The next token of text at or after position (see above); advances position to the delimiter
// that ends it (or the end). False, with position at the end, when no token is left.
bool nextDeviceToken(const char* text, int& position, const char* delimiters, String& token);

// Every complete entry of the list, in order.
std::vector<DeviceEntry> parseDevicesList(const char* text);
