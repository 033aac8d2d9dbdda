// The process-wide TLS server context. Untrusted input: none; the certificate file is the
// administrator's. Failures throw Exception and leave no context behind, so the next secure
// connection tries again.
#include "net/SSLContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <memory>

#include "foundation/Exception.h"

std::mutex SSLContext::creationLock;
SSLContext* SSLContext::instance = nullptr;

namespace {

bool isFile(const String& path) {
    struct stat info;
    return path.length() > 0 && ::stat(path.cStr(), &info) == 0 && S_ISREG(info.st_mode);
}

// The reason of the library's most recent error, and the queue emptied.
String lastLibraryError() {
    unsigned long code = ERR_peek_last_error();
    char text[256] = "unknown reason";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return String(text);
}

}  // namespace

SSLContext::SSLContext(const String& file) : context(nullptr), certificateFile(file) {
    OPENSSL_init_ssl(0, nullptr);
    context = SSL_CTX_new(TLS_server_method());
    if (!context) throw new Exception("SSL_CTX_new failed");
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // The streams run the descriptor without blocking and retry on their own; a write may be
    // retried from another buffer address when the output lock hands it to another thread.
    SSL_CTX_set_mode(context, SSL_MODE_AUTO_RETRY | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A client that drops the connection without a close notification has simply left.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    // A certificate that does not load would only show as a failed handshake of every client.
    if (SSL_CTX_use_certificate_chain_file(context, file.cStr()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, file.cStr(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
        String reason = lastLibraryError();
        SSL_CTX_free(context);
        context = nullptr;
        throw new Exception(
            temp.append("Cannot load the certificate ").append(file).append(": ").append(reason));
    }
}

SSLContext::~SSLContext() {
    if (context) SSL_CTX_free(context);
}

String SSLContext::certificateFileFor(const String& preferredFile) {
    {
        std::lock_guard<std::mutex> guard(creationLock);
        if (instance) return instance->certificateFile;
    }
    if (isFile(preferredFile)) return preferredFile;
    return String(internalCertificateFile);
}

bool SSLContext::isInternal(const String& file) {
    return file.equals(internalCertificateFile);
}

SSLContext& SSLContext::obtain(const String& preferredFile) {
    std::lock_guard<std::mutex> guard(creationLock);
    if (!instance) {
        String file = isFile(preferredFile) ? preferredFile : String(internalCertificateFile);
        instance = new SSLContext(file);
    }
    return *instance;
}
