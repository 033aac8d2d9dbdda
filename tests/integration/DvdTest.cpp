// End to end: "burnSession" onto DVD media in a simulated writer, through the real drive path
// (growisofs, dvd+rw-format and dvd+rw-mediainfo at their ordinary paths, the real image builder
// behind the shim). The disc each job leaves is read back with an independent ISO 9660 reader
// (isoinfo); the drive's run record shows what growisofs and dvd+rw-format were asked to do.
// Also the errors of growisofs that end a job: a writer that cannot be opened (three runs), a
// fatal line with "aborting...", and the advice to start the disc anew.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol/PasswordHash.h"
#include "tests/integration/Harness.h"
#include "tests/integration/SimulatedDrives.h"
#include "tests/support/CommandReplies.h"
#include "tests/support/StandInTools.h"

using riz_test::anyLineContains;
using riz_test::Client;
using riz_test::DaemonTest;
using riz_test::putFile;
using riz_test::writerCommand;

namespace {

std::vector<std::string> linesWith(const std::string& text, const std::string& word) {
    std::vector<std::string> found;
    for (const std::string& line : riz_test::splitLines(text)) {
        if (line.find(word) != std::string::npos) found.push_back(line);
    }
    return found;
}

}  // namespace

class DvdTest : public DaemonTest {
protected:
    void SetUp() override {
        bin = riz_test::Harness::binDir();
        harness.addConfigLine("ejectOnReservation = off");
        harness.addConfigLine("ejectOnDone = off");
        harness.addConfigLine("simulation = off");
        harness.addConfigLine("DVDSupport = on");
        harness.setEnv("SIMDRIVE_RATE", "0");
        for (const char* tool : {"cdrecord", "cdrdao"}) {
            ::unlink((harness.toolDir + "/" + tool).c_str());
            ASSERT_EQ(symlink((bin + "/" + tool + "-dummy").c_str(),
                              (harness.toolDir + "/" + tool).c_str()),
                      0);
        }
        for (const char* tool : {"dvd+rw-format", "dvd+rw-mediainfo"}) {
            harness.addConfigLine(std::string(tool) + "Path = " + bin + "/" + tool + "-dummy");
        }
        // The user ID of a written disc, read from the simulated disc's volume descriptor.
        std::string verify =
            harness.addTool("verify-stand-in", riz_test::preparerVerifyScript(bin));
        harness.addConfigLine("verifyPath = " + verify);
        harness.addConfigLine("verifySimulationPath = " + verify);
        ASSERT_EQ(ctl({"init"}), 0);
        ASSERT_EQ(ctl({"operator", "1", "none"}), 0);
        harness.writeAccount("anna", "secret");
    }

    // Starts the daemon with growisofs at path (default: the simulated one) and the disc files
    // as the raw devices.
    bool startWith(const std::string& growisofs = "") {
        harness.addConfigLine("growisofsPath = " +
                              (growisofs.empty() ? bin + "/growisofs-dummy" : growisofs));
        harness.addConfigLine("devices = 0,0,0 " + disc("0") + "; 0,1,0 " + disc("1"));
        return harness.start();
    }

    int ctl(const std::vector<std::string>& arguments) {
        return harness.runProgram(bin + "/simdrive-ctl", arguments).exitStatus;
    }
    std::string ctlOut(const std::vector<std::string>& arguments) {
        return harness.runProgram(bin + "/simdrive-ctl", arguments).out;
    }
    std::string disc(const std::string& drive) {
        std::string path = ctlOut({"disc", drive});
        return path.substr(0, path.find('\n'));
    }
    std::string isoinfo(const std::vector<std::string>& more) {
        std::vector<std::string> arguments = {"-i", disc("1")};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return harness.runProgram("/usr/bin/isoinfo", arguments).out;
    }
    std::vector<std::string> runsOf(const std::string& tool) {
        return linesWith(ctlOut({"runs", "1"}), tool);
    }

    // A logged-in connection on the DVD writer with an open session.
    std::unique_ptr<Client> session(const std::string& name) {
        auto client = harness.openCommandConnection();
        if (!client) return nullptr;
        if (client->command("setProtocol 4").back() != "OK ") return nullptr;
        for (std::string command :
             {std::string("login anna secret"), "newSession " + name, writerCommand(*client, 2),
              std::string("setRockRidge"), std::string("setShowMkisofs")}) {
            if (client->command(command).back().rfind("OK", 0) != 0) return nullptr;
        }
        return client;
    }

    std::string bin;
};

TEST_F(DvdTest, DirectorySessionOnEachDvdType) {
    ASSERT_TRUE(startWith()) << harness.lastError();
    struct Case {
        const char* type;
        bool formatted;        // a blank rewritable disc is formatted first
        const char* force;     // the force option growisofs gets
        const char* capacity;  // the capacity line: a double-layer disc holds more
    } cases[] = {
        {"DVD+R", false, "-use-the-force-luke=notray", "HINT capacity 4590208 4590208 "},
        {"DVD-RW", true, "-use-the-force-luke=notray", "HINT capacity 4590208 4590208 "},
        {"DVD+R_DL", false, "-use-the-force-luke=notray,4gms", "HINT capacity 8347648 8347648 "},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(ctl({"insert", "1", c.type}), 0);
        ASSERT_EQ(ctl({"clear-runs", "1"}), 0);
        auto client = session(std::string("dvd") + c.type);
        ASSERT_TRUE(client) << c.type;
        std::string contents = std::string("on a ") + c.type + "\n";
        ASSERT_EQ(putFile(*client, "dir/file.txt", contents), "OK file stored");
        std::vector<std::string> reply = client->command("burnSession", 120000);
        ASSERT_EQ(reply.back(), "OK cdrecord success")
            << c.type << riz_test::joinLines(reply) << harness.readLog();
        for (const char* stage :
             {"HINT growisofs started", "HINT fixating", "HINT capacity ", "MKISOFS Executing '"}) {
            EXPECT_TRUE(anyLineContains(reply, stage)) << c.type << " " << stage;
        }
        EXPECT_TRUE(anyLineContains(reply, c.capacity)) << c.type << riz_test::joinLines(reply);
        EXPECT_EQ(anyLineContains(reply, "HINT dvd-format started"), c.formatted) << c.type;
        EXPECT_EQ(isoinfo({"-R", "-x", "/dir/file.txt"}), contents) << c.type;

        std::vector<std::string> writes = runsOf("growisofs");
        ASSERT_EQ(writes.size(), 1u) << c.type;
        EXPECT_NE(writes[0].find("\t-Z\t" + disc("1") + "\t" + c.force + "\t"), std::string::npos)
            << writes[0];
        std::vector<std::string> formats = runsOf("dvd+rw-format");
        EXPECT_EQ(formats.size(), c.formatted ? 1u : 0u) << c.type;
        if (c.formatted) {
            EXPECT_EQ(formats[0].find("-force"), std::string::npos) << formats[0];
        }
        EXPECT_NE(harness.readFile("log/sessions").find(" SD OK\n"), std::string::npos);
    }
}

TEST_F(DvdTest, ImageSessionIsWrittenAsItIsOnEachDvdType) {
    // Double-layer media are never detected; the administrator offers them for the writer.
    harness.addConfigLine("device.SIMDRIVEDVD+-RWSD-1620-1.DVD+R_DL = 4");
    ASSERT_TRUE(startWith()) << harness.lastError();
    // An image made by the real builder, uploaded as the session's track.
    std::string tree = harness.root + "/tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
    harness.writeFile("tree/inside.txt", "from an image\n");
    std::string image = harness.root + "/upload.iso";
    ASSERT_EQ(
        harness.runProgram("/usr/bin/genisoimage", {"-quiet", "-R", "-o", image, tree}).exitStatus,
        0);
    std::string bytes = riz_test::slurp(image);
    struct Case {
        const char* type;
        const char* medium;  // the argument of "setMedium"
        const char* force;   // the arguments of growisofs from the image on
    } cases[] = {
        {"DVD+R", "DVD+R", ".iso\t-use-the-force-luke=notray"},
        {"DVD-RW", "DVD-RW", ".iso\t-use-the-force-luke=notray"},
        {"DVD+R_DL", "DVD+R%20DL", ".iso\t-use-the-force-luke=notray,4gms"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(ctl({"insert", "1", c.type}), 0);
        ASSERT_EQ(ctl({"clear-runs", "1"}), 0);
        auto client = session(std::string("image") + c.type);
        ASSERT_TRUE(client) << c.type;
        ASSERT_EQ(client->command(std::string("setMedium ") + c.medium).back(), "OK ") << c.type;
        ASSERT_TRUE(client->sendRaw("putTrack iso " + std::to_string(bytes.size()) + "\n" + bytes));
        ASSERT_EQ(client->readUntilFinal().back(), "OK file stored") << c.type;
        std::vector<std::string> reply = client->command("burnSession", 120000);
        ASSERT_EQ(reply.back(), "OK cdrecord success")
            << c.type << riz_test::joinLines(reply) << harness.readLog();
        EXPECT_EQ(isoinfo({"-R", "-x", "/inside.txt"}), "from an image\n") << c.type;
        std::vector<std::string> writes = runsOf("growisofs");
        ASSERT_EQ(writes.size(), 1u) << c.type;
        // The target names the image; no image builder arguments follow.
        size_t target = writes[0].find("\t-Z\t" + disc("1") + "=");
        ASSERT_NE(target, std::string::npos) << writes[0];
        size_t image = writes[0].find(".iso\t", target);
        ASSERT_NE(image, std::string::npos) << writes[0];
        EXPECT_EQ(writes[0].substr(image), c.force) << writes[0];
        EXPECT_EQ(writes[0].find("-volid"), std::string::npos) << writes[0];
    }
    EXPECT_NE(harness.readFile("log/sessions").find(" ID OK\n"), std::string::npos);
}

TEST_F(DvdTest, SecondSessionIsAppended) {
    ASSERT_TRUE(startWith()) << harness.lastError();
    for (const char* name : {"one", "two"}) {
        auto client = session(name);
        ASSERT_TRUE(client) << name;
        ASSERT_EQ(putFile(*client, std::string(name) + ".txt", std::string(name) + " session\n"),
                  "OK file stored");
        std::vector<std::string> reply = client->command("burnSession", 120000);
        ASSERT_EQ(reply.back(), "OK cdrecord success")
            << name << riz_test::joinLines(reply) << harness.readLog();
    }
    std::vector<std::string> writes = runsOf("growisofs");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_NE(writes[0].find("\t-Z\t"), std::string::npos) << writes[0];
    EXPECT_NE(writes[1].find("\t-M\t"), std::string::npos) << writes[1];
    // A reader of the last session sees the files of both.
    std::string msinfo = ctlOut({"msinfo", "1"});
    std::string last = msinfo.substr(0, msinfo.find(','));
    ASSERT_NE(last, "0") << msinfo;
    std::string listing = isoinfo({"-T", last, "-R", "-l"});
    EXPECT_NE(listing.find("one.txt"), std::string::npos) << listing;
    EXPECT_NE(listing.find("two.txt"), std::string::npos) << listing;
    EXPECT_EQ(isoinfo({"-T", last, "-R", "-x", "/one.txt"}), "one session\n");
    EXPECT_EQ(isoinfo({"-T", last, "-R", "-x", "/two.txt"}), "two session\n");
}

TEST_F(DvdTest, GrowisofsErrorsEndTheJob) {
    // The simulated growisofs, unless the file "mode" asks for one of the real tool's fatal
    // endings.
    std::string wrapper =
        harness.addTool("growisofs-wrapper", "#!/bin/sh\ncase \"$(cat " + harness.root +
                                                 "/mode 2>/dev/null)\" in\n"
                                                 "abort) echo ':-( next session would cross 4GB "
                                                 "boundary, aborting...' >&2; exit 27;;\n"
                                                 "useZ) echo ':-( unable to pread64(2) primary "
                                                 "volume descriptor: Input/output error' >&2\n"
                                                 "  echo '    you most likely want to use -Z "
                                                 "option.' >&2; exit 150;;\n"
                                                 "esac\nexec " +
                                                 bin + "/growisofs-dummy \"$@\"\n");
    ASSERT_TRUE(startWith(wrapper)) << harness.lastError();
    struct Case {
        const char* mode;
        const char* error;
        size_t runs;
    } cases[] = {
        {"noopen", "unable to open ", 3},
        {"abort", ":-( next session would cross 4GB boundary, aborting...", 1},
        {"useZ", "    you most likely want to use -Z option.", 1},
    };
    for (const Case& c : cases) {
        harness.writeFile("mode", c.mode);
        ASSERT_EQ(ctl({"insert", "1", "DVD+R"}), 0);
        ASSERT_EQ(ctl({"clear-runs", "1"}), 0);
        if (std::string(c.mode) == "noopen") {
            for (int i = 0; i < 3; i++) ASSERT_EQ(ctl({"fault", "1", "noopen:growisofs"}), 0);
        }
        auto client = session(c.mode);
        ASSERT_TRUE(client) << c.mode;
        ASSERT_EQ(putFile(*client, "a.txt", "a\n"), "OK file stored");
        std::vector<std::string> reply = client->command("burnSession", 120000);
        std::string error = c.error;
        if (error == "unable to open ") error += disc("1");
        EXPECT_EQ(reply.back(), "ERR " + error) << c.mode << riz_test::joinLines(reply);
        EXPECT_TRUE(anyLineContains(reply, "401 " + error)) << c.mode << riz_test::joinLines(reply);
        if (std::string(c.mode) == "noopen") {
            EXPECT_EQ(runsOf("growisofs").size(), c.runs) << ctlOut({"runs", "1"});
        }
        // The job record writes the error with its blanks as "_".
        std::string recorded = error;
        for (char& ch : recorded) ch = ch == ' ' ? '_' : ch;
        // Its size is the upload ("a\n", one KB as the store counts it), not the disc's.
        EXPECT_NE(harness.readFile("log/sessions").find(" 1024 SD " + recorded), std::string::npos)
            << harness.readFile("log/sessions");
    }
}

// With `simulation` on the substitutes run, the medium information tool's too: a blank DVD is
// known as blank and started with -Z (it used to be taken for an appendable disc, so every
// first session failed with growisofs's advice to use -Z).
class DvdSimulationTest : public DaemonTest {};

TEST_F(DvdSimulationTest, BlankDiscIsStartedAnewAndASecondSessionAppended) {
    std::string bin = riz_test::Harness::binDir();
    harness.addConfigLine("ejectOnReservation = off");
    harness.addConfigLine("ejectOnDone = off");
    harness.addConfigLine("DVDSupport = on");
    harness.setEnv("SIMDRIVE_RATE", "0");
    ASSERT_EQ(harness.runProgram(bin + "/simdrive-ctl", {"init"}).exitStatus, 0);
    ASSERT_EQ(harness.runProgram(bin + "/simdrive-ctl", {"operator", "1", "none"}).exitStatus, 0);
    ASSERT_TRUE(harness.start()) << harness.lastError();
    for (const char* name : {"first", "second"}) {
        auto client = harness.openCommandConnection();
        ASSERT_TRUE(client);
        for (std::string command : {std::string("setProtocol 4"), std::string("newSession ") + name,
                                    writerCommand(*client, 2), std::string("setMedium DVD+R")})
            ASSERT_EQ(client->command(command).back().rfind("OK", 0), 0u) << command;
        ASSERT_EQ(putFile(*client, std::string(name) + ".txt", name), "OK file stored");
        std::vector<std::string> reply = client->command("burnSession", 120000);
        ASSERT_EQ(reply.back(), "OK cdrecord success") << riz_test::joinLines(reply);
    }
    std::string runs = harness.runProgram(bin + "/simdrive-ctl", {"runs", "1"}).out;
    std::vector<std::string> writes = linesWith(runs, "growisofs");
    ASSERT_EQ(writes.size(), 2u) << runs;
    EXPECT_NE(writes[0].find("\t-Z\t/dev/sr1\t"), std::string::npos) << writes[0];
    EXPECT_NE(writes[1].find("\t-M\t/dev/sr1\t"), std::string::npos) << writes[1];
}
