// The web editor's password file: a salted hash is stored, never the password; a password an
// older installation stored in the clear still works until the password is set again.
#include <sys/stat.h>

#include <regex>
#include <string>

#include "config/PasswordFile.h"
#include "tests/support/ConfigTestFixture.h"

namespace {

// Checks how a web editor password is created, stored, compared and replaced, with the password
// file as the state shared between test and Config. The tests load a configuration, then hold the
// answers of checkPassword against the text on disk. Some write or unlink the file after loading
// and expect the next check to follow it, so a password cached at load would fail them.
class ConfigPasswordTest : public ConfigFixture {
protected:
    std::string passwordFile() { return etc + "/password"; }
};

TEST_F(ConfigPasswordTest, FirstLoadCreatesAHashedPasswordShownOnce) {
    Config& config = loadWith("");
    std::smatch shown;
    // The load output is the only place where the clear password can be read; group 1 catches its
    // eight characters for the checks below.
    ASSERT_TRUE(std::regex_search(loadOutput, shown, std::regex("is ([0-z]{8}) "))) << loadOutput;
    std::string password = shown[1];

    std::string stored = readFile(passwordFile());
    // rfind from position 0 can match only at the very start; "$6$" is the crypt prefix of SHA-512
    // hashes.
    EXPECT_EQ(stored.rfind("$6$", 0), 0u) << stored;
    EXPECT_EQ(stored.find(password), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(passwordFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_TRUE(config.checkPassword(password.c_str()));
    EXPECT_FALSE(config.checkPassword((password + "x").c_str()));
    EXPECT_FALSE(config.checkPassword(""));
    EXPECT_FALSE(config.checkPassword(Config::defaultPassword));

    // A later start keeps it.
    loadWith("");
    EXPECT_EQ(readFile(passwordFile()), stored);
    EXPECT_EQ(loadOutput.find("password"), std::string::npos);
}

TEST_F(ConfigPasswordTest, PlainPasswordOfAnOlderInstallationIsReplacedByItsHash) {
    writeFile(passwordFile(), "old-secret\n");
    Config& config = loadWith("");
    // Loading alone leaves the clear text as it was; only setPassword replaces it.
    EXPECT_EQ(readFile(passwordFile()), "old-secret\n");
    EXPECT_TRUE(config.checkPassword("old-secret"));
    EXPECT_FALSE(config.checkPassword("old-secreT"));
    EXPECT_FALSE(config.checkPassword("old-secret-and-more"));

    // The line end is not part of the password: "new one" is accepted below.
    config.setPassword("new one\n");
    std::string stored = readFile(passwordFile());
    EXPECT_EQ(stored.rfind("$6$", 0), 0u);
    EXPECT_FALSE(config.checkPassword("old-secret"));
    EXPECT_TRUE(config.checkPassword("new one"));

    // Every hash has its own salt.
    config.setPassword("new one");
    EXPECT_NE(readFile(passwordFile()), stored);
    EXPECT_TRUE(config.checkPassword("new one"));
}

TEST_F(ConfigPasswordTest, NoOrEmptyPasswordFileLetsNobodyIn) {
    Config& config = loadWith("");
    unlink(passwordFile().c_str());
    EXPECT_STREQ(config.getPassword().cStr(), Config::defaultPassword);
    EXPECT_FALSE(config.checkPassword(Config::defaultPassword));
    writeFile(passwordFile(), "\n");
    EXPECT_FALSE(config.checkPassword(""));
}

TEST_F(ConfigPasswordTest, AnUnwritablePasswordFileThrows) {
    Config& config = loadWith("");
    std::string dir = root + "/nowhere";
    // A missing directory makes the write fail for root too, which permission bits would not.
    config.configDir.assign(dir.c_str());
    EXPECT_EQ(thrownText([&] { config.setPassword("x"); }),
              "Cannot write password to " + dir + "/password");
}

}  // namespace
