// The cdrecord argument builder and the event loop's computations. No untrusted input is
// interpreted: names are passed on as single arguments. Nothing here fails.
#include "jobs/CdrecordArgs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "foundation/Words.h"

namespace {

// Appends the words that name what is written. buildCdrecordCommand calls it last, because
// cdrecord applies -pad, -data and padsize to the tracks named after them.
void addSource(const CdrecordInputs& in, std::vector<std::string>& args) {
    switch (in.source) {
        case CdrecordInputs::audio:
            args.push_back("-pad");
            if (in.dao) args.push_back("-dao");
            if (in.cdText) {
                args.push_back("-text");
                args.push_back("-useinfo");
            }
            args.insert(args.end(), in.tracks.begin(), in.tracks.end());
            break;
        case CdrecordInputs::image:
            args.insert(args.end(), {"-data", "padsize=64s", in.imagePath});
            break;
        case CdrecordInputs::dataOnTheFly: {
            args.push_back("tsize=" + std::to_string(in.imageSize) + "s");
            args.push_back("-waiti");
            // An image of 300 sectors gets padsize=212s to reach 512; at 512 or more, pad is zero
            // or negative and no option is added.
            int pad = minimumOnTheFlySectors - in.imageSize;
            if (pad > 0) args.push_back("padsize=" + std::to_string(pad) + "s");
            args.push_back("-data");
            args.push_back("-");
            break;
        }
        case CdrecordInputs::dataImageFile:
            args.push_back("-data");
            args.push_back(in.imagePath);
            break;
    }
}

}  // namespace

CdrecordCommand buildCdrecordCommand(const CdrecordInputs& in) {
    CdrecordCommand out;
    std::vector<std::string>& args = out.args;
    for (std::string& word : splitWords(in.cdrecordArgs)) args.push_back(std::move(word));
    // Overburn wins over the TAO setting: with it, "-tao" is left out even if wantsTAO is set.
    if (in.overburn) {
        for (std::string& word : splitWords(in.overburnSupportArgs))
            args.push_back(std::move(word));
        out.overburnAllowed = true;
    } else if (!in.dao && in.wantsTAO) {
        args.push_back("-tao");
    }
    if (in.useBurnFree && in.writerBurnFree) args.push_back("driveropts=burnfree");
    // Either switch alone makes this a simulated write, so an unset laserOff option cannot
    // override a laser setting that is off.
    if (in.laserOffOption || !in.laserSetting) args.push_back("-dummy");
    if (in.gracetimeChanged) args.push_back("gracetime=" + std::to_string(in.gracetime));
    if (!in.closeCD) args.push_back("-multi");
    args.push_back("speed=" + std::to_string(in.speed));
    args.push_back("-v");
    addSource(in, args);
    return out;
}

CapacityKB capacityKB(int totalBlocks, int freeBlocks, int remainingBlocks, bool blank,
                      int sectorSize) {
    // Whole 512-byte units per sector, so 2048 gives 4. On a blank medium with 359844 blocks
    // total, free and remaining, the result is 719688, 719688 and 697188 KB.
    long long factor = sectorSize / 512;
    long long usable = remainingBlocks - (blank ? 11250 : 6750);
    if (usable < 0) usable = 0;
    return {totalBlocks * factor / 2, freeBlocks * factor / 2, usable * factor / 2};
}

int fixationPercent(int ticks, int estimatedSeconds) {
    int estimate = estimatedSeconds < 1 ? 240 : estimatedSeconds;
    // Multiplied in 64 bits before dividing, to keep the fraction: 7 ticks of an estimated 21 give
    // 33.
    long long percent = static_cast<long long>(ticks) * 100 / estimate;
    return percent > 100 ? 100 : static_cast<int>(percent);
}

std::string readcdTestFile(const std::string& spoolDir, int writerIndex) {
    std::string dir = spoolDir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    dir += "/.readcd";
    // The result is ignored because the directory may exist from an earlier call; the check below
    // decides in either case.
    mkdir(dir.c_str(), 0700);
    struct stat info;
    // lstat looks at the name itself, so a symbolic link fails the directory test instead of being
    // followed.
    if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
        return "";
    }
    if ((info.st_mode & 0077) != 0) chmod(dir.c_str(), 0700);
    return dir + "/CD-" + std::to_string(writerIndex) + "-S0";
}
