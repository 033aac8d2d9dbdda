// Fuzz target for the request reader: arbitrary bytes as what a peer sends before it closes
// its side. Reading either fails with an Exception or gives a request whose fields keep their
// promises: words without separators, a length that is never negative, at most 20 languages
// sorted by falling quality.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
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
