// Fuzz target for the request reader: arbitrary bytes as what a peer sends before it closes
// its side. Reading either fails with an Exception or gives a request whose fields keep their
// promises: words without separators, a length that is never negative, at most 20 languages
// sorted by falling quality, and a path that decodes once without control characters.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "foundation/Exception.h"
#include "net/RequestInputStream.h"
#include "web/HTTPRequest.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool isWord(const String& word) {
    for (int i = 0; i < word.length(); i++) {
        int c = static_cast<unsigned char>(word.cStr()[i]);
        if (c <= 32) return false;
    }
    return true;
}

// The path is decoded once: never longer, never with a control character, and a path that is
// encoded again for a link decodes to itself.
void checkPathDecoding(HTTPRequest& request) {
    std::string received(request.uri.cStr(), static_cast<size_t>(request.uri.length()));
    if (!request.decodePath()) {
        require(request.uri.equals(received.c_str()));
        return;
    }
    std::string decoded(request.uri.cStr(), static_cast<size_t>(request.uri.length()));
    require(decoded.size() <= received.size());
    std::string path = decoded.substr(0, decoded.find('?'));
    for (char c : path) {
        unsigned char byte = static_cast<unsigned char>(c);
        require(byte >= 32 && byte != 127);
    }
    std::string link = HTTPRequest::percentEncodePath(path);
    for (char c : link) require(c > 32 && static_cast<unsigned char>(c) < 127 && c != '?');
    std::string again;
    require(HTTPRequest::percentDecodePath(link, again) && again == path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
    // A writer thread, so inputs larger than the pipe's buffer reach the reader too.
    std::thread writer([&] {
        size_t done = 0;
        while (done < size) {
            ssize_t n = ::write(fds[1], data + done, size - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(fds[1]);
    });
    {
        RequestInputStream in(fds[0]);
        try {
            HTTPRequest request(in, 10000);
            require(request.method.length() > 0 && isWord(request.method));
            if (request.isWebMethod()) {
                require(request.uri.length() > 0 && request.protocol.length() > 0);
                require(isWord(request.uri) && isWord(request.protocol) && isWord(request.host));
                checkPathDecoding(request);
            }
            require(request.contentLength >= 0 && request.ifModifiedSince >= 0);
            const AcceptLanguage& languages = request.languages;
            require(languages.getCount() >= 0 && languages.getCount() <= 20);
            for (int i = 0; i < languages.getCount(); i++) {
                int quality = languages.getEntry(i).quality;
                require(quality >= 0 && quality <= 100);
                if (i > 0) require(languages.getEntry(i - 1).quality >= quality);
            }
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
        }
        // Drain what the reader left so the writer can finish.
        while (in.read() >= 0) {
        }
    }
    writer.join();
    ::close(fds[0]);
    return 0;
}
