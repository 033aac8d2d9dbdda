// The one TLS server context of the process, shared by every "TUKPS" connection. It accepts
// TLS 1.2 and later only. Its certificate chain and private key come from one PEM file: the
// file the caller names (the configuration directory's "ssl.pem"), or, when that does not
// exist, the installation's internal certificate file. No key is compiled into the program.
// The first connection that needs the context creates it; the certificate it chose stays in
// force for the life of the process. Untrusted input: none (the files belong to the
// administrator). Failures throw Exception: "SSL_CTX_new failed" and "Cannot load the
// certificate " + path + ": " + the library's reason; no context is kept then, so a later
// connection tries again (after the administrator has installed a certificate).
#pragma once

#include <mutex>

#include "foundation/String.h"

typedef struct ssl_ctx_st SSL_CTX;

#ifndef RIZ_INTERNAL_CERTIFICATE
#define RIZ_INTERNAL_CERTIFICATE "/var/lib/rizedezuv/ssl/internal.pem"
#endif

class SSLContext {
public:
    // The installation's own certificate and key, created by the install step (the build names
    // the place of the installation's data, packaging/Install.cmake).
    static constexpr const char* internalCertificateFile = RIZ_INTERNAL_CERTIFICATE;

    // The process-wide context, created on the first call: from preferredFile when it is not
    // empty and exists, else from the internal certificate file. Later calls return the same
    // context whatever they pass. Safe to call from several threads at once.
    static SSLContext& obtain(const String& preferredFile);
    // The file the context would be (or was) made from: the existing context's file, else
    // preferredFile when it exists, else the internal file.
    static String certificateFileFor(const String& preferredFile);
    // Whether that file is the internal one.
    static bool isInternal(const String& file);

    SSL_CTX* handle() const { return context; }
    const String& getCertificateFile() const { return certificateFile; }

    SSLContext(const SSLContext&) = delete;
    SSLContext& operator=(const SSLContext&) = delete;

private:
    // Creates the context from file; throws as described above.
    explicit SSLContext(const String& file);
    ~SSLContext();

    static std::mutex creationLock;  // makes the creation once-only
    static SSLContext* instance;     // never destroyed once made

    SSL_CTX* context;        // owned
    String certificateFile;  // where the certificate and key came from
};
