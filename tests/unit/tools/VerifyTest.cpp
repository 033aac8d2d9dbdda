// The verify program against images made by genisoimage: one and two sessions (the second one
// where a CD's next session starts), Rock Ridge, Joliet and plain names, a difference planted
// in a copy of the disc, the preparer field, the cancel file, refused arguments and devices,
// and the simulated-drive variant with its device mapping.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// What one finished child process left behind. The pid outlives the process because the cancel
// test rebuilds the name of the cancel file from it.
struct VerifyRun {
    // Exit code of the child; stays -1 when it was ended by a signal, and is 127 when the program
    // could not be started.
    int status = -1;
    pid_t pid = -1;
    std::string out;
    std::vector<std::string> lines;
    // Counts the lines that begin with "error:". The search is pinned to position 0, so the same
    // word further along a line adds nothing.
    int errors() const {
        int n = 0;
        for (const std::string& line : lines) n += line.rfind("error:", 0) == 0;
        return n;
    }
    // True when a single line contains the text; a text spanning a line break cannot match, since
    // the lines are stored without it.
    bool has(const std::string& text) const {
        for (const std::string& line : lines) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

// Runs a program without a shell, collecting its standard output. With cancelFirst the child
// makes its own cancel file before it becomes the program.
VerifyRun run(const std::vector<std::string>& args, bool cancelFirst = false) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        if (cancelFirst) {
            // exec keeps the process id, so the pid in this name is the one the program will have
            // when it runs.
            std::string name = "/tmp/TUKcancel-" + std::to_string(getpid());
            close(open(name.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600));
        }
        dup2(out[1], 1);
        int null = open("/dev/null", O_WRONLY);
        // Standard error is dropped, so every text a test looks for has to arrive on standard
        // output.
        dup2(null, 2);
        close(out[0]);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // Looks up bare names such as genisoimage, cp and rm in PATH; the programs under test
        // contain a slash and are started as given.
        execvp(argv[0], argv.data());
        // Reached only when exec failed. _exit skips the exit handlers and the stdio buffers
        // copied from the test process, which would otherwise run or be written twice.
        _exit(127);
    }
    // The parent has to drop its own write end, otherwise the read loop below would not see the
    // end of the output and would wait forever.
    close(out[1]);
    VerifyRun result;
    result.pid = pid;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) result.out.append(buffer, n);
    close(out[0]);
    int status = 0;
    // Waiting comes after the pipe is drained: a child with more output than the pipe holds would
    // block in write and not exit while the parent waited for it.
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) result.lines.push_back(line);
    return result;
}

void writeFile(const std::string& path, const std::string& content) {
    // The temporary stream is destroyed at the end of this statement, so the content is flushed
    // and the file closed before a program reads it.
    std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Size in whole 2048-byte sectors, rounded down, or -1 when the file cannot be examined.
long sectorsOf(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size / 2048) : -1;
}

const std::string bin = RIZ_BIN_DIR;
const std::string verifyProgram = bin + "/DIVadovaz";

class VerifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place with the name it
        // chose.
        char pattern[] = "/tmp/riz-verify-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        first = root + "/first";
        // A session tree as the server keeps it: the info file and a data track.
        for (const char* dir :
             {"/first", "/first/track001", "/first/track001/docs", "/first/track001/docs/deep"})
            mkdir((root + dir).c_str(), 0700);
        // The info file lies beside the track directory, so comparing the whole session covers 4
        // files and comparing track001 alone covers 3.
        writeFile(first + "/RIZedezuv.info", "");
        writeFile(first + "/track001/Read Me.txt", "hello, disc\n");
        std::string big(700000, '\0');
        // The value climbs by 4 or 5 per byte and wraps at 256: bytes 0, 1 and 2 are 0, 4 and 8,
        // while byte 8 is 32. Neighbouring bytes and sectors therefore differ, and a shifted read
        // would show up.
        for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 131) >> 5);
        writeFile(first + "/track001/docs/big.bin", big);
        writeFile(first + "/track001/docs/deep/note", "n");
    }
    // GoogleTest calls this even after a failed ASSERT in the test body, so the images and trees
    // under root go away in that case too.
    void TearDown() override { run({"rm", "-rf", root}); }

    // genisoimage with the options, quiet; the image path.
    std::string image(const std::string& name, std::vector<std::string> options,
                      const std::string& tree) {
        std::string path = root + "/" + name;
        std::vector<std::string> args = {"genisoimage", "-quiet", "-o", path};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(tree);
        // EXPECT instead of ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns a string. The path is returned even if genisoimage failed.
        EXPECT_EQ(run(args).status, 0) << name;
        return path;
    }

    // A disc file holding the first image at 0 and the second where a CD's second session
    // starts; the second session's start through second.
    std::string twoSessionDisc(long& secondStart, std::string& secondImage) {
        std::string one = image("one.iso", {"-R", "-J"}, first);
        // The first image has to exist before this, as its length decides the start: an image of
        // 500 sectors would put the second session at sector 11900.
        secondStart = sectorsOf(one) + 11400;
        second = root + "/second";
        mkdir(second.c_str(), 0700);
        mkdir((second + "/track002").c_str(), 0700);
        writeFile(second + "/track002/added.txt", std::string(5000, 'a'));
        // -C gives the start of the last session and of the new one, and -M imports the files of
        // the first image. Sector numbers in the result count from the start of the disc, and
        // imported files still point into the first session, so this image makes sense only at
        // secondStart.
        secondImage = image("two.iso",
                            {"-R", "-J", "-p", "Key: secret7, server", "-C",
                             "0," + std::to_string(secondStart), "-M", one},
                            second);
        std::string disc = root + "/disc";
        std::string bytes = readFile(one);
        // Fills the gap between the sessions with zeros, so the append below lands exactly at byte
        // secondStart * 2048.
        bytes.resize(static_cast<size_t>(secondStart) * 2048, '\0');
        bytes += readFile(secondImage);
        writeFile(disc, bytes);
        return disc;
    }

    // second stays empty until twoSessionDisc has run; the tests that use it call that first.
    std::string root, first, second;
};

}  // namespace

TEST_F(VerifyTest, OneSessionMatchesItsTreeAndItsImageWithEveryKindOfName) {
    // what labels the failure messages and also names the image file; names is the text the
    // program must print for the kind of names it found.
    struct Case {
        const char* what;
        std::vector<std::string> options;
        const char* names;
    };
    const Case cases[] = {
        {"Rock Ridge", {"-R"}, "Rock Ridge names"},
        {"Joliet", {"-J"}, "Joliet names"},
        {"plain names", {"-full-iso9660-filenames"}, "ISO 9660 names"},
    };
    for (const Case& c : cases) {
        std::string iso = image(std::string(c.what) + ".iso", c.options, first);
        VerifyRun tree = run({verifyProgram, "maxSpeed=8", first, iso});
        EXPECT_EQ(tree.status, 0) << c.what << "\n" << tree.out;
        EXPECT_EQ(tree.errors(), 0) << c.what << "\n" << tree.out;
        EXPECT_TRUE(tree.has(c.names)) << c.what << "\n" << tree.out;
        ASSERT_FALSE(tree.lines.empty());
        EXPECT_TRUE(tree.has("1 MB total")) << tree.out;
        // The info file, Read Me.txt, big.bin and note.
        EXPECT_TRUE(tree.has("4 files compared")) << tree.out;

        // The server names the session's first track; the image holds the whole session.
        VerifyRun track = run({verifyProgram, "maxSpeed=8", first + "/track001/", iso});
        EXPECT_EQ(track.status, 0) << c.what << "\n" << track.out;
        EXPECT_TRUE(track.has("compared with /track001 of the medium")) << track.out;
        EXPECT_TRUE(track.has("3 files compared, 0 differences found")) << track.out;

        // With an image in place of a tree the program compares sectors, here the image with
        // itself, so there can be no difference.
        VerifyRun whole = run({verifyProgram, "maxSpeed=8", iso, iso});
        EXPECT_EQ(whole.status, 0) << c.what << "\n" << whole.out;
        EXPECT_EQ(whole.errors(), 0) << c.what;
    }
}

TEST_F(VerifyTest, TwoSessionsAndADifferencePlantedInACopy) {
    long start = 0;
    std::string secondImage;
    std::string disc = twoSessionDisc(start, secondImage);
    // The last session holds the files of both, the earlier ones imported.
    run({"cp", "-r", second + "/track002", first});
    // The tree now has track002 as well, five files in all, which matches the last session with
    // its imports.
    VerifyRun tree = run({verifyProgram, "maxSpeed=4", first, disc});
    EXPECT_EQ(tree.status, 0) << tree.out;
    EXPECT_EQ(tree.errors(), 0) << tree.out;
    EXPECT_TRUE(tree.has("session at sector " + std::to_string(start))) << tree.out;
    VerifyRun whole = run({verifyProgram, "maxSpeed=4", secondImage, disc});
    EXPECT_EQ(whole.status, 0) << whole.out;
    EXPECT_TRUE(whole.has("written at sector " + std::to_string(start))) << whole.out;

    // One byte of the imported big file (in the first session) and one of the new file.
    std::string copy = root + "/copy";
    std::string bytes = readFile(disc);
    // Looks for the five bytes EC F0 F4 F8 FC, the values at 350000 to 350004 of big.bin. The
    // pattern recurs, so the hit may be at another position in the file, which is why the check
    // below expects no byte number. Starting with a std::string makes each + append a character
    // instead of adding numbers.
    size_t inBig = bytes.find(
        std::string(1, static_cast<char>((350000 * 131) >> 5)) +
            static_cast<char>((350001 * 131) >> 5) + static_cast<char>((350002 * 131) >> 5) +
            static_cast<char>((350003 * 131) >> 5) + static_cast<char>((350004 * 131) >> 5),
        200000);
    ASSERT_NE(inBig, std::string::npos);
    // Flipping one bit changes the byte whatever its value was.
    bytes[inBig] ^= 0x01;
    // The search starts at the second session, where added.txt was written, and finds its first
    // byte.
    size_t inAdded = bytes.find(std::string(5000, 'a'), static_cast<size_t>(start) * 2048);
    ASSERT_NE(inAdded, std::string::npos);
    bytes[inAdded + 4321] = 'b';
    writeFile(copy, bytes);

    tree = run({verifyProgram, "maxSpeed=4", first, copy});
    EXPECT_EQ(tree.status, 1) << tree.out;
    // One error for each damaged file.
    EXPECT_EQ(tree.errors(), 2) << tree.out;
    EXPECT_TRUE(tree.has("error: track002/added.txt: differs at byte 4321")) << tree.out;
    EXPECT_TRUE(tree.has("error: track001/docs/big.bin: differs at byte")) << tree.out;
    EXPECT_EQ(tree.lines.back(), "5 files compared, 2 differences found");

    whole = run({verifyProgram, "maxSpeed=4", secondImage, copy});
    EXPECT_EQ(whole.status, 1) << whole.out;
    EXPECT_EQ(whole.errors(), 1) << "only the new file lies in the image\n" << whole.out;
    // The sector is counted from the start of the disc, not of the image. Byte 4321 lies in the
    // third sector of the file, as 4321 / 2048 is 2.
    EXPECT_TRUE(whole.has("error: sector " + std::to_string((inAdded + 4321) / 2048) + " differs"))
        << whole.out;
}

TEST_F(VerifyTest, ThePreparerFieldOfTheNamedSession) {
    long start = 0;
    std::string secondImage;
    std::string disc = twoSessionDisc(start, secondImage);
    VerifyRun header = run({verifyProgram, "-readISOHeader", std::to_string(start), disc});
    EXPECT_TRUE(header.has("preparer ID = Key: secret7, server")) << header.out;
    EXPECT_EQ(header.lines.back(), "preparer ID = Key: secret7, server");
    // The first image was made without -p, so the line must end right after the equals sign and
    // its space.
    header = run({verifyProgram, "-readISOHeader", "0", disc});
    EXPECT_EQ(header.lines.back(), "preparer ID = ") << "the first session has none";
    // The sessions start at sector 0 and beyond 11400, so none starts at 100: the program must
    // fail and print no field, not even an empty one.
    header = run({verifyProgram, "-readISOHeader", "100", disc});
    EXPECT_NE(header.status, 0);
    EXPECT_FALSE(header.has("preparer ID = ")) << header.out;
}

TEST_F(VerifyTest, ArgumentsAndDevicesAreChecked) {
    std::string iso = image("a.iso", {"-R"}, first);
    // Status 2 goes with arguments refused for their form, 4 with a well-formed call whose device
    // or session cannot be used.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* text;
    };
    const Case cases[] = {
        {{}, 2, "usage"},
        {{"maxSpeed=8", first}, 2, "usage"},
        {{"maxSpeed=", first, iso}, 2, "usage"},
        {{"maxSpeed=8x", first, iso}, 2, "usage"},
        {{"maxSpeed=1234", first, iso}, 2, "usage"},
        {{"speed=8", first, iso}, 2, "usage"},
        {{"-readISOHeader", "-1", iso}, 2, "usage"},
        {{"-readISOHeader", "12345678901", iso}, 2, "usage"},
        {{"maxSpeed=8", first, "a.iso"}, 4, "must be an absolute path"},
        {{"maxSpeed=8", first, "/dev/null"}, 4, "is not a CD/DVD drive"},
        {{"maxSpeed=8", first, root}, 4, "is not a CD/DVD drive"},
        {{"maxSpeed=8", first, root + "/missing"}, 4, "No such file or directory"},
        {{"maxSpeed=8", root + "/missing", iso}, 4, "cannot read the session"},
    };
    for (const Case& c : cases) {
        // Starts from the program name, so the row with no arguments runs the program bare.
        std::vector<std::string> args = {verifyProgram};
        args.insert(args.end(), c.args.begin(), c.args.end());
        VerifyRun result = run(args);
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        EXPECT_EQ(result.status, c.status) << shown << "\n" << result.out;
        EXPECT_TRUE(result.has(c.text)) << shown << "\n" << result.out;
    }
}

TEST_F(VerifyTest, TheCancelFileStopsTheRunAndIsRemoved) {
    std::string iso = image("a.iso", {"-R"}, first);
    // The cancel file exists before the program starts, so the outcome does not depend on timing.
    VerifyRun result = run({verifyProgram, "maxSpeed=8", first, iso}, true);
    EXPECT_EQ(result.status, 5) << result.out;
    EXPECT_EQ(result.lines.back(), "cancelled");
    EXPECT_EQ(result.errors(), 0);
    struct stat info;
    // lstat must fail, meaning nothing is left under that name; it would notice even a dangling
    // symbolic link, which stat would report as missing.
    EXPECT_NE(lstat(("/tmp/TUKcancel-" + std::to_string(result.pid)).c_str(), &info), 0);
}

TEST_F(VerifyTest, TheSimulatedDriveVariantMapsTheDeviceToTheDiscFile) {
    std::string state = root + "/sim";
    // Set before the first run, since the control tool and the drive variant are separate
    // processes that share the state only through the environment they inherit.
    setenv("SIMDRIVE_STATE", state.c_str(), 1);
    setenv("SIMDRIVE_TICK", "0", 1);
    std::string ctl = bin + "/simdrive-ctl", dummy = bin + "/DIVadovaz-dummy";
    std::string iso = image("a.iso", {"-R", "-p", "Key: k1, x"}, first);
    // The state has to be initialised before an image can be loaded into drive 0; ASSERT stops
    // here because the later checks depend on both steps.
    ASSERT_EQ(run({ctl, "init"}).status, 0);
    ASSERT_EQ(run({ctl, "load-image", "0", "CD-R", iso}).status, 0);

    VerifyRun tree = run({dummy, "maxSpeed=8", first, "/dev/sr0"});
    EXPECT_EQ(tree.status, 0) << tree.out;
    EXPECT_TRUE(tree.has("4 files compared, 0 differences found")) << tree.out;
    // /dev/scd0 must lead to the same drive 0 as /dev/sr0 above.
    VerifyRun header = run({dummy, "-readISOHeader", "0", "/dev/scd0"});
    EXPECT_EQ(header.lines.back(), "preparer ID = Key: k1, x");
    // The real program knows no simulated drives.
    EXPECT_EQ(run({verifyProgram, "maxSpeed=8", first, "/dev/sr0"}).status, 4);

    // Opening drive 0 takes the disc out of reach, so the call that succeeded above must now fail
    // with status 4.
    ASSERT_EQ(run({ctl, "open", "0"}).status, 0);
    VerifyRun empty = run({dummy, "maxSpeed=8", first, "/dev/sr0"});
    EXPECT_EQ(empty.status, 4);
    EXPECT_TRUE(empty.has("No medium found")) << empty.out;
    EXPECT_TRUE(run({dummy, "maxSpeed=8", first, "/dev/sr9"}).has("no simulated drive 9"));
    // The environment belongs to the whole test process, so the variables are removed before other
    // tests start programs.
    unsetenv("SIMDRIVE_STATE");
    unsetenv("SIMDRIVE_TICK");
}
