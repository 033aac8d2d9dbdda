// The accounts file (parser, lookup, add, check, password change, removal and its rewrite) and
// the login commands on top of it: PAM through a stand-in gate, account creation with the
// generated password and a stand-in mail program, reserved and invalid names.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Exception.h"
#include "protocol/Accounts.h"
#include "protocol/Login.h"
#include "protocol/PasswordHash.h"
#include "tests/support/FileText.h"
#include "tests/support/ScopedSettings.h"
#include "tests/support/ThrownText.h"

namespace {

using riz_test::readFile;

// The stream is a temporary, so it is flushed and closed at the end of this statement, before
// chmod runs. A script written this way is therefore no longer open for writing when it is
// executed.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    // chmod sets the exact mode whatever the umask is, and also when the file already existed, in
    // which case opening it would have kept its old mode.
    chmod(path.c_str(), mode);
}

// Returns the bare names in the order readdir gives them, without "." and "..". The order is
// unspecified, so a comparison with a fixed list only holds for a single entry. The directory must
// exist.
std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    while (dirent* e = readdir(d.get())) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    return names;
}

std::string hashOf(const char* password) {
    return hashAccountPassword(password).cStr();
}

// The hash stored for id ("" when there is none).
std::string storedHash(Accounts& accounts, const char* id) {
    // getByID takes one size for both buffers, so the two arrays have to stay equally long.
    char hash[256];
    char extra[256];
    accounts.getByID(id, hash, extra, sizeof hash);
    return hash;
}

// A private directory with an accounts file holding alice and bob.
class AccountsFixture : public ::testing::Test {
protected:
    // Builds a fresh directory and file for each test, so a test may rewrite or damage them
    // freely. Alice has a third field and bob an empty one, which gives the tests both shapes of
    // record.
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/riz-accounts-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/accounts";
        aliceHash = hashOf("wonder");
        bobHash = hashOf("builder");
        writeFile(path, "alice:" + aliceHash + ":alice@example.org\nbob:" + bobHash + ":\n");
        accounts.reset(new Accounts(path.c_str()));
    }
    // rmdir removes only an empty directory, so whatever the test left behind (scripts, recorded
    // output, the accounts file) is deleted first.
    void TearDown() override {
        for (const std::string& name : listDir(dir)) std::remove((dir + "/" + name).c_str());
        rmdir(dir.c_str());
    }
    // An executable /bin/sh script in the private directory.
    std::string script(const std::string& name, const std::string& body) {
        // A second call with the same name replaces the earlier script, which lets one test go
        // through several variants of the same program.
        std::string file = dir + "/" + name;
        writeFile(file, "#!/bin/sh\n" + body, 0700);
        return file;
    }

    std::string dir;
    std::string path;
    std::string aliceHash, bobHash;  // the stored hashes of "wonder" and "builder"
    std::unique_ptr<Accounts> accounts;
};

// ---- the record parser ---------------------------------------------------------------------

struct ParseCase {
    // A std::string and not a C string, because two cases carry a zero byte in the middle of the
    // line.
    std::string line;
    bool isRecord;
    const char* id;
    const char* hash;
    const char* extra;
};

// The id and the hash must both be non-empty and the id must be followed by a colon; the third
// field may be empty or absent, and anything after a third colon is ignored. A zero byte cuts its
// field short: "bob:ha\0sh:x" gives the hash "ha", while a zero byte inside the id makes the line
// no record at all. The explicit length 11 keeps the bytes after the zero in the literal.
TEST(AccountsParser, LinesAndTheirFields) {
    const ParseCase cases[] = {
        {"alice:abcdefghijk:alice@example.org", true, "alice", "abcdefghijk", "alice@example.org"},
        {"bob:hash:", true, "bob", "hash", ""},
        {"bob:hash", true, "bob", "hash", ""},
        {"a:b:c:d", true, "a", "b", "c"},
        {"bob", false, "", "", ""},
        {":hash:x", false, "", "", ""},
        {"bob::x", false, "", "", ""},
        {"", false, "", "", ""},
        {std::string("bob:ha\0sh:x", 11), true, "bob", "ha", ""},
        {std::string("b\0ob:hash:x", 11), false, "", "", ""},
    };
    for (const ParseCase& c : cases) {
        AccountRecord record;
        bool isRecord = Accounts::parseLine(c.line.data(), static_cast<int>(c.line.size()), record);
        EXPECT_EQ(isRecord, c.isRecord) << c.line;
        // The fields mean something only when a record was both found and expected; a mismatch has
        // already been reported above.
        if (!isRecord || !c.isRecord) continue;
        EXPECT_STREQ(record.id.cStr(), c.id) << c.line;
        EXPECT_STREQ(record.hash.cStr(), c.hash) << c.line;
        EXPECT_STREQ(record.extra.cStr(), c.extra) << c.line;
    }
}

// Callback for forEachRecord. The cast is unchecked, so context must be the address of a vector of
// strings, as in the test below.
bool collect(const AccountRecord& record, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(record.id.cStr());
    return true;
}

TEST(AccountsParser, TheTailOfALongLineIsNeverARecordOfItsOwn) {
    // An address of 1100 bytes that ends like a record: read in 1023-byte pieces it would
    // give a second record "mallory" with a hash of the writer's choice.
    std::string tail = "mallory:" + hashOf("chosen") + ":";
    // "eve:hash:" is 9 bytes long, so 1014 filler characters bring the line to exactly 1023 and
    // the tail would start at the first byte of a second 1023-byte piece. The bob line after it
    // shows that reading picks up again at the next real line.
    std::string text = "eve:hash:" + std::string(1023 - 9, 'x') + tail + "\nbob:h2:\n";
    std::vector<std::string> ids;
    Accounts::forEachRecord(text, collect, &ids);
    EXPECT_EQ(ids, (std::vector<std::string>{"eve", "bob"}));
}

TEST(AccountsParser, NormalizedFieldsCannotSplitARecord) {
    EXPECT_STREQ(Accounts::normalizeField("a:b").cStr(), "a_b");
    // The line feed, the colon, the carriage return and the DEL byte each turn into one "_", so
    // the length is kept. Bytes above 0x7f pass unchanged, which leaves UTF-8 names intact, as the
    // next check shows.
    EXPECT_STREQ(Accounts::normalizeField("a\nroot:x\r\x7f").cStr(), "a_root_x__");
    EXPECT_STREQ(Accounts::normalizeField("caf\xc3\xa9").cStr(), "caf\xc3\xa9");
}

// newText is a whole replacement line with its own line feed; an empty one removes the line.
struct ReplaceCase {
    const char* name;
    std::string text;
    const char* id;
    const char* newText;
    std::string expected;
};

// The id must stand at the start of a line and be followed by its colon: "bo" leaves "bobby:1:"
// alone, and "bob" leaves "x:bob:" alone. Removal takes the line feed along, so no blank line
// stays behind. A last line without a line feed is still matched, and text without a match comes
// back byte for byte, with no line feed added.
TEST(AccountsParser, ReplaceLinesTouchesOnlyLinesStartingWithTheId) {
    const ReplaceCase cases[] = {
        {"middle line", "a:1:\nbob:2:\nc:3:\n", "bob", "bob:9:\n", "a:1:\nbob:9:\nc:3:\n"},
        {"removal", "a:1:\nbob:2:\nc:3:\n", "bob", "", "a:1:\nc:3:\n"},
        {"prefix of another id", "bobby:1:\nbo:2:\n", "bo", "", "bobby:1:\n"},
        {"id inside a line", "x:bob:\nbob:2:\n", "bob", "", "x:bob:\n"},
        {"last line without line end", "a:1:\nbob:2:", "bob", "bob:9:\n", "a:1:\nbob:9:\n"},
        {"every occurrence", "bob:1:\na:1:\nbob:2:\n", "bob", "", "a:1:\n"},
        {"no match keeps the text", "a:1:\nc:3", "bob", "bob:9:\n", "a:1:\nc:3"},
    };
    for (const ReplaceCase& c : cases) {
        EXPECT_EQ(Accounts::replaceLines(c.text, c.id, c.newText), c.expected) << c.name;
    }
}

// ---- file operations -------------------------------------------------------------------------

TEST_F(AccountsFixture, GetByIDCopiesCutFieldsOrNothing) {
    // Twenty bytes is a size getByID still accepts, and 19 is refused further down. It leaves room
    // for 19 characters and the terminating zero, so longer fields arrive cut.
    char hash[20];
    char extra[20];
    accounts->getByID("alice", hash, extra, sizeof hash);
    EXPECT_EQ(std::string(hash), aliceHash.substr(0, 19));
    EXPECT_STREQ(extra, "alice@example.org");  // 17 characters fit in 19

    // The file is replaced behind the existing Accounts object, and the next lookup has to see the
    // new content.
    writeFile(path, "carol:h:" + std::string(40, 'm') + "\n");
    accounts->getByID("carol", hash, extra, sizeof hash);
    EXPECT_EQ(std::string(extra), std::string(19, 'm'));

    // The buffers still hold carol's data here, so the checks prove that a failed lookup clears
    // them and does not just leave them alone.
    accounts->getByID("nobody", hash, extra, sizeof hash);
    EXPECT_STREQ(hash, "");
    EXPECT_STREQ(extra, "");

    EXPECT_EQ(thrownText([&] { accounts->getByID("alice", hash, extra, 19); }),
              "Accounts::getByID: size = 19.");
    // Constructing the object for a missing file does not throw; the error comes with the first
    // lookup.
    Accounts missing((dir + "/none").c_str());
    EXPECT_EQ(thrownText([&] { missing.getByID("alice", hash, extra, sizeof hash); }),
              "Cannot open " + dir + "/none.");
}

// An empty text from thrownText means that nothing was thrown, so the first line is the successful
// check. Ids are compared with case: "Bob" is not bob.
TEST_F(AccountsFixture, CheckTellsUnknownUserFromWrongPassword) {
    EXPECT_EQ(thrownText([&] { accounts->check("bob", "builder"); }), "");
    EXPECT_EQ(thrownText([&] { accounts->check("bob", "wrong"); }), "Invalid password.");
    EXPECT_EQ(thrownText([&] { accounts->check("carol", "builder"); }), "Unknown user.");
    EXPECT_EQ(thrownText([&] { accounts->check("Bob", "builder"); }), "Unknown user.");
}

TEST_F(AccountsFixture, AddAppendsOnceAndRefusesATakenId) {
    accounts->add("carol", "HASHHASHHAS", "carol@example.org");
    EXPECT_EQ(storedHash(*accounts, "carol"), "HASHHASHHAS");
    EXPECT_EQ(thrownText([&] { accounts->add("carol", "OTHER", ""); }), "ID already in use.");
    std::string text = readFile(path);
    // The expected ending is 37 bytes long: a line feed, 5 for the id, a colon, 11 for the hash, a
    // colon, 17 for the address and a line feed. The leading line feed shows that the record
    // starts on a line of its own.
    EXPECT_EQ(text.substr(text.size() - 37), "\ncarol:HASHHASHHAS:carol@example.org\n");

    // ":" in any field becomes "_": "a:b" and "a_b" are one account.
    accounts->add("a:b", "h:1", "x:y");
    EXPECT_EQ(thrownText([&] { accounts->add("a_b", "h", ""); }), "ID already in use.");
    EXPECT_EQ(storedHash(*accounts, "a_b"), "h_1");
    EXPECT_NE(readFile(path).find("\na_b:h_1:x_y\n"), std::string::npos);
}

TEST_F(AccountsFixture, AddKeepsAHandEditedLastLineWhole) {
    writeFile(path, "dave:hash:dave@example.org");  // no line end
    accounts->add("erin", "h2", "");
    EXPECT_EQ(readFile(path), "dave:hash:dave@example.org\nerin:h2:\n");
    EXPECT_EQ(storedHash(*accounts, "dave"), "hash");
}

// In both calls the line feed becomes "_", so the text stays inside a single record: the second id
// is stored as "x_root", and no line ever starts with "root:".
TEST_F(AccountsFixture, ALineEndInAValueCannotForgeARecord) {
    accounts->add("mallory", "h", "x\nroot:KNOWNHASH:");
    EXPECT_EQ(storedHash(*accounts, "root"), "");
    accounts->add("x\nroot", "KNOWN", "");
    EXPECT_EQ(storedHash(*accounts, "root"), "");
}

TEST_F(AccountsFixture, ChangePasswordKeepsTheThirdFieldAndTheFileMode) {
    // The mode differs from the 0600 that writeFile gives, so a rewrite that fell back to a
    // private default would be noticed.
    chmod(path.c_str(), 0640);
    // changePassword stores the string as it is given; hashing is the caller's task and is done in
    // changePasswordCommand.
    accounts->changePassword("alice", "NEWHASHNEWH");
    EXPECT_EQ(readFile(path), "alice:NEWHASHNEWH:alice@example.org\nbob:" + bobHash + ":\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(listDir(dir), std::vector<std::string>{"accounts"});  // no temporary file left
}

TEST_F(AccountsFixture, ChangePasswordOfAnUnknownIdFailsAndChangesNothing) {
    std::string before = readFile(path);
    EXPECT_EQ(thrownText([&] { accounts->changePassword("carol", "X"); }), "Unknown user.");
    EXPECT_EQ(readFile(path), before);
}

// Unlike changePassword, removing an unknown id is no error and leaves the file as it was. A file
// that cannot be opened is still reported.
TEST_F(AccountsFixture, RemoveDropsOnlyThatAccount) {
    accounts->remove("alice");
    EXPECT_EQ(readFile(path), "bob:" + bobHash + ":\n");
    accounts->remove("nobody");
    EXPECT_EQ(readFile(path), "bob:" + bobHash + ":\n");
    Accounts missing((dir + "/none").c_str());
    EXPECT_EQ(thrownText([&] { missing.remove("bob"); }), "Cannot open " + dir + "/none");
}

// Eight threads work on 160 different ids through one Accounts object. If a password change wrote
// back text that it had read before another thread's add, that new record would vanish. An
// exception leaving a thread would end the whole test process, so every add and change has to
// succeed as well.
TEST_F(AccountsFixture, ConcurrentOperationsLoseNoRecord) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 20; i++) {
                std::string id = "user" + std::to_string(t) + "_" + std::to_string(i);
                accounts->add(id.c_str(), "h", "");
                accounts->changePassword(id.c_str(), "h2");
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < 8; t++) {
        for (int i = 0; i < 20; i++) {
            std::string id = "user" + std::to_string(t) + "_" + std::to_string(i);
            // "h2" proves both steps for this id: the record survived, and its change was not
            // overwritten by an older copy holding "h".
            EXPECT_EQ(storedHash(*accounts, id.c_str()), "h2") << id;
        }
    }
}

// ---- login -----------------------------------------------------------------------------------

TEST_F(AccountsFixture, LoginWithTheAccountsFile) {
    LoginSettings settings;
    // "unknown" is the value of a session that has not logged in. Both strings are handed to
    // loginCommand by reference, and a success fills them in.
    String userId("unknown");
    String passwordHash("unknown");
    EXPECT_EQ(thrownText([&] {
                  loginCommand(*accounts, settings, 4, "bob", "wrong", "192.0.2.1", userId,
                               passwordHash);
              }),
              "Invalid password.");
    EXPECT_EQ(thrownText([&] {
                  loginCommand(*accounts, settings, 4, "carol", "x", "192.0.2.1", userId,
                               passwordHash);
              }),
              "Unknown user.");
    // Neither failure above may leave a hash behind, because a value other than "unknown" counts
    // as logged in for changePasswordCommand.
    EXPECT_STREQ(passwordHash.cStr(), "unknown");
    loginCommand(*accounts, settings, 4, "bob", "builder", "192.0.2.1", userId, passwordHash);
    EXPECT_STREQ(userId.cStr(), "bob");
    EXPECT_EQ(std::string(passwordHash.cStr()), storedHash(*accounts, "bob"));
}

// Carol is not in the file and the password is arbitrary, yet the call must not throw. Leaving
// both values at "unknown" keeps such a session from changing a password later.
TEST_F(AccountsFixture, OldProtocolsLoginWithoutACheckAndStayAnonymous) {
    LoginSettings settings;
    for (int version : {1, 2}) {
        String userId("unknown");
        String passwordHash("unknown");
        loginCommand(*accounts, settings, version, "carol", "anything", "192.0.2.1", userId,
                     passwordHash);
        EXPECT_STREQ(userId.cStr(), "unknown");
        EXPECT_STREQ(passwordHash.cStr(), "unknown");
    }
}

TEST_F(AccountsFixture, ChangePasswordNeedsALoginAndStoresTheHash) {
    LoginSettings settings;
    EXPECT_EQ(
        thrownText([&] { changePasswordCommand(*accounts, settings, "alice", "unknown", "H"); }),
        "Not logged in.");
    // The command takes the new password in clear and hashes it itself; the two checks below show
    // that it matches afterwards and that its text is not in the stored field.
    changePasswordCommand(*accounts, settings, "alice", hashOf("wonder").c_str(), "new one");
    EXPECT_EQ(thrownText([&] { accounts->check("alice", "new one"); }), "");
    EXPECT_EQ(storedHash(*accounts, "alice").find("new one"), std::string::npos);
    // With PAM too the stored value is the hash.
    settings.pam = true;
    changePasswordCommand(*accounts, settings, "alice", "x", "clear");
    EXPECT_EQ(thrownText([&] { accounts->check("alice", "clear"); }), "");
    EXPECT_NE(readFile(path).find(":alice@example.org\n"), std::string::npos);
}

// A gate stand-in: records its arguments and input, answers like the real one for the
// password "open sesame" (exit status and output line chosen by the test).
class PamFixture : public AccountsFixture {
protected:
    // The script writes its arguments before it reads anything, so a missing gate.args proves that
    // it was never started. It expects the id on the first input line and the password on the
    // second. Any password but the agreed one gets the failure line and status 1, whatever
    // onSuccess and status say.
    std::string gate(const char* onSuccess, int status) {
        return script("gate", "echo \"$@\" > " + dir +
                                  "/gate.args\n"
                                  "read id; read pw\n"
                                  "echo \"$id\" > " +
                                  dir +
                                  "/gate.id\n"
                                  "if [ \"$pw\" = 'open sesame' ]; then echo '" +
                                  onSuccess + "'; exit " + std::to_string(status) +
                                  "; fi\n"
                                  "echo 'PAM: Authentication failure'; exit 1\n");
    }
    std::string login(const std::string& gatePath, const char* id, const char* password) {
        LoginSettings settings;
        settings.pam = true;
        settings.rootGatePath = gatePath.c_str();
        return thrownText([&] {
            // A peer of its own for every try: the brake on guessing is not tested here.
            std::string peer = "192.0.2." + std::to_string(++tries);
            loginCommand(*accounts, settings, 4, id, password, peer, userId, passwordHash);
        });
    }
    // Shared by all login calls of one test, so a successful login changes what later checks see;
    // the refused tries have to come first.
    String userId{"unknown"};
    String passwordHash{"unknown"};
    int tries = 0;
    // The configuration's `logDir` (where a child's trace file goes) points into the test's
    // directory, and back afterwards.
    TestContext logDir;
    // The base SetUp goes first because it creates the directory that logDir is pointed at.
    void SetUp() override {
        AccountsFixture::SetUp();
        logDir.settings.set("logDir", dir);
    }
};

// Each refusal breaks one condition: a wrong password, the right line with status 1, status 0 with
// another line, and a gate that does not exist. Only the last try meets them all.
TEST_F(PamFixture, PamSucceedsOnlyWithStatusZeroAndTheAuthenticatedLine) {
    EXPECT_EQ(login(gate("bob authenticated", 0), "bob", "wrong"),
              "Could not authenticate with PAM");
    EXPECT_STREQ(passwordHash.cStr(), "unknown");
    EXPECT_EQ(login(gate("bob authenticated", 1), "bob", "open sesame"),
              "Could not authenticate with PAM");
    EXPECT_EQ(login(gate("welcome", 0), "bob", "open sesame"), "Could not authenticate with PAM");
    EXPECT_EQ(login(dir + "/no-such-gate", "bob", "open sesame"),
              "Could not authenticate with PAM");

    EXPECT_EQ(login(gate("bob authenticated", 0), "bob", "open sesame"), "");
    // The only argument is "-pam". The id and the password travel through standard input, because
    // a command line can be read in the process list.
    EXPECT_EQ(readFile(dir + "/gate.args"), "-pam\n");
    EXPECT_EQ(readFile(dir + "/gate.id"), "bob\n");
    EXPECT_STREQ(userId.cStr(), "bob");
    EXPECT_TRUE(accountPasswordMatches("open sesame", passwordHash.cStr()));
}

// The gate reads its input line by line. Passed on unchanged, the id "bob\nopen sesame" would fill
// both lines, and the script would accept "open sesame" although the password given was "x". The
// login therefore has to be refused before the gate starts, which the absent gate.args confirms.
TEST_F(PamFixture, ALineEndInTheIdNeverReachesTheGate) {
    std::string gatePath = gate("authenticated", 0);
    EXPECT_EQ(login(gatePath, "bob\nopen sesame", "x"), "Could not authenticate with PAM");
    EXPECT_EQ(login(gatePath, "bob", "open sesame\nmore"), "Could not authenticate with PAM");
    EXPECT_EQ(access((dir + "/gate.args").c_str(), F_OK), -1);
}

// ---- new accounts ----------------------------------------------------------------------------

TEST(AccountNames, ReservedAndInvalidIds) {
    // An empty error text means that the id is accepted.
    struct NameCase {
        const char* id;
        const char* error;
    };
    // Reserved names are compared with case, so "log" is refused and "Log" is not, and names
    // ending in ".log" or ".vlog" are refused too. A single dot inside a name is fine, two in a
    // row are not, and bytes above 0x7f are allowed.
    const NameCase cases[] = {
        {"log", "reserved user name"},
        {"my.log", "reserved user name"},
        {"x.vlog", "reserved user name"},
        {"root", "reserved user name"},
        {"CDinfos", "reserved user name"},
        {"lineStr", "reserved user name"},
        {"a-b", "invalid user name"},
        {"a:b", "invalid user name"},
        {"a/b", "invalid user name"},
        {"a\\b", "invalid user name"},
        {"..", "invalid user name"},
        {"a..b", "invalid user name"},
        {"a\nb", "invalid user name"},
        {"", "invalid user name"},
        {"Log", ""},
        {"carol", ""},
        {"a.b", ""},
        {"caf\xc3\xa9", ""},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(thrownText([&] { checkNewAccountId(c.id); }), c.error) << c.id;
    }
}

TEST(AccountNames, GeneratedPasswordsAreEightCapitalLetters) {
    std::set<char> seen;
    std::set<std::string> passwords;
    for (int i = 0; i < 200; i++) {
        std::string password = generateAccountPassword().cStr();
        ASSERT_EQ(password.size(), 8u);
        for (char c : password) {
            ASSERT_TRUE(c >= 'A' && c <= 'Z') << password;
            seen.insert(c);
        }
        passwords.insert(password);
    }
    EXPECT_EQ(seen.size(), 26u);        // 1600 draws miss a letter with odds below 1e-25
    EXPECT_EQ(passwords.size(), 200u);  // and never repeat a password
}

// A mail stand-in first on PATH that records its arguments and its input.
class MailFixture : public AccountsFixture {
protected:
    void SetUp() override {
        AccountsFixture::SetUp();
        const char* old = std::getenv("PATH");
        savedPath = old ? old : "";
        setenv("PATH", (dir + ":" + savedPath).c_str(), 1);
    }
    // The environment belongs to the whole process, so PATH is put back for the tests that follow,
    // before the directory it names is deleted.
    void TearDown() override {
        setenv("PATH", savedPath.c_str(), 1);
        AccountsFixture::TearDown();
    }
    // Each argument is written in brackets on its own line, so the test can tell one argument
    // containing a space from two. The given status plays the mail program's success or failure.
    void mail(int status) {
        script("mail", "for a in \"$@\"; do echo \"[$a]\"; done > " + dir + "/mail.args\ncat > " +
                           dir + "/mail.body\nexit " + std::to_string(status) + "\n");
    }
    std::string create(const char* id, const char* address) {
        return thrownText([&] { newAccountCommand(*accounts, settings, id, address); });
    }
    LoginSettings settings;
    std::string savedPath;
};

TEST_F(MailFixture, NewAccountMailsThePasswordItStores) {
    mail(0);
    EXPECT_EQ(create("carol", "-carol@example.org"), "");
    // The address follows "--": a leading "-" cannot become an option of the mail program.
    EXPECT_EQ(readFile(dir + "/mail.args"),
              "[-s]\n[quillomat Account]\n[--]\n[-carol@example.org]\n");
    std::string body = readFile(dir + "/mail.body");
    // The fixed text is 6 + 5 + 12 = 23 characters long, the password takes the next 8, and the
    // line feed is at position 31.
    ASSERT_EQ(body.substr(0, 23), "User: carol, Password: ");
    std::string password = body.substr(23, 8);
    EXPECT_EQ(body.substr(31), "\n");
    EXPECT_EQ(thrownText([&] { accounts->check("carol", password.c_str()); }), "");
    char hash[256];
    char extra[256];
    accounts->getByID("carol", hash, extra, sizeof hash);
    EXPECT_STREQ(extra, "-carol@example.org");
}

// The account is stored before the mail goes out, so a failure has to take it back. The file must
// end up byte for byte as before, and the recorded body proves that the mail program really ran.
TEST_F(MailFixture, AFailedMailRemovesTheNewAccount) {
    mail(1);
    std::string before = readFile(path);
    EXPECT_EQ(create("carol", "carol@example.org"),
              "Sending an eMail to carol@example.org failed.");
    EXPECT_EQ(readFile(path), before);
    EXPECT_TRUE(readFile(dir + "/mail.body").find("User: carol") == 0);
}

TEST_F(MailFixture, RefusalsSendNoMail) {
    mail(0);
    const std::pair<const char*, const char*> refused[] = {
        {"bob", "ID already in use."},
        {"log", "reserved user name"},
        {"a-b", "invalid user name"},
    };
    for (const auto& r : refused) EXPECT_EQ(create(r.first, "x@example.org"), r.second);
    // The line feed would put a second header line into the address, so the address is refused
    // although the id is valid.
    EXPECT_EQ(create("carol", "x@example.org\nBcc: eve@example.org"), "invalid e-mail address");
    // Set last, because it turns down even a valid id and address and would hide the reasons
    // tested above.
    settings.managedAccounts = true;
    EXPECT_EQ(create("carol", "x@example.org"), "Ask the admin for an account!");
    EXPECT_EQ(access((dir + "/mail.args").c_str(), F_OK), -1);
}

TEST_F(MailFixture, AMissingMailProgramIsAFailedMail) {
    settings.mailProgram = (dir + "/no-mail").c_str();
    EXPECT_EQ(create("carol", "c@example.org"), "Sending an eMail to c@example.org failed.");
    // "Unknown user." and not "Invalid password." shows that the new record was removed again.
    EXPECT_EQ(thrownText([&] { accounts->check("carol", "x"); }), "Unknown user.");
}

}  // namespace
