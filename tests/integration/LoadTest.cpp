// End to end under load: many command connections at once (RIZ_LOAD_CLIENTS, default 50; 200
// when RIZ_RELIABILITY_FULL is set) each upload a small tree into their own session and burn it on
// four simulated CD writers, while other clients keep polling the status page. Every job must
// end with its final reply, every disc written must read back (with an independent ISO 9660
// reader) with exactly its client's files, the history file must hold one line per copy, and
// afterwards the daemon must be back at its idle threads, descriptors and children, with its
// memory near its idle level. The figures are printed and, when RIZ_RELIABILITY_REPORT names a
// file, appended to it.
//
// The written discs: the simulated drive's operator takes a disc out at every eject, so a thin
// stand-in in front of cdrecord-dummy keeps a copy of the disc file after every write.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/Harness.h"

using riz_test::Client;
using riz_test::DaemonTest;

namespace {

int envInt(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

std::string pattern(size_t size, int seed) {
    std::string bytes(size, '\0');
    unsigned value = static_cast<unsigned>(seed) * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        value = value * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(value >> 16);
    }
    return bytes;
}

// Resource figures of one process.
struct Usage {
    int threads = 0;
    int descriptors = 0;
    int children = 0;
    long rssKB = 0;
};

int countEntries(const std::string& directory) {
    int count = 0;
    DIR* dir = opendir(directory.c_str());
    if (!dir) return -1;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') count++;
    }
    closedir(dir);
    return count;
}

int countChildren(pid_t parent) {
    int count = 0;
    DIR* dir = opendir("/proc");
    if (!dir) return -1;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) count++;
    }
    closedir(dir);
    return count;
}

Usage usageOf(pid_t pid) {
    Usage usage;
    std::string base = "/proc/" + std::to_string(pid);
    usage.threads = countEntries(base + "/task");
    usage.descriptors = countEntries(base + "/fd");
    usage.children = countChildren(pid);
    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) usage.rssKB = std::atol(line.c_str() + 6);
    }
    return usage;
}

std::string describe(const Usage& usage) {
    return "threads " + std::to_string(usage.threads) + ", descriptors " +
           std::to_string(usage.descriptors) + ", children " + std::to_string(usage.children) +
           ", VmRSS " + std::to_string(usage.rssKB) + " KB";
}

void report(const std::string& text) {
    std::printf("[ figures  ] %s\n", text.c_str());
    const char* path = std::getenv("RIZ_RELIABILITY_REPORT");
    if (!path || !*path) return;
    FILE* out = std::fopen(path, "ae");
    if (!out) return;
    std::fprintf(out, "%s\n", text.c_str());
    std::fclose(out);
}

// The files each client puts into its session.
std::map<std::string, std::string> treeOf(int client) {
    std::string id = std::to_string(client);
    return {{"/c" + id + "/readme.txt", "client " + id + "\n"},
            {"/c" + id + "/deep/a/b/data.bin", pattern(20000 + client, client)},
            {"/top-" + id + ".txt", "top of " + id + "\n"}};
}

}  // namespace

class LoadTest : public DaemonTest {
protected:
    void SetUp() override {
        clients = envInt("RIZ_LOAD_CLIENTS", envInt("RIZ_RELIABILITY_FULL", 0) ? 200 : 50);
        bin = riz_test::Harness::binDir();
        harness.setEnv("SIMDRIVE_STATE", harness.root + "/sim");
        harness.setEnv("SIMDRIVE_TICK", "0");
        harness.setEnv("SIMDRIVE_RATE", "0");
        ASSERT_EQ(ctl({"init"}), 0);
        ASSERT_EQ(ctl({"clear"}), 0);
        for (int drive = 0; drive < writers; drive++) {
            std::string address = "0," + std::to_string(drive) + ",0";
            ASSERT_EQ(ctl({"add-drive", address, "SIMDRIVE", "CD-RW LOAD-" + std::to_string(drive),
                           "1.00", "CD-R=48,CD-RW=24"}),
                      0);
            ASSERT_EQ(ctl({"insert", std::to_string(drive), "CD-R"}), 0);
            ASSERT_EQ(ctl({"operator", std::to_string(drive), "CD-R"}), 0);
        }
        // Keeps every written disc: after a write, the disc file of the drive named by dev=.
        std::string archive = harness.root + "/discs";
        harness.writeFile("discs/.keep", "");
        std::string keeper = harness.addTool(
            "cdrecord-keeper",
            "#!/bin/sh\n" + bin +
                "/cdrecord-dummy \"$@\"\nstatus=$?\nwrite=no\ndev=\n"
                "for a in \"$@\"; do case \"$a\" in dev=*) dev=${a#dev=};; -data|tsize=*) "
                "write=yes;; esac; done\n"
                "if [ $status = 0 ] && [ $write = yes ]; then\n"
                "  drive=$(" +
                bin +
                "/simdrive-ctl list | while read n addr rest; do "
                "[ \"$addr\" = \"$dev\" ] && echo $n; done)\n"
                "  [ -n \"$drive\" ] && cp \"$(" +
                bin + "/simdrive-ctl disc $drive)\" " + archive +
                "/disc-$drive-$$.iso\nfi\nexit $status\n");
        harness.addConfigLine("cdrecordSimulationPath = " + keeper);
        harness.addConfigLine("ejectOnReservation = off");
        harness.addConfigLine("ejectOnDone = on");
        harness.addConfigLine("maxOpenConnections = " + std::to_string(clients));
        harness.addConfigLine("maxConnectionsPerPeer = 0");  // every client is 127.0.0.1
        harness.addConfigLine("maxOpenSessions = " + std::to_string(clients + 5));
        harness.setLogLevel(3);
    }

    int ctl(const std::vector<std::string>& arguments) {
        return harness.runProgram(bin + "/simdrive-ctl", arguments).exitStatus;
    }

    // One client's whole job; an empty result means it went as it should.
    std::string runClient(int index) {
        auto client = harness.openCommandConnection();
        if (!client) return "no greeting";
        std::vector<std::string> protocol = client->command("setProtocol 4");
        if (protocol.empty() || protocol.back() != "OK ") return "setProtocol failed";
        std::vector<std::string> opened = client->command("newSession", 600000);
        if (opened.empty() || opened.back() != "OK ") return "newSession failed";
        // A new session starts with fresh options.
        for (const char* line : {"setRockRidge", "setMedium CD-R"}) {
            std::vector<std::string> reply = client->command(line);
            if (reply.empty() || reply.back() != "OK ") return std::string(line) + " failed";
        }
        for (const auto& file : treeOf(index)) {
            std::string name = file.first.substr(1);
            std::string command =
                "putFile " + name + " " + std::to_string(file.second.size()) + " 644 1200000000\n";
            if (!client->sendRaw(command + file.second)) return "upload not sent";
            std::vector<std::string> reply = client->readUntilFinal();
            if (reply.empty() || reply.back() != "OK file stored") return "upload of " + name;
        }
        std::vector<std::string> burned = client->command("burnSession", 600000);
        if (burned.empty() || !Client::isFinal(burned.back())) return "no final reply to burn";
        if (burned.back() != "OK cdrecord success") return "burn: " + burned.back();
        std::vector<std::string> closed = client->command("quit");
        return "";
    }

    // Which client's files each archived disc holds; checks their contents.
    void checkDiscs(std::vector<int>& owners) {
        std::string archive = harness.root + "/discs";
        DIR* dir = opendir(archive.c_str());
        ASSERT_TRUE(dir);
        std::vector<std::string> discs;
        while (struct dirent* entry = readdir(dir)) {
            if (std::string(entry->d_name).rfind("disc-", 0) == 0) discs.push_back(entry->d_name);
        }
        closedir(dir);
        for (const std::string& disc : discs) {
            std::string path = archive + "/" + disc;
            std::string listing =
                harness.runProgram("/usr/bin/isoinfo", {"-R", "-f", "-i", path}).out;
            int owner = -1;
            for (const std::string& line : riz_test::splitLines(listing)) {
                if (line.rfind("/top-", 0) == 0) owner = std::atoi(line.c_str() + 5);
            }
            EXPECT_GE(owner, 0) << disc << " holds no client's files:\n" << listing;
            if (owner < 0) continue;
            owners.push_back(owner);
            for (const auto& file : treeOf(owner)) {
                EXPECT_TRUE(
                    harness.runProgram("/usr/bin/isoinfo", {"-R", "-i", path, "-x", file.first})
                        .out == file.second)
                    << disc << ": " << file.first;
            }
        }
    }

    int clients = 50;
    const int writers = 4;
    std::string bin;
};

TEST_F(LoadTest, ManyClientsBurnOnFourWritersAndTheServerReturnsToIdle) {
    ASSERT_TRUE(harness.start()) << harness.lastError();
    pid_t pid = harness.pid();
    // Idle figures after one complete connection, so lazily made objects exist already.
    {
        auto warm = harness.openCommandConnection();
        ASSERT_TRUE(warm);
        ASSERT_EQ(warm->command("noop").back(), "OK ");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Usage idle = usageOf(pid);

    std::mutex failuresLock;
    std::vector<std::string> failures;
    std::atomic<bool> done(false);
    std::atomic<int> pages(0), badPages(0);
    std::vector<std::thread> pollers;
    for (int i = 0; i < 2; i++) {
        pollers.emplace_back([&] {
            while (!done) {
                auto web = harness.connect();
                if (!web || !web->sendRaw("GET / HTTP/1.0\r\n\r\n")) {
                    badPages++;
                    continue;
                }
                std::string line;
                bool ok = web->readLine(line) && line.rfind("HTTP/1.0 ", 0) == 0;
                ok = ok && web->waitForClose(30000);
                (ok ? pages : badPages)++;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; i++) {
        threads.emplace_back([&, i] {
            std::string failure = runClient(i);
            if (failure.empty()) return;
            std::lock_guard<std::mutex> guard(failuresLock);
            failures.push_back("client " + std::to_string(i) + ": " + failure);
        });
    }
    for (std::thread& thread : threads) thread.join();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    done = true;
    for (std::thread& thread : pollers) thread.join();

    std::string failed;
    for (const std::string& failure : failures) failed += failure + "\n";
    EXPECT_TRUE(failures.empty()) << failed << harness.readLog().substr(0, 20000);
    EXPECT_EQ(badPages.load(), 0);
    EXPECT_GT(pages.load(), 0);

    std::vector<int> owners;
    checkDiscs(owners);
    std::sort(owners.begin(), owners.end());
    std::vector<int> expected;
    for (int i = 0; i < clients; i++) expected.push_back(i);
    EXPECT_EQ(owners, expected) << "one disc per client, each holding its own files";

    int historyLines = 0;
    for (const std::string& line : riz_test::splitLines(harness.readFile("log/sessions"))) {
        if (line.find(" S OK") != std::string::npos) historyLines++;
    }
    EXPECT_EQ(historyLines, clients);

    // Connection threads end on their own after the last reply: wait for them to go.
    Usage after = usageOf(pid);
    for (int i = 0; i < 100 && (after.threads > idle.threads || after.children > 0 ||
                                after.descriptors > idle.descriptors);
         i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        after = usageOf(pid);
    }
    EXPECT_LE(after.threads, idle.threads) << describe(after);
    EXPECT_LE(after.descriptors, idle.descriptors) << describe(after);
    EXPECT_EQ(after.children, 0) << describe(after);
    // Freed memory stays with the allocator's per-thread arenas; it must not grow with the load.
    // A sanitizer build holds freed memory back on purpose (quarantine), so it allows more.
#if defined(__SANITIZE_ADDRESS__)
    const long long allowedGrowthKB = 256 * 1024;
#else
    const long long allowedGrowthKB = 64 * 1024;
#endif
    EXPECT_LE(after.rssKB, idle.rssKB + allowedGrowthKB)
        << describe(idle) << " -> " << describe(after);

    report("load: " + std::to_string(clients) + " clients, " + std::to_string(writers) +
           " writers: " + std::to_string(clients - static_cast<int>(failures.size())) +
           " burns OK, " + std::to_string(owners.size()) + " discs read back, " +
           std::to_string(historyLines) + " history lines, " + std::to_string(pages.load()) +
           " status pages (" + std::to_string(badPages.load()) + " failed), " +
           std::to_string(static_cast<int>(seconds)) + " s");
    report("load: idle " + describe(idle) + "; after " + describe(after));
}
