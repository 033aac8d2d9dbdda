// What the audio tests share, unit and end to end: running the encoders that make their input
// files, the little-endian fields of a WAV header, and the check of a CD-audio track.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "spool/AudioHeaders.h"

namespace riz_test {

// Runs a program found on PATH, without a shell and with its output thrown away; true when it
// exits with 0.
inline bool runQuietly(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// True when the program is on PATH.
inline bool haveProgram(const std::string& name) {
    return runQuietly({"sh", "-c", "command -v " + name});
}

// The lowest bytes of value, least significant first: a field of a WAV header.
inline std::string littleEndian(unsigned long long value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; i++) out += static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
}

// The file at path is a CD-audio WAV whose header sizes match its length, with whole stereo
// samples and between minData and maxData bytes of them.
inline void expectCDAudioWav(const std::string& path, long long minData, long long maxData) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string track = bytes.str();
    ASSERT_GE(track.size(), 44u) << path;
    WavHeader header = readWavHeader(path.c_str());
    EXPECT_TRUE(header.isCDAudio()) << path;
    EXPECT_EQ(header.dataSize, static_cast<long long>(track.size()) - 44) << path;
    EXPECT_EQ(track.substr(4, 4), littleEndian(track.size() - 8, 4)) << path;
    EXPECT_GE(header.dataSize, minData) << path;
    EXPECT_LE(header.dataSize, maxData) << path;
    EXPECT_EQ(header.dataSize % 4, 0) << path << ": whole stereo samples";
}

}  // namespace riz_test
