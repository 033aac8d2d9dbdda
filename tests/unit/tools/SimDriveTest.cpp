// The simulated writers, run as real programs from the build's bin directory against a private
// state directory: the output shapes the server parses, real ISO 9660 bytes on the disc file
// (read back with isoinfo), multi-session addresses, injected faults and the tray.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    // Joins the two streams one after the other, so the order in which the lines were printed is
    // lost.
    std::string all() const { return out + err; }
};

// Each test has its own state directory, so discs and faults never carry over. Drive 0 is the CD
// writer, reached as 0,0,0 or /dev/sr0, and drive 1 the DVD writer, 0,1,0 or /dev/sr1. The
// operator is switched off on both, so that an ejected disc is not exchanged unless a test asks
// for it.
class SimDrive : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/simdrive-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        state = dir + "/state";
        ASSERT_EQ(ctl({"init"}).status, 0);
        ASSERT_EQ(ctl({"operator", "0", "none"}).status, 0);
        ASSERT_EQ(ctl({"operator", "1", "none"}).status, 0);
    }

    void TearDown() override {
        // The name is empty when mkdtemp failed, and then there is nothing to delete.
        if (!dir.empty()) run("/bin/rm", {"-rf", dir});
    }

    // Runs a program with the simulation's environment; stdinPath feeds its standard input.
    Result run(const std::string& program, const std::vector<std::string>& args,
               const std::string& stdinPath = "") {
        // Two pipes keep standard output and standard error apart, because many tests check on
        // which of them a line appears.
        int outPipe[2], errPipe[2];
        EXPECT_EQ(pipe(outPipe), 0);
        EXPECT_EQ(pipe(errPipe), 0);
        pid_t pid = fork();
        if (pid == 0) {
            // These are set in the child only. Variables that a test sets in its own process, such
            // as MKISOFS, are inherited as well.
            setenv("SIMDRIVE_STATE", state.c_str(), 1);
            setenv("SIMDRIVE_TICK", "0", 1);
            // A rate of 0 lets writes run without waiting for a drive's speed. The test that
            // interrupts a write sets 4 instead.
            setenv("SIMDRIVE_RATE", "0", 1);
            // Without a file the program reads /dev/null and meets the end of input at once,
            // instead of waiting on the terminal of the test run.
            int in = open(stdinPath.empty() ? "/dev/null" : stdinPath.c_str(), O_RDONLY);
            dup2(in, 0);
            dup2(outPipe[1], 1);
            dup2(errPipe[1], 2);
            close(outPipe[0]);
            close(errPipe[0]);
            // execv wants an array of writable pointers closed by a null pointer. The strings they
            // point to belong to the caller and outlive the call.
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            // Absolute names such as /usr/bin/isoinfo run as given; bare names are looked up in
            // the build's bin directory.
            std::string path = program[0] == '/' ? program : bin(program);
            execv(path.c_str(), argv.data());
            // _exit ends the child without running the test program's exit handlers or flushing
            // its copied buffers. A test sees 127 when the program could not be started.
            _exit(127);
        }
        // The parent must give up its write ends, or the reads below would never see the end of
        // the output.
        close(outPipe[1]);
        close(errPipe[1]);
        Result r;
        // Both pipes are drained together. Reading one to its end first could hang: the program
        // would block once the other pipe is full, and neither side would go on.
        struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
        int open_ = 2;
        while (open_ > 0) {
            poll(fds, 2, -1);
            for (int i = 0; i < 2; i++) {
                // poll ignores an entry whose descriptor is -1, which is how a finished pipe is
                // marked. POLLHUP has to be accepted too, since a pipe closed without further data
                // may report nothing else.
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
                char buf[8192];
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    open_--;
                } else {
                    (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
                }
            }
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A death by signal is told from an exit by adding 128, as shells do: SIGSEGV, number 11,
        // gives 139.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return r;
    }

    static std::string bin(const std::string& name) {
        return std::string(RIZ_BIN_DIR) + "/" + name;
    }

    Result ctl(const std::vector<std::string>& args) { return run("simdrive-ctl", args); }
    Result cdrecord(const std::vector<std::string>& args, const std::string& in = "") {
        return run("cdrecord-dummy", args, in);
    }

    // Builds an ISO image of a directory holding one file with the given name and contents.
    std::string makeImage(const std::string& name, const std::string& contents,
                          const std::vector<std::string>& extra = {}) {
        // The directory carries the file's name, so several images in one test do not mix their
        // contents.
        std::string src = dir + "/src-" + name;
        mkdir(src.c_str(), 0755);
        std::ofstream(src + "/" + name) << contents;
        std::string image = dir + "/" + name + ".iso";
        std::vector<std::string> args = {"-quiet", "-r", "-o", image};
        // Extra options go in before the source directory, which stays the last argument.
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(src);
        Result r = run("mkisofs-dummy", args);
        // A fatal assertion cannot be used in a function that returns a value, so a failed build
        // is recorded and the name is returned all the same.
        EXPECT_EQ(r.status, 0) << r.err;
        return image;
    }

    std::string disc(const std::string& drive = "0") {
        // The control program prints the path of the disc file as a line; the newline is cut off
        // so that the result can be opened.
        std::string path = ctl({"disc", drive}).out;
        return path.substr(0, path.find('\n'));
    }

    std::string showValue(const std::string& drive, const std::string& key) {
        std::istringstream in(ctl({"show", drive}).out);
        std::string line;
        while (std::getline(in, line)) {
            // The space after the key is part of the comparison, so "track 1" does not match the
            // line of track 10. The first match wins, and a missing key gives an empty string.
            if (line.compare(0, key.size() + 1, key + " ") == 0) return line.substr(key.size() + 1);
        }
        return "";
    }

    // A file that cannot be opened gives an empty string, just like an empty file.
    static std::string fileBytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string dir, state;
};

// The product names are padded with spaces to 16 characters inside the quotes, and the expected
// lines include that padding.
TEST_F(SimDrive, ScanbusListsEveryDriveWithAnAddressTheDetectionAccepts) {
    Result r = cdrecord({"-scanbus"});
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("scsibus0:\n"), std::string::npos);
    EXPECT_NE(r.out.find("\t0,0,0\t  0) 'SIMDRIVE' 'CD-RW SC-5224   ' '1.00' Removable CD-ROM\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\t0,1,0\t  1) 'SIMDRIVE' 'DVD+-RW SD-1620 ' '2.10' Removable CD-ROM\n"),
              std::string::npos);
    // An address without a drive still gets its line, with a star in place of the names.
    EXPECT_NE(r.out.find("\t0,2,0\t  2) *\n"), std::string::npos);
}

TEST_F(SimDrive, QueriesPrintTheLinesTheServerParses) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // The speed line must agree with itself: 8448 kB/s is 48 times the 176 kB/s of single CD
    // speed.
    const Case cases[] = {
        {{"dev=0,0,0", "-inq"},
         {"Vendor_info    : 'SIMDRIVE'\n", "Identification : 'CD-RW SC-5224   '\n",
          "Revision       : '1.00'\n"},
         {"Identifikation"}},
        {{"dev=0,0,0", "-prcap"},
         {"  Does write CD-R media\n", "  Does write CD-RW media\n",
          "  Does not write DVD-R media\n", "  Does not read DVD-ROM media\n",
          "  Maximum write speed:  8448 kB/s (CD  48x, DVD  6x)\n"},
         {}},
        {{"dev=/dev/sr1", "-prcap"},
         {"  Does write DVD-R media\n", "  Does read DVD-ROM media\n",
          "  Does not write DVD-RAM media\n"},
         {}},
        {{"dev=0,0,0", "-atip"},
         {"Driver flags   : MMC-3 SWABAUDIO BURNFREE \n", "  Is not erasable\n",
          "Manuf. index: 3\n", "  ATIP start of lead out: 359849"},
         {}},
        {{"-version"}, {"Copyright"}, {}},
        {{"-help"}, {"gracetime=#", "-tao"}, {}},
    };
    for (const Case& c : cases) {
        Result r = cdrecord(c.args);
        EXPECT_EQ(r.status, 0) << c.args.back() << r.err;
        for (const std::string& p : c.present) {
            // Both streams are searched, so the table fixes the text of a line but not the stream
            // it is printed on.
            EXPECT_NE(r.all().find(p), std::string::npos) << c.args.back() << " lacks " << p;
        }
        for (const std::string& p : c.absent) {
            EXPECT_EQ(r.all().find(p), std::string::npos) << c.args.back() << " has " << p;
        }
    }
}

// The whole chain in one test: the image builder makes the file system, the writer puts it on the
// disc file, and isoinfo reads that file independently. The -R option asks for the Rock Ridge
// names that makeImage stores with -r, so the file is found under its lower-case name.
TEST_F(SimDrive, ImageWrittenFromAFileIsReadableWithIsoinfo) {
    std::string image = makeImage("hello.txt", "hello from the simulated disc\n");
    Result r = cdrecord({"dev=0,0,0", "-tao", "speed=8", "-v", "-data", image});
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_NE(r.out.find("Starting to write CD/DVD at speed   8.0 in real TAO mode for single "
                         "session.\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("Fixating...\n"), std::string::npos);
    EXPECT_NE(r.out.find("Fixating time:"), std::string::npos);
    // The grace countdown redraws its number with 13 backspaces.
    EXPECT_NE(r.out.find("\b\b\b\b\b\b\b\b\b\b\b\b\b   0 seconds. Operation starts.\n"),
              std::string::npos);

    Result listing = run("/usr/bin/isoinfo", {"-i", disc(), "-R", "-l"});
    EXPECT_NE(listing.out.find("hello.txt"), std::string::npos) << listing.all();
    Result file = run("/usr/bin/isoinfo", {"-i", disc(), "-R", "-x", "/hello.txt"});
    EXPECT_EQ(file.out, "hello from the simulated disc\n");
    // A write without -multi closes the disc.
    EXPECT_EQ(showValue("0", "status"), "complete");
}

// The three-megabyte file gives more than one progress step. Each step begins with a carriage
// return and so overwrites the one before it.
TEST_F(SimDrive, ProgressIsRedrawnWithCarriageReturnsAndReportsTheFifo) {
    std::string image = makeImage("big.bin", std::string(3 << 20, 'x'));
    Result r = cdrecord({"dev=0,0,0", "-v", "-data", image});
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_NE(r.out.find("\rTrack 01:    0 of    3 MB written."), std::string::npos);
    EXPECT_NE(r.out.find("\rTrack 01:    1 of    3 MB written (fifo 100%) [buf 100%]  48.0x."),
              std::string::npos)
        << r.out;
    // The last progress line ends with a newline, so the summary does not overwrite it.
    EXPECT_NE(r.out.find(".\nTrack 01: Total bytes read/written: "), std::string::npos);
}

TEST_F(SimDrive, MultiSessionAppendsAtTheAddressMsinfoReports) {
    std::string first = makeImage("one.txt", "first session\n");
    // -multi leaves the disc open; the rest of the test depends on this.
    ASSERT_EQ(cdrecord({"dev=0,0,0", "-multi", "-data", first}).status, 0);
    // Data blocks hold 2048 bytes, and the addresses below are counted in these blocks.
    long blocks = static_cast<long>(fileBytes(first).size() / 2048);

    Result ms = cdrecord({"dev=0,0,0", "-msinfo"});
    ASSERT_EQ(ms.status, 0) << ms.err;
    // A first session is followed by its lead-out and the next lead-in and pregap: 11400 blocks.
    EXPECT_EQ(ms.out, "0," + std::to_string(blocks + 11400) + "\n");
    // The newline has to go, because the pair is passed on as the value of -C.
    std::string pair = ms.out.substr(0, ms.out.size() - 1);
    long nwa = blocks + 11400;

    // -C tells the builder where the new session will begin, so that its addresses fit that place
    // on the disc. -M names the drive from which the earlier session's tree is merged.
    std::string second = makeImage("two.txt", "second session\n", {"-C", pair, "-M", "0,0,0"});
    Result w2 = cdrecord({"dev=0,0,0", "-multi", "-data", second});
    ASSERT_EQ(w2.status, 0);
    // Tracks are numbered per run, wherever they land on the disc.
    EXPECT_NE(w2.out.find("Starting new track at sector: " + std::to_string(nwa) +
                          "\nTrack 01: Total bytes read/written: "),
              std::string::npos)
        << w2.out;

    Result toc = cdrecord({"dev=0,0,0", "-toc"});
    EXPECT_NE(toc.out.find("first: 1 last 2\n"), std::string::npos) << toc.all();
    // The address is right-aligned in nine columns: 11600 is preceded by four spaces.
    EXPECT_NE(toc.out.find("track:   2 lba: " + std::string(9 - std::to_string(nwa).size(), ' ') +
                           std::to_string(nwa)),
              std::string::npos)
        << toc.out;

    // The second session's directory holds both files (imported with -M), read at its start.
    Result listing = run("/usr/bin/isoinfo", {"-i", disc(), "-R", "-l", "-T", std::to_string(nwa)});
    EXPECT_NE(listing.out.find("one.txt"), std::string::npos) << listing.all();
    EXPECT_NE(listing.out.find("two.txt"), std::string::npos);
    Result file =
        run("/usr/bin/isoinfo", {"-i", disc(), "-R", "-T", std::to_string(nwa), "-x", "/two.txt"});
    EXPECT_EQ(file.out, "second session\n");

    Result ms2 = cdrecord({"dev=0,0,0", "-msinfo"});
    // With a second session on the disc, the first number of the pair moves from 0 to the start of
    // that session.
    EXPECT_EQ(ms2.out.substr(0, ms2.out.find(',')), std::to_string(nwa));

    // Closing the disc ends appending.
    std::string third = makeImage("three.txt", "closing\n");
    // The missing -multi closes the disc. It then has no writable address left, and the same query
    // fails.
    ASSERT_EQ(cdrecord({"dev=0,0,0", "-data", third}).status, 0);
    Result closed = cdrecord({"dev=0,0,0", "-msinfo"});
    EXPECT_EQ(closed.status, 255);
    EXPECT_NE(closed.err.find("Cannot read first writable address"), std::string::npos);
}

TEST_F(SimDrive, BlankDiscHasNoSessionOffsetAndNoToc) {
    Result ms = cdrecord({"dev=0,0,0", "-msinfo"});
    EXPECT_EQ(ms.status, 255);
    EXPECT_NE(ms.err.find("Cannot read session offset"), std::string::npos);
    // Nothing may appear on standard output that could be read as an address pair.
    EXPECT_EQ(ms.out, "");
    Result toc = cdrecord({"dev=0,0,0", "-toc"});
    EXPECT_EQ(toc.status, 255);
    EXPECT_NE(toc.err.find("Cannot read TOC"), std::string::npos);
}

TEST_F(SimDrive, OnTheFlyWriteFromStandardInputWithTsizeAndPadding) {
    std::string image = makeImage("fly.txt", "on the fly\n");
    long blocks = static_cast<long>(fileBytes(image).size() / 2048);
    // The image arrives on standard input, and tsize announces its length. The padding is computed
    // so that the track always has 512 sectors: an image of 180 blocks gets 332 more.
    Result r = cdrecord({"dev=0,0,0", "-v", "tsize=" + std::to_string(blocks) + "s", "-waiti",
                         "padsize=" + std::to_string(512 - blocks) + "s", "-data", "-"},
                        image);
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_NE(r.out.find("(512 sectors)"), std::string::npos) << r.out;
    // The value begins with the start block and the length, here 0 and 512, so the padding counts
    // as part of the track.
    EXPECT_EQ(showValue("0", "track 1"), "0 512 data 1");
    Result file = run("/usr/bin/isoinfo", {"-i", disc(), "-R", "-x", "/fly.txt"});
    EXPECT_EQ(file.out, "on the fly\n");
}

// The power calibration fault strikes before any data is written, so the disc stays blank and the
// exit status is 255. The other two strike during the write: they leave a used disc and exit with
// 254.
TEST_F(SimDrive, InjectedWriteFaultsFailTheWayRealWritesFail) {
    struct Case {
        std::string fault;
        int status;
        std::string senseLine;
        bool discWritten;
    };
    const Case cases[] = {
        {"pca", 255, "Sense Code: 0x73 Qual 0x03 (power calibration area error)", false},
        {"underrun", 254, "Sense Code: 0x0C Qual 0x09 (write error - loss of streaming)", true},
        {"sense 3 0C 00 write error", 254, "Sense Code: 0x0C Qual 0x00 (write error)", true},
    };
    std::string image = makeImage("f.bin", std::string(1 << 20, 'f'));
    for (const Case& c : cases) {
        // Each case gets a new disc, because the one before may have been spoiled.
        ASSERT_EQ(ctl({"insert", "0", "CD-R"}).status, 0);
        std::vector<std::string> fault = {"fault", "0"};
        // The words of the fault become separate arguments, so the last case passes its message as
        // the two arguments "write" and "error".
        std::istringstream words(c.fault);
        for (std::string w; words >> w;) fault.push_back(w);
        ASSERT_EQ(ctl(fault).status, 0);
        Result r = cdrecord({"dev=0,0,0", "-v", "-data", image});
        EXPECT_EQ(r.status, c.status) << c.fault;
        EXPECT_NE(r.err.find(c.senseLine), std::string::npos) << c.fault << r.err;
        EXPECT_NE(r.err.find("CDB: "), std::string::npos);
        EXPECT_EQ(showValue("0", "status") != "blank", c.discWritten) << c.fault;
        // One write uses the fault up; the list of pending faults is empty afterwards.
        EXPECT_EQ(ctl({"faults", "0"}).out, "") << "consumed: " << c.fault;
    }
}

TEST_F(SimDrive, CorruptFaultChangesTheDataOfAFileNotThePadding) {
    // A small file: the middle of the image lies in the padding behind it.
    std::string contents(3000, 'c');
    // Both writers must treat the fault alike, each on its own drive and with its own kind of
    // disc.
    for (const char* tool : {"cdrecord", "growisofs"}) {
        SCOPED_TRACE(tool);
        std::string image = makeImage(std::string("c-") + tool + ".bin", contents);
        std::string drive = tool == std::string("cdrecord") ? "0" : "1";
        ASSERT_EQ(ctl({"fault", drive, "corrupt"}).status, 0);
        Result w = tool == std::string("cdrecord")
                       ? cdrecord({"dev=0,0,0", "-data", image})
                       : run("growisofs-dummy", {"-Z", "/dev/sr1=" + image});
        // The write itself reports success. Only reading the disc back shows the damage.
        ASSERT_EQ(w.status, 0) << w.all();
        // The disc file may be longer than the image, so only the image's length is compared.
        std::string written = fileBytes(disc(drive)).substr(0, fileBytes(image).size());
        EXPECT_NE(written, fileBytes(image));
        Result file = run("/usr/bin/isoinfo",
                          {"-i", disc(drive), "-R", "-x", std::string("/c-") + tool + ".bin"});
        // The size is unchanged, so the directory entry is intact and the difference lies in the
        // file's data.
        ASSERT_EQ(file.out.size(), contents.size()) << file.err;
        EXPECT_NE(file.out, contents) << "the flipped byte lies inside the file";
        ASSERT_EQ(ctl({"insert", drive, tool == std::string("cdrecord") ? "CD-R" : "DVD+R"}).status,
                  0);
    }
}

TEST_F(SimDrive, UnitReadyTraceTellsDiscPresenceAndTrayState) {
    // With a disc: the TEST UNIT READY command completes without sense data.
    Result ready = cdrecord({"dev=0,0,0", "-inq", "-V"});
    EXPECT_EQ(ready.status, 0);
    // "cmd finished" must follow the six zero bytes directly, which leaves no room for a sense
    // line between them.
    EXPECT_NE(ready.err.find("CDB:  00 00 00 00 00 00\ncmd finished"), std::string::npos);

    // Tray opened by an eject: no medium, tray open (qualifier 2).
    ASSERT_EQ(cdrecord({"dev=0,0,0", "-eject"}).status, 0);
    Result open = cdrecord({"dev=0,0,0", "-inq", "-V"});
    // The query succeeds without a medium too. Whether a disc is present can be told from the
    // trace, not from the exit status.
    EXPECT_EQ(open.status, 0);
    EXPECT_NE(open.err.find("Sense Code: 0x3A Qual 0x02 (medium not present - tray open)"),
              std::string::npos)
        << open.err;

    // Tray closed and empty: qualifier 1; a command that needs the disc gives up.
    ASSERT_EQ(ctl({"remove", "0"}).status, 0);
    // The disc was taken out of the open tray, so loading closes the tray on nothing.
    ASSERT_EQ(cdrecord({"dev=0,0,0", "-load"}).status, 0);
    Result empty = cdrecord({"dev=0,0,0", "-inq", "-V"});
    EXPECT_NE(empty.err.find("Sense Code: 0x3A Qual 0x01 (medium not present - tray closed)"),
              std::string::npos);
    Result atip = cdrecord({"dev=0,0,0", "-atip"});
    EXPECT_EQ(atip.status, 255);
    EXPECT_NE(atip.err.find("No disk / Wrong disk!"), std::string::npos);
}

TEST_F(SimDrive, QueryFaultsFireTheGivenNumberOfTimes) {
    ASSERT_EQ(ctl({"fault", "0", "notready", "2"}).status, 0);
    for (int i = 0; i < 2; i++) {
        Result r = cdrecord({"dev=0,0,0", "-inq", "-V"});
        EXPECT_NE(r.err.find("Sense Code: 0x04 Qual 0x01"), std::string::npos) << i;
    }
    // The third query is clean: the count of 2 given with the fault is used up.
    Result r = cdrecord({"dev=0,0,0", "-inq", "-V"});
    EXPECT_EQ(r.err.find("Sense Code"), std::string::npos);

    ASSERT_EQ(ctl({"fault", "0", "noopen"}).status, 0);
    Result noopen = cdrecord({"dev=0,0,0", "-inq"});
    EXPECT_EQ(noopen.status, 255);
    EXPECT_NE(noopen.err.find("No such device"), std::string::npos);

    ASSERT_EQ(ctl({"fault", "0", "crash:cdrecord"}).status, 0);
    // The other tool must end with an ordinary failure status, not the 139 of a crash, and must
    // leave the fault pending for cdrecord below.
    EXPECT_EQ(run("readcd-dummy", {"dev=0,0,0", "sectors=0-1", "f=" + dir + "/x"}).status, 255)
        << "a fault for another tool does not fire";
    EXPECT_EQ(cdrecord({"dev=0,0,0", "-inq"}).status, 128 + SIGSEGV);
}

TEST_F(SimDrive, OperatorFeedsAFreshMediumAfterAnEject) {
    std::string image = makeImage("op.txt", "op\n");
    // The operator gets CD-RW while a CD-R lies in the drive, so the name of the medium shows
    // whether the exchange has happened.
    ASSERT_EQ(ctl({"operator", "0", "CD-RW"}).status, 0);
    ASSERT_EQ(cdrecord({"dev=0,0,0", "-data", image}).status, 0);
    ASSERT_EQ(showValue("0", "status"), "complete");
    // A reload (eject, then load at once, as before a verification) gives back the same disc.
    ASSERT_EQ(cdrecord({"dev=0,0,0", "-eject"}).status, 0);
    ASSERT_EQ(cdrecord({"dev=0,0,0", "-load"}).status, 0);
    EXPECT_EQ(showValue("0", "medium"), "CD-R");
    EXPECT_EQ(showValue("0", "status"), "complete");
    EXPECT_EQ(showValue("0", "tray"), "closed");
    // After an eject the disc waits in the open tray (a query at once, as the server makes at
    // the end of a job, finds the tray open and empty) ...
    ASSERT_EQ(cdrecord({"dev=0,0,0", "-eject"}).status, 0);
    // This query comes straight after the eject, before the operator acts. The disc keeps its
    // "complete" status although the tray is open.
    EXPECT_NE(cdrecord({"dev=0,0,0", "-inq", "-V"}).err.find("Sense Code"), std::string::npos);
    EXPECT_EQ(showValue("0", "status"), "complete");
    EXPECT_EQ(showValue("0", "tray"), "open");
    // ... until a run a moment later, when the operator swaps it for a fresh one.
    usleep(1100 * 1000);
    // The exchange takes effect within this run, so the same query that just found no medium now
    // completes without sense data.
    Result r = cdrecord({"dev=0,0,0", "-inq", "-V"});
    EXPECT_EQ(r.err.find("Sense Code"), std::string::npos) << r.err;
    EXPECT_EQ(showValue("0", "medium"), "CD-RW");
    EXPECT_EQ(showValue("0", "status"), "blank");
    EXPECT_EQ(showValue("0", "tray"), "closed");

    // "keep": the operator closes the tray on the same disc.
    ASSERT_EQ(cdrecord({"dev=0,0,0", "-data", image}).status, 0);
    // Only the operator's setting differs from the round before: the eject, the wait and the query
    // are the same.
    ASSERT_EQ(ctl({"operator", "0", "keep"}).status, 0);
    ASSERT_EQ(cdrecord({"dev=0,0,0", "-eject"}).status, 0);
    usleep(1100 * 1000);
    ASSERT_EQ(cdrecord({"dev=0,0,0", "-inq", "-V"}).status, 0);
    EXPECT_EQ(showValue("0", "status"), "complete");
    EXPECT_EQ(showValue("0", "tray"), "closed");
    // A name that is neither a medium nor an operator mode is refused.
    EXPECT_EQ(ctl({"operator", "0", "DISC"}).status, 1);
}

TEST_F(SimDrive, BlankingEmptiesRewritableDiscsOnly) {
    std::string image = makeImage("b.txt", "to be erased\n");
    ASSERT_EQ(ctl({"insert", "0", "CD-RW"}).status, 0);
    ASSERT_EQ(cdrecord({"dev=0,0,0", "-data", image}).status, 0);
    Result atip = cdrecord({"dev=0,0,0", "-atip"});
    EXPECT_NE(atip.out.find("  Is erasable\n"), std::string::npos);
    // blank=fast is checked on a written disc, so that the change back to "blank" and the emptied
    // disc file are visible effects.
    Result blank = cdrecord({"dev=0,0,0", "blank=fast"});
    EXPECT_EQ(blank.status, 0) << blank.all();
    EXPECT_NE(blank.out.find("Blanking PMA, TOC, pregap\n"), std::string::npos);
    EXPECT_EQ(showValue("0", "status"), "blank");
    // The disc file itself has been emptied, not just its recorded status.
    EXPECT_EQ(fileBytes(disc()).size(), 0u);

    ASSERT_EQ(ctl({"insert", "0", "CD-R"}).status, 0);
    // The CD-R is new and empty, yet blanking is refused: the type of the medium decides, not its
    // contents.
    Result refused = cdrecord({"dev=0,0,0", "blank=all"});
    EXPECT_EQ(refused.status, 255);
    EXPECT_NE(refused.err.find("Cannot blank disk, aborting."), std::string::npos);
}

TEST_F(SimDrive, DummyWriteLeavesTheDiscBlank) {
    std::string image = makeImage("d.txt", "dummy\n");
    Result r = cdrecord({"dev=0,0,0", "-dummy", "-data", image});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("in dummy TAO mode"), std::string::npos);
    // The dummy run reports success like a real one, but the same disc can still be written
    // afterwards.
    EXPECT_EQ(showValue("0", "status"), "blank");
}

TEST_F(SimDrive, CopyFromASourceDriveWithIsosizeAndReadcd) {
    std::string image = makeImage("master.txt", "master disc\n");
    // The source disc is put in place directly, so the test does not depend on a burn in drive 1.
    ASSERT_EQ(ctl({"load-image", "1", "CD-R", image}).status, 0);
    Result copy = cdrecord({"dev=0,0,0", "-v", "-isosize", "/dev/sr1"});
    ASSERT_EQ(copy.status, 0) << copy.all();
    std::string bytes = fileBytes(image);
    // The written track may run past the image, so only the first bytes are compared.
    EXPECT_EQ(fileBytes(disc()).substr(0, bytes.size()), bytes);

    std::string out = dir + "/read.iso";
    long blocks = static_cast<long>(bytes.size() / 2048);
    // The end of the sector range is exclusive: for 200 blocks the range 0-200 reads blocks 0 to
    // 199, and the result has exactly the image's size.
    Result rd = run("readcd-dummy",
                    {"dev=0,0,0", "speed=8", "sectors=0-" + std::to_string(blocks), "f=" + out});
    ASSERT_EQ(rd.status, 0) << rd.err;
    EXPECT_NE(rd.err.find("end:  "), std::string::npos);
    EXPECT_NE(rd.err.find("addr:        0 cnt: "), std::string::npos);
    EXPECT_EQ(fileBytes(out), bytes);

    // The drive keeps a record of the programs run on it, with the program's name and arguments
    // separated by tabs.
    Result runs = ctl({"runs", "0"});
    EXPECT_NE(runs.out.find("cdrecord-dummy\tdev=0,0,0\t-v\t-isosize\t/dev/sr1\n"),
              std::string::npos)
        << runs.out;
}

TEST_F(SimDrive, MediainfoDescribesDvdMediaAndRefusesOthers) {
    // Drive 1 holds a blank DVD+R from the start, so nothing has to be inserted first.
    Result dvd = run("dvd+rw-mediainfo-dummy", {"/dev/sr1"});
    ASSERT_EQ(dvd.status, 0);
    EXPECT_NE(dvd.out.find(" Mounted Media:         1Bh, DVD+R\n"), std::string::npos);
    EXPECT_NE(dvd.out.find(" Disc status:           blank\n"), std::string::npos);
    EXPECT_NE(dvd.out.find(" Track State:           blank\n"), std::string::npos);

    Result cd = run("dvd+rw-mediainfo-dummy", {"/dev/sr0"});
    EXPECT_NE(cd.err.find("non-DVD media mounted"), std::string::npos);
    Result none = run("dvd+rw-mediainfo-dummy", {"/dev/sr7"});
    EXPECT_EQ(none.status, 130);
    // The text is compared as a whole. The status alone would not do, because run() also reports a
    // death by signal 2 as 130.
    EXPECT_EQ(none.err, "/dev/sr7: unable to open: No such file or directory\n");
}

}  // namespace

namespace {

TEST_F(SimDrive, GrowisofsStartsAndAppendsDvdSessionsThroughTheImageBuilder) {
    std::string one = dir + "/dvd1", two = dir + "/dvd2";
    mkdir(one.c_str(), 0755);
    mkdir(two.c_str(), 0755);
    std::ofstream(one + "/first.txt") << "first\n";
    std::ofstream(two + "/second.txt") << "second\n";
    // Set in the test's own process, because run() adds only its three SIMDRIVE variables. Both
    // growisofs runs below inherit it.
    setenv("MKISOFS", bin("mkisofs-dummy").c_str(), 1);
    Result z = run("growisofs-dummy",
                   {"-Z", "/dev/sr1", "-use-the-force-luke=notray", "-speed=4", "-r", one});
    ASSERT_EQ(z.status, 0) << z.all();
    // The device, the tray option and the speed are used by growisofs itself; only "-r" and the
    // directory are handed on to the image builder.
    EXPECT_NE(z.out.find("Executing '" + bin("mkisofs-dummy") + " -r " + one +
                         " | builtin_dd of=/dev/sr1 obs=32k seek=0'\n"),
              std::string::npos)
        << z.out;
    EXPECT_NE(z.err.find("/dev/sr1: closing session\n"), std::string::npos);
    EXPECT_EQ(z.err.find("reloading tray"), std::string::npos) << "notray keeps the tray";

    Result m = run("growisofs-dummy", {"-M", "/dev/sr1", "-r", two});
    unsetenv("MKISOFS");
    ASSERT_EQ(m.status, 0) << m.all();
    // The value of a track begins with its start block, so cutting at the first space leaves the
    // address where the second session began.
    std::string nwa = showValue("1", "track 2");
    nwa = nwa.substr(0, nwa.find(' '));
    // The builder reads the earlier session through an inherited descriptor. Its number is not
    // fixed, so the expected text stops before it.
    EXPECT_NE(m.out.find(" -C 0," + nwa + " -M /dev/fd/"), std::string::npos) << m.out;
    EXPECT_NE(m.err.find("reloading tray"), std::string::npos);

    // This medium is not overwritten in place, so the merged tree is read from the start of the
    // second session, given with -T.
    Result listing = run("/usr/bin/isoinfo", {"-i", disc("1"), "-R", "-l", "-T", nwa});
    EXPECT_NE(listing.out.find("first.txt"), std::string::npos) << listing.all();
    EXPECT_NE(listing.out.find("second.txt"), std::string::npos);
    Result info = run("dvd+rw-mediainfo-dummy", {"/dev/sr1"});
    // Unlike a plain cdrecord write, a growisofs session leaves a DVD+R open for more.
    EXPECT_NE(info.out.find(" Disc status:           appendable\n"), std::string::npos);
    EXPECT_NE(info.out.find(" Track State:           partial/complete\n"), std::string::npos);
}

TEST_F(SimDrive, GrowisofsWritesImagesWithProgressAndGrowsDvdPlusRwInPlace) {
    ASSERT_EQ(ctl({"insert", "1", "DVD+RW"}).status, 0);
    std::string first = makeImage("rw1.bin", std::string(3 << 20, 'a'));
    Result z = run("growisofs-dummy", {"-Z", "/dev/sr1=" + first});
    ASSERT_EQ(z.status, 0) << z.all();
    EXPECT_NE(z.out.find("Executing 'builtin_dd if=" + first + " of=/dev/sr1 obs=32k seek=0'\n"),
              std::string::npos);
    long long size = static_cast<long long>(fileBytes(first).size());
    // The progress counts in bytes, and its last step must show the full size of the image.
    EXPECT_NE(z.out.find("/" + std::to_string(size) + " (100.0%) @"), std::string::npos) << z.out;
    EXPECT_NE(z.err.find("/dev/sr1: writing lead-out\n"), std::string::npos);

    std::string nwa = showValue("1", "next-writable");
    std::string extra = dir + "/rw2";
    mkdir(extra.c_str(), 0755);
    std::ofstream(extra + "/later.txt") << "later\n";
    Result m = run("growisofs-dummy", {"-M", "/dev/sr1", "-r", extra});
    ASSERT_EQ(m.status, 0) << m.all();
    // The volume descriptors were copied to the start: a plain reader sees the latest tree.
    Result listing = run("/usr/bin/isoinfo", {"-i", disc("1"), "-R", "-l"});
    EXPECT_NE(listing.out.find("rw1.bin"), std::string::npos) << listing.all();
    EXPECT_NE(listing.out.find("later.txt"), std::string::npos);

    // Writing zeros is the way to empty this medium: the status afterwards is "blank", not
    // "complete".
    Result zero = run("growisofs-dummy", {"-Z", "/dev/sr1=/dev/zero"});
    EXPECT_EQ(zero.status, 0);
    EXPECT_EQ(showValue("1", "status"), "blank");

    // A copy of another drive's disc: its bytes, as far as its tracks go.
    ASSERT_EQ(ctl({"load-image", "0", "CD-R", first}).status, 0);
    Result copy = run("growisofs-dummy", {"-Z", "/dev/sr1=/dev/sr0"});
    ASSERT_EQ(copy.status, 0) << copy.all();
    // Only the first bytes are compared, as the disc may hold more than the image.
    EXPECT_EQ(fileBytes(disc("1")).substr(0, fileBytes(first).size()), fileBytes(first));
}

// Formatting puts the DVD-RW into restricted overwrite mode. An append then extends the single
// existing session and rewrites the start of the volume, where a DVD+R would get a second session.
TEST_F(SimDrive, FormattedDvdMinusRwGrowsInPlaceLikeADvdPlusRw) {
    ASSERT_EQ(ctl({"insert", "1", "DVD-RW"}).status, 0);
    ASSERT_EQ(run("dvd+rw-format-dummy", {"/dev/sr1"}).status, 0);
    std::string one = dir + "/rwm1", two = dir + "/rwm2";
    mkdir(one.c_str(), 0755);
    mkdir(two.c_str(), 0755);
    std::ofstream(one + "/first.txt") << "first\n";
    std::ofstream(two + "/second.txt") << "second\n";
    setenv("MKISOFS", bin("mkisofs-dummy").c_str(), 1);
    Result z = run("growisofs-dummy", {"-Z", "/dev/sr1", "-r", one});
    ASSERT_EQ(z.status, 0) << z.all();
    Result m = run("growisofs-dummy", {"-M", "/dev/sr1", "-r", two});
    unsetenv("MKISOFS");
    ASSERT_EQ(m.status, 0) << m.all();
    EXPECT_NE(m.out.find(" -C 0,"), std::string::npos) << m.out;
    // One volume from block 0: a plain reader of the start sees both sessions' files.
    Result listing = run("/usr/bin/isoinfo", {"-i", disc("1"), "-R", "-l"});
    EXPECT_NE(listing.out.find("first.txt"), std::string::npos) << listing.all();
    EXPECT_NE(listing.out.find("second.txt"), std::string::npos) << listing.all();
    // Two writes, but still one session: the second grew the first.
    EXPECT_EQ(showValue("1", "sessions"), "1");
    Result info = run("dvd+rw-mediainfo-dummy", {"/dev/sr1"});
    EXPECT_NE(info.out.find("DVD-RW Restricted Overwrite"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find(" Disc status:           complete\n"), std::string::npos);
}

TEST_F(SimDrive, GrowisofsRefusesWhatTheRealToolRefuses) {
    struct Case {
        std::string setup;  // medium to insert, "" for none
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // The three refusals have different causes: nothing to append to on a blank disc, a medium of
    // the wrong kind, and a device that does not exist.
    const Case cases[] = {
        {"DVD+R", {"-M", "/dev/sr1", "-r", "/tmp"}, 150, "you most likely want to use -Z option"},
        {"CD-R", {"-Z", "/dev/sr1=/dev/zero"}, 252, "media is not recognized as recordable DVD"},
        {"DVD+R", {"-Z", "/dev/sr9=/dev/zero"}, 130, ":-( unable to open64(\"/dev/sr9\""},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(ctl({"insert", "1", c.setup}).status, 0);
        Result r = run("growisofs-dummy", c.args);
        EXPECT_EQ(r.status, c.status) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // A drive that exists but cannot be opened gives the same kind of message as a missing one.
    ASSERT_EQ(ctl({"fault", "1", "noopen"}).status, 0);
    Result r = run("growisofs-dummy", {"-Z", "/dev/sr1=/dev/zero"});
    EXPECT_NE(r.err.find(":-( unable to open64(\"/dev/sr1\""), std::string::npos);
}

TEST_F(SimDrive, DvdFormatRedrawsItsProgressAndFormatsRewritableMediaOnly) {
    ASSERT_EQ(ctl({"insert", "1", "DVD+RW"}).status, 0);
    Result r = run("dvd+rw-format-dummy", {"-force", "/dev/sr1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("* 4.7GB DVD+RW media detected.\n"), std::string::npos) << r.err;
    // The progress is redrawn with backspaces: one removes the dot, and four remove the characters
    // of "5.0%" before "10.0%" is printed.
    EXPECT_NE(r.err.find("* formatting .\b5.0%\b\b\b\b10.0%"), std::string::npos);
    // With -gui each step is a line of its own, without backspaces.
    Result gui = run("dvd+rw-format-dummy", {"-gui", "-force", "/dev/sr1"});
    EXPECT_NE(gui.err.find("* formatting 15.0%\n"), std::string::npos) << gui.err;

    // A DVD+R can be written only once, so formatting is refused.
    ASSERT_EQ(ctl({"insert", "1", "DVD+R"}).status, 0);
    Result refused = run("dvd+rw-format-dummy", {"/dev/sr1"});
    EXPECT_NE(refused.err.find(":-( mounted media doesn't appear to be"), std::string::npos);
}

TEST_F(SimDrive, CdrdaoCopiesTheSourceDiscWithProgressLines) {
    std::string image = makeImage("dao.bin", std::string(2 << 20, 'd'));
    ASSERT_EQ(ctl({"load-image", "1", "CD-R", image}).status, 0);
    // The source is drive 1 and the target drive 0. The checks below expect the table of contents,
    // the progress and the final message on standard error.
    Result r = run("cdrdao-dummy", {"copy", "-n", "--speed", "8", "-v", "2", "--source-device",
                                    "0,1,0", "--device", "0,0,0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(" 1      DATA    4      "), std::string::npos) << r.err;
    // Each progress text ends with a carriage return, so the next one overwrites it.
    EXPECT_NE(r.err.find("Wrote 1 of 2 MB (Buffers 100% 100%).\r"), std::string::npos);
    EXPECT_NE(r.err.find("Writing finished successfully.\n"), std::string::npos);
    std::string bytes = fileBytes(image);
    EXPECT_EQ(fileBytes(disc()).substr(0, bytes.size()), bytes);

    // The target now holds the first copy, so a second one is refused.
    Result again = run("cdrdao-dummy", {"copy", "--source-device", "0,1,0", "--device", "0,0,0"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("not empty"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(SimDrive, WriteStoppedBySignalLeavesAClosedPartlyWrittenDisc) {
    // Four megabytes are 2048 blocks. At 4x a CD takes 300 blocks a second, so the write lasts
    // long enough to be stopped halfway.
    std::string image = makeImage("stop.bin", std::string(4 << 20, 's'));
    // run() returns only after the program has ended. This test has to act during the write, so it
    // starts the program itself.
    int outPipe[2];
    ASSERT_EQ(pipe(outPipe), 0);
    pid_t pid = fork();
    if (pid == 0) {
        setenv("SIMDRIVE_STATE", state.c_str(), 1);
        setenv("SIMDRIVE_TICK", "0", 1);
        setenv("SIMDRIVE_RATE", "4", 1);  // 4x: seven seconds for the whole image
        dup2(outPipe[1], 1);
        close(outPipe[0]);
        std::string path = bin("cdrecord-dummy");
        execl(path.c_str(), "cdrecord-dummy", "dev=0,0,0", "-v", "-data", image.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(outPipe[1]);
    // The output is collected in one string, so the progress text is found even when it is split
    // between two reads.
    std::string seen;
    char buf[4096];
    ssize_t n;
    // Stop it once the first progress line says a megabyte is on the disc.
    while (seen.find("\rTrack 01:    1 of") == std::string::npos &&
           (n = read(outPipe[0], buf, sizeof buf)) > 0) {
        seen.append(buf, static_cast<size_t>(n));
    }
    kill(pid, SIGTERM);
    while ((n = read(outPipe[0], buf, sizeof buf)) > 0) seen.append(buf, static_cast<size_t>(n));
    // Closed only after the end of the output. An earlier close could kill the program with
    // SIGPIPE before it prints its message.
    close(outPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // During a write the program catches the signal and exits by itself, which gives it the chance
    // to close the disc.
    ASSERT_TRUE(WIFEXITED(status)) << seen;
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_NE(seen.find("Caught interrupt."), std::string::npos);
    EXPECT_EQ(showValue("0", "status"), "complete") << "a stopped burn is a coaster";
    std::string track = showValue("0", "track 1");
    // The length is the second field of the value; atol stops at the space behind it.
    long blocks = atol(track.substr(track.find(' ') + 1).c_str());
    // The signal was sent after the first megabyte was reported, which is 512 blocks of 2048
    // bytes. Fewer than the 2048 blocks of the file shows that the write did not run to its end.
    EXPECT_GE(blocks, 512);
    EXPECT_LT(blocks, static_cast<long>((4 << 20) / 2048));
}

}  // namespace

namespace {

// The server stops a write on the whole "Last chance to quit" line (for example when the data
// may not fit); however fast the simulation runs, nothing may have been written by then.
TEST_F(SimDrive, StopOnTheGraceLineWritesNothing) {
    std::string image = makeImage("late.bin", std::string(1 << 20, 'l'));
    int outPipe[2];
    ASSERT_EQ(pipe(outPipe), 0);
    pid_t pid = fork();
    if (pid == 0) {
        setenv("SIMDRIVE_STATE", state.c_str(), 1);
        setenv("SIMDRIVE_TICK", "0", 1);
        setenv("SIMDRIVE_RATE", "0", 1);
        dup2(outPipe[1], 1);
        close(outPipe[0]);
        std::string path = bin("cdrecord-dummy");
        execl(path.c_str(), "cdrecord-dummy", "dev=0,0,0", "-multi", "gracetime=2", "-v", "-data",
              image.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(outPipe[1]);
    std::string seen;
    char c;
    // Reading single bytes lets the loop stop exactly at the end of the line, so the signal is
    // sent as soon as the line is complete. If the output ends early the loop ends too, and the
    // checks below report it.
    while (read(outPipe[0], &c, 1) == 1) {
        seen += c;
        if (c == '\n' && seen.find("Last chance to quit") != std::string::npos) break;
    }
    kill(pid, SIGTERM);
    close(outPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // In the grace period the signal ends the program outright, unlike the stopped write in the
    // test before, which exits with 255.
    EXPECT_TRUE(WIFSIGNALED(status)) << seen;
    EXPECT_EQ(showValue("0", "status"), "blank");
    // The disc file is checked besides the status, so that even a single written block would be
    // noticed.
    EXPECT_EQ(fileBytes(disc()).size(), 0u);
}

}  // namespace

namespace {

// Writes the lowest byte first, as WAVE headers need: 44100 is hexadecimal AC44 and becomes the
// bytes 44 AC 00 00.
std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

// A CD-format WAVE file (44.1 kHz, 16 bit, stereo) holding the given samples.
std::string wave(const std::string& pcm) {
    // The length 4 is given because the literals contain null bytes, at which a string built from
    // the bare literal would end. They hold the PCM format with two channels, then 4 bytes per
    // sample pair with 16 bits per sample.
    std::string fmt = le32(16) + std::string("\x01\x00\x02\x00", 4) + le32(44100) +
                      le32(44100 * 4) + std::string("\x04\x00\x10\x00", 4);
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 8 for the head of the format
    // chunk, 16 for its contents and 8 for the head of the data chunk make 36, plus the samples.
    return "RIFF" + le32(static_cast<uint32_t>(36 + pcm.size())) + "WAVEfmt " + fmt + "data" +
           le32(static_cast<uint32_t>(pcm.size())) + pcm;
}

TEST_F(SimDrive, AudioTracksAreStoredAsWrittenAndListedInTheToc) {
    // An audio block has 2352 bytes. The 17 extra bytes make the first track need padding up to
    // 101 blocks, while the second fills its 50 blocks exactly.
    std::string pcm1(2352 * 100 + 17, 'a'), pcm2(2352 * 50, 'b');
    std::string one = dir + "/one.wav", two = dir + "/two.wav";
    std::ofstream(one, std::ios::binary) << wave(pcm1);
    std::ofstream(two, std::ios::binary) << wave(pcm2);
    Result r = cdrecord({"dev=0,0,0", "-v", "-pad", "-dao", one, two});
    ASSERT_EQ(r.status, 0) << r.all();
    // 101 blocks at 75 a second last 1.346 seconds, shown as 1.34.
    EXPECT_NE(r.out.find("Track 01: audio    0 MB (00:01.34) no preemp pad"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("in real SAO mode"), std::string::npos);

    Result toc = cdrecord({"dev=0,0,0", "-toc"});
    // The time is two seconds ahead of the block address, because CD time counts the 150 blocks
    // before block 0. Control 0 marks an audio track.
    EXPECT_NE(toc.out.find("track:   1 lba:         0 (        0) 00:02:00 adr: 1 control: 0"),
              std::string::npos)
        << toc.out;
    // The second track begins directly after the 101 blocks of the first, padding included.
    EXPECT_NE(toc.out.find("track:   2 lba:       101 "), std::string::npos);
    // The samples without the WAVE header, padded to whole 2352-byte blocks.
    std::string stored = fileBytes(state + "/drives/0/audio/track01.cdda");
    EXPECT_EQ(stored.size(), 2352u * 101);
    EXPECT_EQ(stored.substr(0, pcm1.size()), pcm1);
    // The padding consists of zero bytes, here 2352 - 17 = 2335 of them.
    EXPECT_EQ(stored.substr(pcm1.size()), std::string(stored.size() - pcm1.size(), '\0'));
    EXPECT_EQ(fileBytes(state + "/drives/0/audio/track02.cdda"), pcm2);
}

}  // namespace
