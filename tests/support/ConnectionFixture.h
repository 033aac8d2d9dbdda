// A unit test fixture for code that talks through a connection object: a private tree (see
// PrivateTreeFixture.h) and, once openConnection has run, a connection of the server's own
// kind in the test's context over a socket pair, with the channel its jobs speak through. The
// test plays the client on `client`. After the test the writer slots the connection held are
// freed and both ends are closed before the tree goes.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jobs/ServerPro.h"
#include "net/Socket.h"
#include "protocol/ConnectionChannel.h"
#include "protocol/WriterSlots.h"
#include "tests/support/ConnectionTestHelpers.h"
#include "tests/support/PrivateTreeFixture.h"
#include "tests/support/ThrownText.h"

class ConnectionFixture : public PrivateTreeFixture {
protected:
    void TearDown() override {
        for (int i = 0; i < maxWriterSlots; i++) {
            if (server && writerSlot(i).owner.load() == server.get()) releaseWriterSlot(i);
        }
        channel.reset();
        server.reset();
        if (client >= 0) ::close(client);
        client = -1;
        PrivateTreeFixture::TearDown();
    }

    // The connection (one command line awaiting its reply) and its channel; call it once the
    // configuration it serves is loaded.
    void openConnection() {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        client = fds[1];
        socket.reset(new Socket(fds[0]));
        server.reset(new ServerPro(socket.get(), own.context));
        server->openCommands = 1;
        channel.reset(new ConnectionChannel(*server));
    }

    // Sends bytes as the client.
    void send(const std::string& bytes) {
        ASSERT_EQ(::write(client, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Every whole line the connection has written to the client so far.
    std::vector<std::string> replies() { return riz_test::availableLines(client, pending); }
    // The text of the failure action throws, "" when none.
    std::string thrownBy(const std::function<void()>& action) { return thrownText(action); }

    std::unique_ptr<Socket> socket;
    std::unique_ptr<ServerPro> server;
    std::unique_ptr<ConnectionChannel> channel;
    int client = -1;
    std::string pending;
};
