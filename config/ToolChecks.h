// Checks of the external tools, run by the reload: whether each needed program is there, runs
// with root rights where it must, has a version that fits and which options it offers. The
// checks themselves are Config members (checkTool, checkRunsAsRoot, testCdrecord, ...; see
// Config.h); what they learn goes into the version texts and the items `cdrecordWantsTAO` and
// `gracetime`. Every failure is an Exception with a message and a help (a page path under
// "/config/" or an HTML fragment).
//
// The readers below take one output line of a tool and tell whether it carries the version.
#pragma once

#include "foundation/String.h"

// "cdrecord -version": a line with "Copyright" after its first character. name: the text
// before the first blank; version: the word after it.
bool cdrecordVersionLine(const char* line, String& name, String& version);
// "growisofs -version": "growisofs " + version, or "... growisofs by ... version " + version.
bool growisofsVersionLine(const char* line, String& version);
// growisofs versions from 5.10 on are new enough; false also when major or minor is missing
// (readable then tells which).
bool growisofsVersionFits(const char* version, bool& readable, int& major, int& minor);
// A line that names the program as it really is, such as "Wodim 1.1.11" (wodim below the
// cdrecord name, whose copyright lines name no version) or "genisoimage 1.1.11 (Linux)"
// (genisoimage started as mkisofs, after a first line of a made-up version): program, a blank
// and a word that begins with a digit. shown: program + " " + that word. For the about page
// only; the checks keep reading the lines above.
bool realVersionLine(const char* line, const char* program, String& shown);
// "mkisofs -version": the first two words (blanks and tabs between) are name and version.
bool mkisofsVersionLine(const char* line, String& name, String& version);
// "mpg123 --longhelp": "Version " + word (older releases). presentForm: a line whose first
// word is "version", as in "\tversion 1.31.2; written ..." (the ";" is not part of it).
bool mpg123VersionLine(const char* line, String& version, bool presentForm);
// "ogg123 --version": the text after the first word up to the first colon.
bool ogg123VersionLine(const char* line, String& version);
// "sox -h": "sox: Version " + word (older releases); presentForm: "sox: SoX v" + word.
bool soxVersionLine(const char* line, String& version, bool presentForm);
