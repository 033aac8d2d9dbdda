// Fixture of the end-to-end journeys: a drive-less installation started exactly as scripts/demo
// starts it (scripts/demo-server with a private directory and a free port: the same
// configuration, the same stand-ins, simulation off), driven with the real client binary (tukp)
// and the simulated drives' control command. Writing is unthrottled and fixed waits take no time
// (SIMDRIVE_RATE=0, SIMDRIVE_TICK=0); everything else is the demo's.
//
// With RIZ_JOURNEY_USER=NAME in the environment of a test run as root, the installation, the
// control command and the client run as that ordinary user (setpriv), so the journeys show that
// the demo works without root too.
//
// Reads only what the test set up itself; a set-up step that fails is a fatal test failure.
#ifndef RIZ_TESTS_INTEGRATION_DEMOINSTALLATION_H
#define RIZ_TESTS_INTEGRATION_DEMOINSTALLATION_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/integration/Harness.h"

namespace riz_test {

class DemoInstallation : public ::testing::Test {
protected:
    void SetUp() override;
    // Stops the daemon with SIGTERM; it must end with status 0.
    void TearDown() override;

    // Runs build/bin/tukp with "-p PORT" and the arguments; stdout and stderr together in out.
    ProgramResult tukp(const std::vector<std::string>& arguments, int timeoutMs = 180000);
    // The same in the background, its output going to the file returned through outPath.
    pid_t startTukp(const std::vector<std::string>& arguments, std::string* outPath);
    // Waits for a background tukp; its exit status (-1 when it had to be killed).
    int waitTukp(pid_t pid, int timeoutMs = 180000);
    // Waits until the file holds text; false after timeoutMs.
    bool waitForText(const std::string& path, const std::string& text, int timeoutMs = 60000);

    // Runs a program as the journey user with the installation's environment (CONFIGDIR and
    // the other directories of the demo, as scripts/demo-server exports them).
    ProgramResult runInDemo(const std::string& program, const std::vector<std::string>& arguments,
                            const std::string& input = "");
    int ctl(const std::vector<std::string>& arguments);
    std::string ctlOut(const std::vector<std::string>& arguments);
    // A value of "simdrive-ctl show DRIVE" (the text after "key ").
    std::string show(const std::string& drive, const std::string& key);
    std::string disc(const std::string& drive);

    // An independent ISO 9660 reader on a disc or image file: a file's bytes (isoinfo -x), and
    // the file list of xorriso. sessionStart reads the session starting at that block.
    std::string isoFile(const std::string& image, const std::string& path, long sessionStart = 0);
    std::string isoListing(const std::string& image);

    // A directory below the test tree with the files (name -> contents; names may hold "/").
    std::string makeTree(const std::string& name,
                         const std::vector<std::pair<std::string, std::string>>& files);

    Harness harness;   // the private tree, a free port and runProgram
    std::string demo;  // the installation's directory (scripts/demo uses build/demo)
    std::string bin;

private:
    // The command line that runs program as the journey user (itself when none is set).
    std::vector<std::string> asUser(const std::string& program,
                                    const std::vector<std::string>& arguments) const;
    std::vector<std::string> environment() const;
    pid_t spawn(const std::vector<std::string>& command, const std::string& outPath);

    std::string user;  // RIZ_JOURNEY_USER, when the test runs as root
    pid_t daemon = -1;
};

}  // namespace riz_test

#endif
