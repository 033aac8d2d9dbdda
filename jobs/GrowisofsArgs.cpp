// The growisofs argument builders. Untrusted input: none interpreted (paths are joined into
// single arguments). Never fails; a missing session directory simply has no DVD-Video tree.
#include "jobs/GrowisofsArgs.h"

#include <sys/stat.h>

namespace {

// Either source alone switches the laser off: with laserOff false and laserSetting false the
// result is true, and the write becomes a "-dry-run".
bool laserIsOff(bool laserOff, bool laserSetting) {
    return laserOff || !laserSetting;
}

bool isDirectory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::vector<std::string> buildGrowisofsArgs(const GrowisofsInputs& in) {
    std::vector<std::string> args;
    args.reserve(8);
    // A session is added only to a directory write on a disc that is known to hold one.
    bool append = in.sourceKind == 1 && !in.blankTOC && !in.format && in.blankState != 1;
    args.push_back(append ? "-M" : "-Z");
    if (in.sourceKind == 2) {
        // Writer and source form one argument, such as device=path, so a blank in the path cannot
        // split it.
        args.push_back(in.rawDevice + "=" + in.sessionPath);
    } else if (in.sourceKind == 0) {
        args.push_back(in.rawDevice + "=" + in.sourceRawDevice);
    } else {
        // A directory write names only the device here; mkisofs' own arguments are appended after
        // this list by the caller.
        args.push_back(in.rawDevice);
    }
    // All suboptions share one comma-joined argument: blankTOC on a "DVD+R_DL" gives
    // "-use-the-force-luke=notray,tty,4gms".
    std::string force = "-use-the-force-luke=notray";
    if (in.blankTOC || in.format) force += ",tty";
    if (in.mediumType == "DVD+R_DL") force += ",4gms";
    args.push_back(force);
    if (laserIsOff(in.laserOff, in.laserSetting)) args.push_back("-dry-run");
    if (in.overburnSupport) args.push_back("-overburn");
    if (in.speed > 0) args.push_back("-speed=" + std::to_string(in.speed));
    // The option alone is not enough: without a video tree in the directory the flag is left out.
    if (in.dvdVideo && in.videoTsPresent) args.push_back("-dvd-video");
    return args;
}

bool hasVideoTsDirectory(const std::string& directory) {
    // Only these two spellings are tested, so on a case-sensitive file system "Video_TS" does not
    // count.
    return isDirectory(directory + "/VIDEO_TS") || isDirectory(directory + "/video_ts");
}

std::vector<std::string> buildGrowisofsBlankArgs(const std::string& mode,
                                                 const std::string& rawDevice,
                                                 const std::string& emptyDirectory, bool laserOff,
                                                 bool laserSetting, int speed) {
    std::vector<std::string> args;
    args.push_back("-Z");
    if (mode == "all") {
        args.push_back(rawDevice + "=/dev/zero");
    } else {
        // Trailing slashes go one by one: "/tmp/empty//" becomes "/tmp/empty", while "/" stays
        // because of the size test.
        std::string directory = emptyDirectory;
        while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
        args.push_back(rawDevice);
        args.push_back(directory);
    }
    args.push_back("-use-the-force-luke");
    if (laserIsOff(laserOff, laserSetting)) args.push_back("-dry-run");
    if (speed > 0) args.push_back("-speed=" + std::to_string(speed));
    return args;
}
