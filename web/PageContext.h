// What one web page is rendered from: the server it belongs to and the settings in effect when
// its rendering began. Every part of a page (its variables, tables and translations) reads the
// one snapshot taken here, so a reload in the middle of a page never mixes old and new values
// in it. The configuration object itself is reached through the server context for what a
// snapshot does not hold (the editor's values, the configuration error, the MIME table).
//
// No untrusted input. Threads: one page context belongs to the thread rendering the page.
#pragma once

#include "config/ConfigSnapshot.h"
#include "protocol/ServerContext.h"

struct PageContext {
    // Takes the settings in effect now; server must outlive the page context.
    explicit PageContext(const ServerContext& server)
        : server(server), settings(server.settings()) {}

    const ServerContext& server;
    ConfigSnapshotPtr settings;  // never null
};
