// Replays every file of the given corpus directories (or single files) through a fuzz target's
// entry point. Lets the fuzz seeds run as ordinary regression tests where libFuzzer is unavailable.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static int runFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return 0;
}

static int runPath(const std::string& path, int& count) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 1;
    if (!S_ISDIR(st.st_mode)) {
        ++count;
        return runFile(path);
    }
    DIR* dir = opendir(path.c_str());
    if (!dir) return 1;
    int failures = 0;
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        failures += runPath(path + "/" + name, count);
    }
    closedir(dir);
    return failures;
}

int main(int argc, char** argv) {
    int failures = 0, count = 0;
    for (int i = 1; i < argc; i++) failures += runPath(argv[i], count);
    std::printf("replayed %d inputs\n", count);
    return failures == 0 ? 0 : 1;
}
