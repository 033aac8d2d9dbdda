// End to end: a local client cannot use its linked upload to read a file that only the server
// may read. A real unprivileged user (nobody) links a file of its own into a session, then swaps
// that file for a symbolic link to a file of the super-user's (mode 0600); the image the server
// builds must hold the file as it was linked, never the secret. The daemon runs as the
// super-user, so it could read the secret itself.
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tests/integration/Harness.h"

using riz_test::Client;
using riz_test::DaemonTest;

namespace {

const uid_t nobody = 65534;

// Runs the shell command as nobody; true when it ended with status 0.
bool runAsNobody(const std::string& command) {
    pid_t child = fork();
    if (child == 0) {
        if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(126);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

class LocalLinkSwapTest : public DaemonTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs the super-user to act as nobody";
        ASSERT_EQ(chmod(harness.root.c_str(), 0755), 0);
        home = harness.root + "/home-of-nobody";
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        ASSERT_EQ(chown(home.c_str(), nobody, nobody), 0);
        secret = harness.writeFile("secret/key.bin", secretContents, 0600);
        std::string mine = harness.writeFile("home-of-nobody/mine.bin", ownContents, 0644);
        ASSERT_EQ(chown(mine.c_str(), nobody, nobody), 0);
        ASSERT_TRUE(runAsNobody("test -O " + mine)) << "nobody runs the commands of the test";
        ASSERT_TRUE(harness.start()) << harness.lastError();
    }

    // A command connection whose socket belongs to nobody (the kernel records the file system
    // user of the thread that creates a socket as its owner).
    std::unique_ptr<Client> connectAsNobody() {
        setfsuid(nobody);
        std::unique_ptr<Client> client = harness.openCommandConnection();
        setfsuid(0);
        return client;
    }

    std::string home, secret;
    // More than the compared first mebibyte, so the reply "file linked" comes at once.
    const std::string ownContents = std::string(1100 * 1024, 'o') + "nobody's own file\n";
    const std::string secretContents = std::string(1100 * 1024, 's') + "the server's secret\n";
};

TEST_F(LocalLinkSwapTest, SwappingTheLinkedFileAfterTheUploadLeaksNothing) {
    auto client = connectAsNobody();
    ASSERT_TRUE(client);
    ASSERT_EQ(client->command("newSession swapped").back(), "OK ");
    ASSERT_EQ(client->command("putFileStart mine.bin " + home + "/mine.bin").back(),
              "OK file created");
    ASSERT_TRUE(client->sendRaw("putFileContinue " + std::to_string(ownContents.size()) + "\n" +
                                ownContents));
    ASSERT_EQ(client->readUntilFinal().back(), "OK file linked");
    ASSERT_EQ(client->command("putFileEnd 644 1200000000").back(), "OK file closed");

    // nobody may do this to its own file: the path now leads to the secret.
    ASSERT_TRUE(runAsNobody("ln -s " + secret + " " + home + "/swap && mv -f " + home + "/swap " +
                            home + "/mine.bin"));
    ASSERT_TRUE(
        runAsNobody("test -L " + home + "/mine.bin && ! cat " + home + "/mine.bin >/dev/null 2>&1"))
        << "the secret must be unreadable for nobody itself";

    // The image comes as sectors; the final reply follows the last one on its line.
    ASSERT_TRUE(client->sendLine("createImage"));
    std::string bytes, line;
    const std::string done = "OK cdrecord success";
    while (client->readLine(line, 30000)) {
        bytes += line + "\n";
        if (line.rfind("ERR ", 0) == 0) break;
        if (line.size() >= done.size() &&
            line.compare(line.size() - done.size(), done.size(), done) == 0)
            break;
    }
    ASSERT_NE(bytes.find(done + "\n"), std::string::npos) << bytes.substr(0, 2000);
    EXPECT_EQ(bytes.find("the server's secret"), std::string::npos) << "the secret leaked";
    EXPECT_NE(bytes.find("nobody's own file"), std::string::npos) << "the linked file is missing";
    EXPECT_EQ(client->command("noop").back(), "OK ");
    riz_test::reportFigures(
        "local link swapped for a link to a 0600 file of the super-user, as nobody: image holds "
        "the file as linked, secret not in it");
}
