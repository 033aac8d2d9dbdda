// End to end: the machine-readable status of the real daemon. /status.json checked against its
// published schema at idle and while two simulated writers burn and a third job waits, with
// the waiting job in the writer's queue; /metrics accepted by promtool and its counters moved
// by exactly one burn's figures; /metrics switched off and limited to networks; client texts
// kept valid JSON; `tukp status` showing the same view.
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "protocol/PasswordHash.h"
#include "tests/integration/Harness.h"

using riz_test::Client;
using riz_test::DaemonTest;

namespace {

const std::string schemaPath = RIZ_SOURCE_DIR "/docs/status-json.schema.json";
const std::string checker = RIZ_SOURCE_DIR "/tests/integration/check-status-json.py";
const std::string cdWriter = "1%20SIMDRIVE%20CD-RW%20SC-5224%201.";

// The value of one sample ("name{labels}") of a metrics text; -1 when it is not there.
double sample(const std::string& metrics, const std::string& series) {
    for (const std::string& line : riz_test::splitLines(metrics)) {
        if (line.compare(0, series.size() + 1, series + " ") == 0)
            return std::stod(line.substr(series.size() + 1));
    }
    return -1;
}

}  // namespace

class StatusDataTest : public DaemonTest {
protected:
    void SetUp() override {
        harness.addConfigLine("ejectOnReservation = off");
        harness.addConfigLine("ejectOnDone = off");
        // The writing speed comes from simdrive-ctl: as fast as possible unless a test slows it.
        harness.unsetEnv("SIMDRIVE_RATE");
        bin = riz_test::Harness::binDir();
        ASSERT_EQ(ctl({"init"}), 0);
        ASSERT_EQ(ctl({"speed", "0"}), 0);
        std::string accounts;
        for (const char* user : {"anna", "bert", "carl"})
            accounts += std::string(user) + ":" + hashAccountPassword("secret").cStr() + ":\n";
        harness.writeFile("etc/accounts", accounts, 0600);
        harness.writeFile("http/status.html",
                          riz_test::slurp(RIZ_SOURCE_DIR "/web-root/status.html"));
    }

    int ctl(const std::vector<std::string>& arguments) {
        return harness.runProgram(bin + "/simdrive-ctl", arguments).exitStatus;
    }

    // The body of a GET; status holds the status code.
    std::string get(const std::string& uri, int* status = nullptr) {
        Client client(harness.port);
        std::vector<std::string> lines;
        if (client.connected() &&
            client.sendRaw("GET " + uri + " HTTP/1.0\r\nHost: localhost\r\n\r\n"))
            client.waitForClose(Client::defaultTimeoutMs, &lines);
        std::string answer = riz_test::joinLines(lines);
        if (status != nullptr) *status = answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
        size_t body = answer.find("\r\n\r\n");
        return body == std::string::npos ? "" : answer.substr(body + 4);
    }

    // What the schema checker says of a document ("" when it fits).
    std::string schemaErrors(const std::string& json) {
        riz_test::ProgramResult run = harness.runProgram(checker, {schemaPath}, json);
        if (run.exitStatus == 77) return "skip";
        return run.exitStatus == 0 ? "" : run.out + run.err + json;
    }

    // A Python expression over the document d.
    std::string field(const std::string& json, const std::string& expression) {
        riz_test::ProgramResult run = harness.runProgram(
            "/usr/bin/python3",
            {"-c", "import json,sys; d=json.load(sys.stdin); print(" + expression + ")"}, json);
        std::string out = run.out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // A logged-in client with an open session holding one file of size bytes.
    std::unique_ptr<Client> sessionWithFile(const std::string& user, size_t size) {
        auto client = harness.openCommandConnection();
        if (!client) return nullptr;
        if (client->command("setProtocol 4").back() != "OK ") return nullptr;
        if (client->command("login " + user + " secret").back().rfind("OK", 0) != 0) return nullptr;
        if (client->command("newSession disc").back() != "OK ") return nullptr;
        std::string bytes(size, 'x');
        if (!client->sendRaw("putFile data.bin " + std::to_string(size) + " 644 1200000000\n" +
                             bytes))
            return nullptr;
        if (client->readUntilFinal().back() != "OK file stored") return nullptr;
        return client;
    }

    // Polls /status.json until the expression is True; the last document.
    std::string waitForStatus(const std::string& expression) {
        std::string json;
        for (int i = 0; i < 600; i++) {
            json = get("/status.json");
            if (field(json, expression) == "True") return json;
            usleep(50 * 1000);
        }
        return json;
    }

    std::string bin;
};

TEST_F(StatusDataTest, StatusJsonShowsBusyWritersAndTheWaitingJobWithinItsSchema) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    std::string idle = get("/status.json");
    std::string errors = schemaErrors(idle);
    if (errors == "skip") GTEST_SKIP() << "python3-jsonschema is not installed";
    EXPECT_EQ(errors, "");
    EXPECT_EQ(field(idle, "[w['state'] for w in d['writers']]"), "['free', 'free']") << idle;

    ASSERT_EQ(ctl({"speed", "1"}), 0);  // slow enough to be seen writing
    auto anna = sessionWithFile("anna", 2 << 20);
    auto bert = sessionWithFile("bert", 2 << 20);
    auto carl = sessionWithFile("carl", 1 << 20);
    ASSERT_TRUE(anna && bert && carl);
    ASSERT_EQ(anna->command("setWriter " + cdWriter).back(), "OK ");
    ASSERT_TRUE(anna->sendLine("burnSession"));
    std::string busy = waitForStatus("d['writers'][0]['state']=='writing'");
    ASSERT_EQ(field(busy, "d['writers'][0]['owner']['user']"), "anna") << busy;
    // Any writer for a CD-R: the CD writer is taken, so the other one.
    ASSERT_TRUE(bert->sendLine("burnSession"));
    busy = waitForStatus("d['writers'][1]['state']=='writing'");
    ASSERT_EQ(field(busy, "d['writers'][1]['owner']['user']"), "bert") << busy;
    ASSERT_EQ(carl->command("setWriter " + cdWriter).back(), "OK ");
    ASSERT_TRUE(carl->sendLine("burnSession"));

    std::string waiting = waitForStatus("len(d['writers'][0]['queue'])==1");
    EXPECT_EQ(schemaErrors(waiting), "");
    EXPECT_EQ(field(waiting, "d['writers'][0]['queue'][0]['user']"), "carl") << waiting;
    EXPECT_EQ(field(waiting, "d['writers'][0]['queue'][0]['rank']"), "1") << waiting;
    EXPECT_EQ(field(waiting, "d['writers'][1]['owner']['user']"), "bert") << waiting;
    EXPECT_EQ(field(waiting, "0 <= d['writers'][0]['percent'] <= 100"), "True") << waiting;
    // The shipped status page shows the same: a bar for each busy writer and the waiting job.
    std::string page = get("/status.html");
    EXPECT_NE(page.find("class=\"bar\""), std::string::npos) << page;
    EXPECT_NE(page.find("<td class=\"user\">carl@127.0.0.1</td>"), std::string::npos) << page;

    // tukp shows the same in a terminal, and hands out the document itself.
    std::string port = std::to_string(harness.port);
    riz_test::ProgramResult view = harness.runProgram(bin + "/tukp", {"-p", port, "status"});
    EXPECT_EQ(view.exitStatus, 0) << view.err;
    EXPECT_TRUE(std::regex_search(
        view.out,
        std::regex(R"re((^|\n)1 SIMDRIVE CD-RW.* writing \(cdrecord\) \[#*\.*\] +\d+%.*anna)re")))
        << view.out;
    EXPECT_NE(view.out.find("     waiting 1. carl@127.0.0.1 for 1 SIMDRIVE CD-RW"),
              std::string::npos)
        << view.out;
    riz_test::ProgramResult document =
        harness.runProgram(bin + "/tukp", {"-p", port, "status", "--json"});
    EXPECT_EQ(document.exitStatus, 0) << document.err;
    EXPECT_EQ(schemaErrors(document.out), "");

    ASSERT_EQ(ctl({"speed", "0"}), 0);
    for (Client* client : {anna.get(), bert.get(), carl.get()})
        EXPECT_EQ(client->readUntilFinal(120000).back(), "OK cdrecord success");
    std::string done = get("/status.json");
    EXPECT_EQ(schemaErrors(done), "");
    EXPECT_EQ(field(done, "[j['ok'] for j in d['recentJobs']]"), "[True, True, True]") << done;
}

TEST_F(StatusDataTest, MetricsMoveByExactlyOneBurnsFigures) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    std::string before = get("/metrics");
    const size_t size = 3 << 20;
    auto client = sessionWithFile("anna", size);
    ASSERT_TRUE(client);
    ASSERT_EQ(client->command("setWriter " + cdWriter).back(), "OK ");
    ASSERT_EQ(client->command("burnSession", 120000).back(), "OK cdrecord success");
    // The job is counted when its command is over, just after the reply went out.
    std::string after;
    for (int i = 0; i < 200; i++) {
        after = get("/metrics");
        if (sample(after, "rizedezuv_jobs_succeeded_total{kind=\"burn\"}") +
                sample(after, "rizedezuv_jobs_failed_total{kind=\"burn\"}") >=
            1)
            break;
        usleep(20 * 1000);
    }
    long long kb = std::stoll(field(get("/status.json"), "d['recentJobs'][0]['kb']"));
    ASSERT_GT(kb, 3 * 1024);

    struct Moved {
        const char* series;
        double by;
    };
    const Moved moved[] = {
        {"rizedezuv_jobs_started_total{kind=\"burn\"}", 1},
        {"rizedezuv_jobs_succeeded_total{kind=\"burn\"}", 1},
        {"rizedezuv_jobs_failed_total{kind=\"burn\"}", 0},
        {"rizedezuv_jobs_started_total{kind=\"image\"}", 0},
        {"rizedezuv_uploaded_bytes_total", static_cast<double>(size)},
        {"rizedezuv_written_bytes_total", static_cast<double>(kb) * 1024},
        {"rizedezuv_job_lowest_fifo_fill_ratio_count", 1},
        {"rizedezuv_job_lowest_fifo_fill_ratio_bucket{le=\"+Inf\"}", 1},
    };
    for (const Moved& m : moved) {
        double was = sample(before, m.series);
        ASSERT_GE(was, 0) << m.series << "\n" << before;
        EXPECT_EQ(sample(after, m.series) - was, m.by) << m.series << "\n" << after;
    }
    EXPECT_EQ(sample(after, "rizedezuv_writers{state=\"free\"}"), 2) << after;
    EXPECT_EQ(sample(after, "rizedezuv_build_info{version=\"2.7.3d\"}"), 1) << after;

    if (access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
    for (const std::string& text : {before, after}) {
        riz_test::ProgramResult check =
            harness.runProgram("/usr/bin/promtool", {"check", "metrics"}, text);
        EXPECT_EQ(check.exitStatus, 0) << check.out << check.err << text;
    }
}

TEST_F(StatusDataTest, MetricsCanBeSwitchedOffOrLimitedToNetworks) {
    struct Case {
        const char* setting;
        int status;
    };
    const Case cases[] = {
        {"metrics = off", 404},
        {"metricsNetworks = 10.0.0.0/8 192.168.0.0/16", 404},
        {"metricsNetworks = 10.0.0.0/8 127.0.0.0/8", 200},
        {"metricsNetworks = 127.0.0.1", 200},
    };
    for (const Case& c : cases) {
        riz_test::Harness local;
        local.addConfigLine(c.setting);
        ASSERT_TRUE(local.start()) << local.lastError();
        Client client(local.port);
        std::vector<std::string> lines;
        ASSERT_TRUE(client.sendRaw("GET /metrics HTTP/1.0\r\n\r\n"));
        client.waitForClose(Client::defaultTimeoutMs, &lines);
        ASSERT_FALSE(lines.empty()) << c.setting;
        EXPECT_NE(lines[0].find(" " + std::to_string(c.status) + " "), std::string::npos)
            << c.setting << ": " << lines[0];
        // The status document stays open to whoever may see the status page.
        Client json(local.port);
        lines.clear();
        ASSERT_TRUE(json.sendRaw("GET /status.json HTTP/1.0\r\n\r\n"));
        json.waitForClose(Client::defaultTimeoutMs, &lines);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines[0].find(" 200 "), std::string::npos) << c.setting << ": " << lines[0];
        local.stop();
    }
}

TEST_F(StatusDataTest, ClientTextsStayValidJson) {
    // Quotes, a backslash, markup, a control character and a byte that is not UTF-8, in texts
    // the history file hands back at start-up.
    harness.writeFile("log/sessions", std::string("20250101 10:00:00 a\"b\\c<d> x y 2048 z ") +
                                          "OK_\x01\xff_done team a b c\n");
    ASSERT_TRUE(harness.start()) << harness.lastError();
    std::string json = get("/status.json");
    std::string errors = schemaErrors(json);
    if (errors == "skip") GTEST_SKIP() << "python3-jsonschema is not installed";
    EXPECT_EQ(errors, "");
    EXPECT_EQ(json.find("<d>"), std::string::npos) << "markup is escaped: " << json;
    EXPECT_EQ(field(json, "d['recentJobs'][0]['user']"), "a\"b\\c<d>") << json;
    EXPECT_EQ(field(json, "ascii(d['recentJobs'][0]['result'])"), "'OK \\x01\\ufffd done'") << json;
}
