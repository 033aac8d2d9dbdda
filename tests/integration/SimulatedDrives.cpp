// Base fixture for the end-to-end tests on simulated drives: the setup they share and the
// helpers that drive simdrive-ctl. Reads only the test's own files and the programs' output.
#include "tests/integration/SimulatedDrives.h"

#include <unistd.h>

#include <utility>

#include "protocol/PasswordHash.h"
#include "tests/support/CommandReplies.h"

namespace riz_test {

// Takes the rest of the matching HINT line, number included, and encodes blanks and plus signs, so
// the label holds no blank: "HINT 1 A+B C" gives "setWriter 1%20A%2BB%20C". The prefix ends in a
// blank, so number 1 does not match writer 10. Without a matching line the result names no writer.
std::string writerCommand(Client& client, int number) {
    std::string prefix = "HINT " + std::to_string(number) + " ";
    for (const std::string& line : client.command("listWriters")) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::string encoded;
        for (char c : line.substr(5)) {
            encoded += c == ' '   ? std::string("%20")
                       : c == '+' ? std::string("%2B")
                                  : std::string(1, c);
        }
        return "setWriter " + encoded;
    }
    return "setWriter none";
}

SimulatedDrives::SimulatedDrives(int drives, std::vector<std::string> settings)
    : drives(drives), settings(std::move(settings)) {}

// A fatal failure in here makes GoogleTest skip the test body, so a test can rely on bin, image
// and iso being set.
void SimulatedDrives::SetUp() {
    bin = Harness::binDir();
    harness.addConfigLine("ejectOnReservation = off");
    harness.addConfigLine("ejectOnDone = off");
    harness.addConfigLine("simulation = off");
    harness.addConfigLine("DVDSupport = on");
    harness.setEnv("SIMDRIVE_RATE", "0");
    // symlink() fails when the name already exists, so an entry of that name is removed first. The
    // result of unlink() is not checked because a missing entry is just as good.
    for (const char* tool : {"cdrecord", "cdrdao"}) {
        ::unlink((harness.toolDir + "/" + tool).c_str());
        ASSERT_EQ(
            symlink((bin + "/" + tool + "-dummy").c_str(), (harness.toolDir + "/" + tool).c_str()),
            0);
    }
    for (const char* tool : {"dvd+rw-format", "dvd+rw-mediainfo", "growisofs"}) {
        harness.addConfigLine(std::string(tool) + "Path = " + bin + "/" + tool + "-dummy");
    }
    for (const std::string& setting : settings) harness.addConfigLine(setting);
    ASSERT_EQ(ctl({"init"}), 0);
    ASSERT_EQ(ctl({"operator", "0", "none"}), 0);
    ASSERT_EQ(ctl({"operator", "1", "none"}), 0);
    harness.writeAccount("anna", "secret");
    image = harness.writeFile("master.bin", std::string(300000, 'm'));
    iso = harness.root + "/master.iso";
    ASSERT_EQ(harness.runProgram("/usr/bin/genisoimage", {"-quiet", "-o", iso, image}).exitStatus,
              0);
}

// Needs SetUp to have run, since it uses bin and asks simdrive-ctl for the disc files. Both lines
// are added before start(). Two drives give "devices = 0,0,0 DISC0; 0,1,0 DISC1", with each
// drive's disc path in place of DISC0 and DISC1.
bool SimulatedDrives::startDaemon(const std::string& verifier) {
    harness.addConfigLine("verifyPath = " +
                          (verifier.empty() ? bin + "/DIVadovaz-dummy" : verifier));
    std::string devices = "devices = ";
    for (int drive = 0; drive < drives; drive++) {
        if (drive > 0) devices += "; ";
        devices += "0," + std::to_string(drive) + ",0 " + disc(std::to_string(drive));
    }
    harness.addConfigLine(devices);
    return harness.start();
}

// The steps build on each other: the account comes from SetUp, the file goes into the session just
// opened, and the writer's label is looked up on the same connection. An early return also
// destroys the client.
std::unique_ptr<Client> SimulatedDrives::sessionOn(int writer, const std::string& name,
                                                   size_t bytes) {
    auto client = harness.openCommandConnection();
    if (!client) return nullptr;
    client->command("setProtocol 4");
    if (finalOf(client->command("login anna secret")).rfind("OK", 0) != 0) return nullptr;
    if (finalOf(client->command("newSession " + name)) != "OK ") return nullptr;
    if (putFile(*client, "data.bin", std::string(bytes, 'd')) != "OK file stored") return nullptr;
    if (finalOf(client->command(writerCommand(*client, writer))) != "OK ") return nullptr;
    return client;
}

int SimulatedDrives::ctl(const std::vector<std::string>& arguments) {
    return harness.runProgram(bin + "/simdrive-ctl", arguments).exitStatus;
}

std::string SimulatedDrives::ctlOut(const std::vector<std::string>& arguments) {
    return harness.runProgram(bin + "/simdrive-ctl", arguments).out;
}

// Cuts the output at its first line end; without one the whole output is the path, so empty output
// gives an empty path.
std::string SimulatedDrives::disc(const std::string& drive) {
    std::string path = ctlOut({"disc", drive});
    return path.substr(0, path.find('\n'));
}

// The drive's own report is not enough: the disc file is read as well, so data left behind under a
// "blank" status is noticed. Empty content counts as blank too.
bool SimulatedDrives::reallyBlank(const std::string& drive) {
    if (ctlOut({"show", drive}).find("status blank") == std::string::npos) return false;
    return slurp(disc(drive)).find_first_not_of('\0') == std::string::npos;
}

std::string SimulatedDrives::isoinfo(const std::string& drive) {
    return harness.runProgram("/usr/bin/isoinfo", {"-i", disc(drive), "-l"}).out;
}

// A plain substring search, so word may also match inside a longer word or an argument. The result
// is empty when no run matches.
std::string SimulatedDrives::runsOf(const std::string& drive, const std::string& word) {
    std::string found;
    for (const std::string& run : splitLines(ctlOut({"runs", drive}))) {
        if (run.find(word) != std::string::npos) found += run + "\n";
    }
    return found;
}

}  // namespace riz_test
