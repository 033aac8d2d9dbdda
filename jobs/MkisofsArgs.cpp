// The mkisofs argument builder. Untrusted input: the client's option texts (each one argument,
// never split or interpreted) and the files of the session that the boot detection examines.
// isolinux.bin is only rewritten inside a real (not linked) boot directory of the image root,
// opened without following links, so a client's link cannot make the server write elsewhere.
// Failures: none are thrown; boot preparation problems just leave the boot options out.
#include "jobs/MkisofsArgs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "foundation/Words.h"

namespace {

// Floppy sizes that mkisofs emulates by itself: 1.2 MB, 1.44 MB and 2.88 MB.
constexpr long long floppySizes[] = {1228800, 1474560, 2949120};
constexpr long long hardDiskBootSize = 10485760;
// A boot loader is a few kilobytes; anything far larger is not one.
constexpr long long maxBootLoaderBytes = 16 * 1024 * 1024;
constexpr size_t maxVolumeIDLength = 32;
constexpr size_t maxLabelLength = 128;

bool isRealDirectory(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

std::string localTime(time_t when, const char* format) {
    struct tm parts;
    localtime_r(&when, &parts);
    char text[64];
    std::strftime(text, sizeof text, format, &parts);
    return text;
}

// The whole content of a regular file of sensible size; false when it cannot be read.
bool readWhole(const std::string& path, std::string& content) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size > maxBootLoaderBytes) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Recreates a missing or linked isolinux.bin as a regular file with the boot loader's bytes.
void recreateBootLoader(const MkisofsInputs& in, const std::string& path,
                        std::vector<std::string>& logLines) {
    struct stat info;
    bool present = lstat(path.c_str(), &info) == 0;
    bool isLink = present && S_ISLNK(info.st_mode);
    if (present && !isLink) return;
    std::string content;
    bool haveContent = false;
    if (isLink) {
        haveContent = readWhole(path, content);
        unlink(path.c_str());
    } else {
        for (const std::string& source : in.isolinuxSources) {
            if (!exists(source)) continue;
            haveContent = readWhole(source, content);
            break;
        }
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t written = 0;
    if (haveContent && !content.empty()) {
        written = ::write(fd, content.data(), content.size());
        if (written < 0) written = 0;
    }
    ::close(fd);
    logLines.push_back("boot: " + path + " " + std::to_string(written) + " of " +
                       std::to_string(content.size()) + " bytes");
}

}  // namespace

std::string defaultVolumeID(time_t when) {
    return localTime(when, "%Y-%m-%d %H:%M");
}

std::string publisherText(time_t jobStart, const std::string& user,
                          const std::string& organization) {
    std::string text = localTime(jobStart, "%Y%m%d %H:%M:%S");
    text += ", User: " + user + ", Org: " + organization;
    if (text.size() > maxLabelLength) text.resize(maxLabelLength);
    return text;
}

void addBootImageArgs(const MkisofsInputs& in, std::vector<std::string>& args) {
    const std::string& boot = in.bootImage;
    args.push_back("-eltorito-boot");
    args.push_back(boot);
    // The catalogue goes beside the boot image; at the top of the image it is "boot.cat" (a
    // path of "//boot.cat" is refused by mkisofs).
    size_t slash = boot.rfind('/');
    args.push_back("-eltorito-catalog");
    args.push_back(slash == std::string::npos ? "boot.cat" : boot.substr(0, slash) + "/boot.cat");
    struct stat info;
    if (stat((in.imageRoot + "/" + boot).c_str(), &info) != 0) {
        args.push_back("-no-emul-boot");
        return;
    }
    long long size = info.st_size;
    for (long long floppy : floppySizes) {
        if (size == floppy) return;
    }
    args.push_back(size >= hardDiskBootSize ? "-hard-disk-boot" : "-no-emul-boot");
}

void addIsolinuxArgs(const MkisofsInputs& in, std::vector<std::string>& args,
                     std::vector<std::string>& logLines) {
    std::string bootDir = in.imageRoot + "/isolinux";
    std::string prefix;
    if (!isRealDirectory(bootDir)) {
        // Both levels must be real directories of the session.
        if (!isRealDirectory(in.imageRoot + "/boot")) return;
        bootDir = in.imageRoot + "/boot/isolinux";
        prefix = "boot/";
        if (!isRealDirectory(bootDir)) return;
    }
    std::string config = bootDir + "/isolinux.cfg";
    if (!exists(config)) return;
    logLines.push_back("boot: " + config + " found");
    std::string loader = bootDir + "/isolinux.bin";
    recreateBootLoader(in, loader, logLines);
    struct stat info;
    if (lstat(loader.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    chmod(loader.c_str(), 0644);
    // mkisofs writes the boot information table into the file.
    if (access(loader.c_str(), W_OK) != 0) return;
    logLines.push_back("boot: " + loader + " OK");
    args.insert(args.end(),
                {"-b", prefix + "isolinux/isolinux.bin", "-c", prefix + "isolinux/boot.cat",
                 "-no-emul-boot", "-boot-load-size", "4", "-boot-info-table"});
}

MkisofsCommand buildMkisofsCommand(const MkisofsInputs& in,
                                   const std::vector<std::string>& prefixArgs) {
    MkisofsCommand out;
    std::vector<std::string>& args = out.args;
    args = prefixArgs;
    for (std::string& word : splitWords(in.mkisofsArgs)) args.push_back(std::move(word));
    std::string root = in.imageRoot;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    MkisofsInputs rooted = in;
    rooted.imageRoot = root;

    if (!in.bootImage.empty()) {
        addBootImageArgs(rooted, args);
    } else {
        addIsolinuxArgs(rooted, args, out.logLines);
    }
    if (in.hfs) args.push_back("-hfs");
    if (in.joliet) args.push_back("-joliet");
    args.push_back("-follow-links");
    args.push_back("-full-iso9660-filenames");
    if (in.rockRidge) args.push_back("-rational-rock");
    if (in.mkisofsArgs.find("-input-charset") == std::string::npos) {
        args.push_back("-input-charset");
        args.push_back("iso8859-1");
    }
    args.push_back("-verbose");
    args.push_back("-gui");

    bool cdMedium = in.mediumType.compare(0, 4, "CD-R") == 0;
    if (!in.toStandardOutput && !in.imageOnTheFly && cdMedium) {
        args.push_back("-o");
        args.push_back(in.imageFile);
    }

    out.volumeID = in.volumeID.empty() ? defaultVolumeID(in.now) : in.volumeID;
    std::string volume = out.volumeID;
    if (in.hfs) {
        for (char& c : volume) {
            if (c == ':') c = '_';
        }
    }
    if (volume.size() > maxVolumeIDLength) volume.resize(maxVolumeIDLength);
    args.push_back("-volid");
    args.push_back(volume);

    std::string preparer = in.preparer;
    if (preparer.size() > maxLabelLength) preparer.resize(maxLabelLength);
    args.push_back("-preparer");
    args.push_back(preparer);
    args.push_back("-publisher");
    args.push_back(publisherText(in.jobStartTime, in.userName, in.organization));

    if (in.hasMedium && in.nextWritableAddress >= 1 && cdMedium) {
        args.push_back("-C");
        args.push_back(std::to_string(in.lastSessionStart) + "," +
                       std::to_string(in.nextWritableAddress));
        if (!in.blankTOC && !in.hideContents) {
            args.push_back("-M");
            args.push_back(in.device);
        }
    }

    std::string defaults = in.defaultFilesDir;
    while (defaults.size() > 1 && defaults.back() == '/') defaults.pop_back();
    if (!defaults.empty() && exists(defaults)) args.push_back(defaults);
    args.push_back(".");

    out.workingDir = root;
    out.separateErrors = in.toStandardOutput || (in.imageOnTheFly && cdMedium);
    return out;
}
