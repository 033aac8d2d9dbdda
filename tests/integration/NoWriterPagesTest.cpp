// End to end: a server without any drive. The status and start pages retry a failed
// configuration by reloading, but "no writer found" is kept as the answer until the next reload:
// the search for drives takes seconds without one, and each page would wait for it.
#include <string>
#include <vector>

#include "tests/integration/Harness.h"

using riz_test::Client;
using riz_test::DaemonTest;

namespace {

class NoWriterPagesTest : public DaemonTest {
protected:
    void SetUp() override {
        // The simulated cdrecord, except that its bus scan finds nothing (and is counted).
        scans = harness.root + "/scans";
        std::string cdrecord =
            harness.addTool("cdrecord-without-drives",
                            "#!/bin/sh\n"
                            "for a in \"$@\"; do\n"
                            "  if [ \"$a\" = -scanbus ]; then\n"
                            "    echo scan >>'" +
                                scans +
                                "'\n"
                                "    echo 'scsibus0:'\n"
                                "    exit 0\n"
                                "  fi\n"
                                "done\n"
                                "exec '" +
                                riz_test::Harness::binDir() + "/cdrecord-dummy' \"$@\"\n");
        harness.addConfigLine("cdrecordSimulationPath = " + cdrecord);
        harness.writeFile("http/status.html", "<html><body>status</body></html>\n");
        harness.writeFile("http/index.html", "<html><body>start</body></html>\n");
    }

    std::string get(const std::string& uri) {
        Client client(harness.port);
        if (!client.connected() ||
            !client.sendRaw("GET " + uri + " HTTP/1.0\r\nHost: localhost\r\n\r\n"))
            return "";
        std::vector<std::string> lines;
        client.waitForClose(Client::defaultTimeoutMs, &lines);
        return riz_test::joinLines(lines);
    }

    size_t scanCount() { return riz_test::splitLines(riz_test::slurp(scans)).size(); }

    std::string scans;
};

TEST_F(NoWriterPagesTest, PagesKeepTheNoWriterAnswerUntilTheNextReload) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    ASSERT_TRUE(harness.waitForLog("Cannot autodetect a writer."));
    EXPECT_EQ(scanCount(), 1u);
    for (const char* uri : {"/status.html", "/index.html", "/status.html"}) {
        std::string page = get(uri);
        EXPECT_NE(page.find("200"), std::string::npos) << uri << "\n" << page;
    }
    EXPECT_EQ(scanCount(), 1u) << "a page searched for drives again";
}

}  // namespace
