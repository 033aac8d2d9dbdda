// Small CGI programs of the installation: a POST to "/cgi-bin/NAME" runs the program of that
// name below the installation's web root and sends its output to the client unchanged, behind
// the status line "HTTP/1.0 200 OK" (the program writes its own header lines and the blank
// line). The programs come from the web root the server was installed with (the environment
// variable HTTPDIR, else "/var/RIZedezuv/http"), never from the setting `httpDir`, which the web
// editor can change. Untrusted input: the URI (the caller has refused ".."; it names the
// program, which gets no arguments) and the body (the program's standard input). Failures: a
// missing program is answered 501; a program that stays silent for 60 seconds ends the answer
// with what it wrote so far.
#pragma once

#include <string>

#include "foundation/String.h"

class HTTPRequest;
class HTTPServer;
class PrintWriter;

class CGI {
public:
    static constexpr const char* defaultDirectory = "/var/RIZedezuv/http";
    static constexpr int silenceTimeoutMilliseconds = 60 * 1000;
    static constexpr int blockSize = 4096;

    static void handlePost(HTTPServer& server, HTTPRequest& request, PrintWriter& writer);

    // The directory below which "/cgi-bin/..." programs are looked for.
    static String programDirectory();
    // Runs program without arguments with input as its standard input; returns its standard
    // output (its errors are dropped). Stops when the output ends or after the time-out of
    // silence. Throws the process runner's start failures.
    static std::string run(const char* program, const std::string& input, int timeoutMs);
};
