// Base fixture for the end-to-end tests on simulated drives. It links the cdrecord and cdrdao
// stand-ins into the daemon's tool directory and names the DVD tool stand-ins, turns
// simulation off and DVD support on, resets the simulated drives (no operator at either drive),
// writes an account "anna" (password "secret") and a master ISO image (iso) built from a file of
// 300000 bytes (image). Each test then starts the daemon with startDaemon(), which names every
// drive's disc file as its raw device. Reads only files the test itself wrote; a step that
// fails ends SetUp with a fatal test failure.
#ifndef RIZ_TESTS_INTEGRATION_SIMULATEDDRIVES_H
#define RIZ_TESTS_INTEGRATION_SIMULATEDDRIVES_H

#include <memory>
#include <string>
#include <vector>

#include "tests/integration/Harness.h"

namespace riz_test {

// "setWriter" with the label "listWriters" shows for writer number.
std::string writerCommand(Client& client, int number);

class SimulatedDrives : public DaemonTest {
protected:
    // drives: how many simulated drives the daemon is told about (the first ones of
    // simdrive-ctl); settings: further configuration lines of the test.
    explicit SimulatedDrives(int drives = 2, std::vector<std::string> settings = {});

    void SetUp() override;

    // The verify program is the real one unless a stand-in is given.
    bool startDaemon(const std::string& verifier = "");
    // A connection logged in as anna with the open session name, holding "data.bin" of bytes
    // bytes and naming writer (its number) for the job; null when any step is refused.
    std::unique_ptr<Client> sessionOn(int writer, const std::string& name, size_t bytes = 300000);
    int ctl(const std::vector<std::string>& arguments);
    std::string ctlOut(const std::vector<std::string>& arguments);
    // The disc file of the drive (its index).
    std::string disc(const std::string& drive);
    // True when the drive reports a blank disc and its disc file holds no byte but zeros.
    bool reallyBlank(const std::string& drive);
    std::string isoinfo(const std::string& drive);
    // The drive's runs that contain word, each ended by "\n".
    std::string runsOf(const std::string& drive, const std::string& word);

    std::string bin, image, iso;

private:
    int drives;
    std::vector<std::string> settings;
};

}  // namespace riz_test

#endif
