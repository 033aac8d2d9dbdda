// "createImage" (ImageJob; runCreateImageJob in jobs/Jobs.h forwards to it): mkisofs makes the
// session's ISO image, and the image goes to the client sector by sector, leaving out the
// sectors of placeholder files that the client fills in itself.
#pragma once

#include <utility>

#include "config/ConfigSnapshot.h"

class JobChannel;
class Process;
class Server;

class ImageJob {
public:
    // connection (its raw output and the mkisofs set-up) and client (not owned) must outlive
    // the job; the connection holds a session. The job reads settings, those the command took
    // at its start.
    ImageJob(Server& connection, JobChannel& client, ConfigSnapshotPtr settings)
        : connection(connection), client(client), settings(std::move(settings)) {}
    // Replies "OK cdrecord success". Throws "empty session", "mkisofs timeout", "can't make
    // CD-image", "Unexpected end of outStream", the transfer-limit text.
    void run();

private:
    // The stream itself: mkisofs' standard output read in large pieces, cut into sectors and
    // sent with their "701" lines, its error lines passed on between them.
    void streamImage(Process& mkisofs);
    // Passes the error lines mkisofs has written on to the client (those with progress also as
    // "percentDone"); false when its error output has ended.
    bool passErrorLines(Process& mkisofs);

    Server& connection;
    JobChannel& client;
    const ConfigSnapshotPtr settings;
};
