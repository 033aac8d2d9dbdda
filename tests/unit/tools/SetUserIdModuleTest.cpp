// The module the set-user-id helpers share, called directly: the argument and input-line
// checks at their bounds, the output line that no text can split, which nodes count as CD/DVD
// drives, an opened node that keeps acting on what was opened while its path is swapped (also
// when it is given to a user), the process check that notices a process of somebody else or one
// that has ended, and the few sysfs files the helpers look at or write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tools/setuid/ArgumentText.h"
#include "tools/setuid/CallerProcess.h"
#include "tools/setuid/Identity.h"
#include "tools/setuid/OpenedNode.h"
#include "tools/setuid/OutputLine.h"
#include "tools/setuid/SysfsFiles.h"

namespace {

// The rows sit on both sides of each limit. A value equal to the maximum passes and one above it
// fails, as 97 and 98 do. Signs and trailing spaces are refused, not skipped. Leading zeros count
// as digits, so twenty digits fail even where the value is 1, and the last row fails although its
// value equals the maximum.
TEST(SetUserIdModule, DecimalArgumentsAndPathsAtTheirBounds) {
    struct Case {
        const char* text;
        unsigned long long max;
        bool accepted;
    } decimals[] = {
        {"97", 97, true},
        {"98", 97, false},
        {"0", 0, true},
        {"", 10, false},
        {"+1", 10, false},
        {"1 ", 10, false},
        {"0000000000000000001", 1, true},    // 19 digits
        {"00000000000000000001", 1, false},  // 20 digits
        {"18446744073709551615", ~0ULL, false},
    };
    for (const Case& c : decimals) {
        // 12345 marks the output argument: a refused text must leave the caller's variable as it
        // was.
        unsigned long long value = 12345;
        EXPECT_EQ(parseDecimal(c.text, c.max, value), c.accepted) << c.text;
        if (!c.accepted) {
            EXPECT_EQ(value, 12345u) << c.text;
        }
    }

    // The slash and 4094 letters make 4095 bytes, which fill a 4096-byte buffer exactly once the
    // terminating null is added.
    std::string longest = "/" + std::string(4094, 'a');
    struct PathCase {
        std::string path;
        bool accepted;
    } paths[] = {
        {"/dev/sr0", true},     {"dev/sr0", false},      {"", false},
        {"/dev/sr0\n", false},  {"/dev/\x7fsr0", false}, {longest, true},
        {longest + "a", false},  // 4096 bytes: no room for the end in a PATH_MAX buffer
    };
    for (const PathCase& c : paths) EXPECT_EQ(isAbsolutePath(c.path.c_str()), c.accepted) << c.path;
    // isPlainText shares the length limit of isAbsolutePath but does not ask for a leading slash.
    EXPECT_TRUE(isPlainText("relative name"));
    EXPECT_FALSE(isPlainText((longest + "a").c_str()));
}

TEST(SetUserIdModule, DigitLimitsAndTheIdsOfUsersAndProcesses) {
    unsigned long long value = 0;
    // The fourth argument limits the number of digits. The maximum is the largest value of the
    // type here, so that only the digit count can cause a refusal.
    EXPECT_TRUE(parseDecimal("999", ~0ULL, value, 3));
    EXPECT_EQ(value, 999u);
    EXPECT_FALSE(parseDecimal("0001", ~0ULL, value, 3));  // a small value, but too many digits
    // A limit of zero digits refuses even a single digit.
    EXPECT_FALSE(parseDecimal("1", ~0ULL, value, 0));

    // Both parsers see every text, because their ranges differ: the highest process id accepted is
    // 4194304, while user ids go on to 4294967294.
    struct Case {
        const char* text;
        bool user;
        bool process;
    } cases[] = {
        {"0", true, false},  // root is a user, no process
        {"1", true, true},           {"4194304", true, true},      {"4194305", true, false},
        {"4294967294", true, false}, {"4294967295", false, false},  // the all-ones id names nobody
        {"-1", false, false},        {"1e3", false, false},
    };
    for (const Case& c : cases) {
        // No text in the table reads 7, so a parser that accepts a text without storing its value
        // fails the comparison below.
        uid_t uid = 7;
        pid_t pid = 7;
        EXPECT_EQ(parseUserId(c.text, uid), c.user) << c.text;
        EXPECT_EQ(parseProcessId(c.text, pid), c.process) << c.text;
        if (c.user) {
            EXPECT_EQ(std::to_string(uid), c.text);
        }
        if (c.process) {
            EXPECT_EQ(std::to_string(pid), c.text);
        }
    }
}

TEST(SetUserIdModule, BoundedLinesOfStandardInput) {
    struct Case {
        std::string input;
        bool accepted;
        std::string line;
    } cases[] = {
        {"abcd\nrest", true, "abcd"}, {"abcd", true, "abcd"},  // the last line may lack "\n"
        {"abcde\n", false, ""},       {"abcdef", false, ""},  {"\n", true, ""}, {"", false, ""},
    };
    for (const Case& c : cases) {
        // fmemopen may refuse a size of zero, so the empty input comes from /dev/null, which is at
        // its end at once.
        FILE* in = c.input.empty()
                       ? std::fopen("/dev/null", "r")
                       : fmemopen(const_cast<char*>(c.input.data()), c.input.size(), "r");
        ASSERT_NE(in, nullptr);
        // The two bytes beyond the limit of 4 leave room for a newline and the terminating null.
        char buffer[4 + 2];
        EXPECT_EQ(readBoundedLine(in, buffer, 4), c.accepted) << c.input;
        if (c.accepted) {
            EXPECT_EQ(std::string(buffer), c.line) << c.input;
        }
        std::fclose(in);
    }
}

TEST(SetUserIdModule, NoTextSplitsAnOutputLine) {
    // Each control byte becomes one question mark. Of the escape sequence only its first byte is
    // replaced, and the two bytes of the UTF-8 letter at the end pass unchanged.
    EXPECT_EQ(shown("a\nb\rc\x1b[1m\x7f\xc3\xa4"), "a?b?c?[1m?\xc3\xa4");
    ::testing::internal::CaptureStdout();
    report("%s: %d", "forged\nauthenticated", 3);
    // A text longer than the line is cut to 1023 characters and still gets its newline, so the
    // next answer starts on a line of its own.
    report("%s", std::string(2000, 'x').c_str());
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "forged?authenticated: 3\n" + std::string(1023, 'x') + "\n");
}

// The search is case-sensitive and finds occurrences that touch each other. A word that is merely
// similar stays as it is, and an empty word changes nothing.
TEST(SetUserIdModule, AWordTheServerActsOnIsRaisedInOthersText) {
    struct Case {
        const char* text;
        const char* word;
        const char* shown;
    } cases[] = {
        {"user authenticated", "authenticated", "user AUTHENTICATED"},
        {"authenticatedauthenticated!", "authenticated", "AUTHENTICATEDAUTHENTICATED!"},
        {"AUTHENTICATED authenticate", "authenticated", "AUTHENTICATED authenticate"},
        {"MiXed", "MiXed", "MIXED"},
        {"no word", "", "no word"},
    };
    for (const Case& c : cases) EXPECT_EQ(withWordRaised(c.text, c.word), c.shown) << c.text;
}

// Builds the status by hand, so no device node and no root rights are needed. The permission bits
// are the same for each node; only the type and the device number vary.
struct stat nodeOf(mode_t type, unsigned int major, unsigned int minor) {
    struct stat node {};
    node.st_mode = type | 0660;
    node.st_rdev = makedev(major, minor);
    return node;
}

// A block node counts only when type and major number both fit, so each near miss changes one of
// them. No row expects a generic node to be accepted.
TEST(SetUserIdModule, OnlyTheNodesOfCdDrivesCountAsDrives) {
    struct Case {
        struct stat node;
        bool block;
        bool generic;
    } cases[] = {
        {nodeOf(S_IFBLK, cdromBlockMajor, 0), true, false},
        {nodeOf(S_IFBLK, 8, 0), false, false},                    // a disk
        {nodeOf(S_IFCHR, cdromBlockMajor, 0), false, false},      // a character node of that major
        {nodeOf(S_IFCHR, scsiGenericMajor, 4000), false, false},  // no such device in sysfs
        {nodeOf(S_IFBLK, scsiGenericMajor, 0), false, false},
        {nodeOf(S_IFREG, cdromBlockMajor, 0), false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isCdromBlockNode(c.node), c.block) << std::hex << c.node.st_mode;
        EXPECT_EQ(isCdromGenericNode(c.node), c.generic) << std::hex << c.node.st_mode;
    }
}

// Ordinary files in a private directory take the place of device nodes. Their texts, "first" and
// "other", tell which of the two a descriptor really reached after a rename.
class OpenedNodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/riz-node-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/sr0";
        std::ofstream(path) << "first";
        std::ofstream(dir + "/other") << "other";
    }
    void TearDown() override {
        // A name that a test never made, or has renamed away, only makes its unlink fail, which
        // does no harm. The directory must be empty before rmdir can remove it.
        for (const char* name : {"/sr0", "/other", "/moved"}) unlink((dir + name).c_str());
        rmdir(dir.c_str());
    }
    // Takes over the descriptor and closes it. Reading at offset 0 ignores the file position, and
    // a descriptor of -1 from a failed open gives an empty text, which the caller's comparison
    // then reports.
    std::string contents(int fd) {
        char text[16] = {};
        ssize_t n = pread(fd, text, sizeof text - 1, 0);
        close(fd);
        return n > 0 ? std::string(text, static_cast<size_t>(n)) : "";
    }
    std::string dir, path;
};

TEST_F(OpenedNodeTest, ItActsOnTheNodeOpenedAfterThePathIsSwapped) {
    OpenedNode node;
    ASSERT_TRUE(node.open(path.c_str()));
    ASSERT_TRUE(node.known());
    std::string place;
    ASSERT_TRUE(node.place(place));
    EXPECT_EQ(place, path);

    // The rename takes the name away from the first file, but the file itself lives on while the
    // node holds it open.
    ASSERT_EQ(rename((dir + "/other").c_str(), path.c_str()), 0);  // the path names another now
    EXPECT_FALSE(node.place(place));
    int reached = node.reopen(O_RDONLY, false);
    ASSERT_GE(reached, 0);
    struct stat opened;
    ASSERT_EQ(fstat(reached, &opened), 0);
    // The identity is compared before contents() runs, since that call closes the descriptor.
    EXPECT_TRUE(sameNode(opened, node.status()));
    EXPECT_EQ(contents(reached), "first");
    EXPECT_EQ(contents(open(path.c_str(), O_RDONLY)), "other");
    // Close-on-exec keeps the held descriptor out of programs started later.
    EXPECT_EQ(fcntl(node.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    OpenedNode missing;
    bool found = missing.open((dir + "/none").c_str());
    // errno is copied at once, because the assertion below may make calls that overwrite it.
    int error = errno;
    EXPECT_FALSE(found);
    EXPECT_EQ(error, ENOENT);
}

TEST_F(OpenedNodeTest, TheNodeOpenedIsGivenToTheUserWithoutItsSetIdBits) {
    // 06440 has both set-id bits and no write permission. The expected 0640 shows the two bits
    // removed and the owner's write permission added.
    ASSERT_EQ(chmod(path.c_str(), 06440), 0);
    OpenedNode node;
    ASSERT_TRUE(node.open(path.c_str()));
    ASSERT_EQ(rename((dir + "/other").c_str(), path.c_str()), 0);
    // Taken after the rename, so it describes the file that now bears the path and must stay
    // unchanged.
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    ASSERT_TRUE(node.giveToUser(getuid()));
    struct stat given;
    ASSERT_EQ(fstat(node.fd(), &given), 0);
    EXPECT_EQ(given.st_mode & 07777, 0640u);
    EXPECT_EQ(given.st_uid, getuid());
    struct stat swapped;
    ASSERT_EQ(stat(path.c_str(), &swapped), 0);  // what the path names now is left alone
    EXPECT_EQ(swapped.st_mode, before.st_mode);
}

class SysfsFilesTest : public OpenedNodeTest {};

TEST_F(SysfsFilesTest, NumberedEntriesAWordAndAControlFileNeverReachedThroughALink) {
    // Only the prefix followed by digits up to the end counts. The bare prefix, a letter among the
    // digits and a prefix further inside the name are left out.
    const char* names[] = {"host0", "host12", "host", "hostx", "host1a", "xhost1"};
    for (const char* name : names) ASSERT_EQ(mkdir((dir + "/" + name).c_str(), 0700), 0);
    std::vector<std::string> hosts = sysfsNumberedEntries(dir.c_str(), "host");
    // Directory entries come in no fixed order, so they are sorted before the comparison.
    std::sort(hosts.begin(), hosts.end());
    EXPECT_EQ(hosts, (std::vector<std::string>{"host0", "host12"}));
    EXPECT_TRUE(sysfsNumberedEntries((dir + "/none").c_str(), "host").empty());
    for (const char* name : names) rmdir((dir + "/" + name).c_str());

    std::ofstream(dir + "/other") << "5\n";
    EXPECT_EQ(sysfsWord(dir + "/other"), "5");
    EXPECT_EQ(sysfsWord(dir + "/none"), "");

    EXPECT_EQ(writeSysfs(path, "- - -\n"), 0);
    EXPECT_EQ(contents(open(path.c_str(), O_RDONLY)), "- - -\n");
    EXPECT_EQ(writeSysfs(dir + "/none", "x"), ENOENT);  // never created
    std::string link = dir + "/moved";
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    // ELOOP means the link itself was refused. The next check confirms that its target kept the
    // earlier text.
    EXPECT_EQ(writeSysfs(link, "x"), ELOOP);
    EXPECT_EQ(contents(open(path.c_str(), O_RDONLY)), "- - -\n");
}

TEST(CallerProcessTest, AProcessOfTheCallerUntilItEnds) {
    ASSERT_TRUE(Privileges::init());
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    CallerProcess process;
    EXPECT_EQ(process.open(child), CallerProcess::caller);
    EXPECT_TRUE(process.stillThere());
    kill(child, SIGKILL);
    // The child must be reaped before the next check: until then a killed process remains as a
    // zombie and keeps its id.
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(process.stillThere());
    CallerProcess after;
    EXPECT_EQ(after.open(child), CallerProcess::gone);
}

TEST(CallerProcessTest, AProcessOfAnotherUserIsNotTheCallers) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    ASSERT_TRUE(Privileges::init());
    // No byte is ever sent through this pipe. The read returns 0 once all write ends are closed,
    // which makes the parent wait for the child's change of ids.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
        close(ready[0]);
        close(ready[1]);  // the parent reads the end of the pipe: the ids have changed
        pause();
        _exit(0);
    }
    // The parent's own write end must be closed too, or the read below would wait for ever.
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 0);
    close(ready[0]);
    CallerProcess process;
    EXPECT_EQ(process.open(child), CallerProcess::other);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

}  // namespace
