// The argument list of one mkisofs run, built from plain inputs so that every rule can be tested
// without a connection: the extra arguments of the configuration, boot options (a client's boot
// image or an isolinux tree found in the session), the file system extensions, the input
// charset, the image file, the volume ID, the preparer and publisher texts, the multi-session
// pair and the directories of the image.
// Untrusted input: the client's texts (volume ID, keys, user name, boot image path), each added
// verbatim as one argument, and the session's files, which the isolinux detection examines and
// (for isolinux.bin) rewrites. Nothing is followed out of the image root: a boot directory that is
// a symbolic link is ignored. Failures while preparing isolinux.bin are not reported; the boot
// options are then left out.
#pragma once

#include <ctime>
#include <string>
#include <vector>

struct MkisofsInputs {
    std::string imageRoot;        // the session's data directory (trailing "/" removed)
    std::string mkisofsArgs;      // setting mkisofsArgs: extra words
    std::string defaultFilesDir;  // setting defaultFilesDir ("" none)
    std::string organization;     // setting organization
    // Where the image goes: the writer's image file ("-o") unless it is streamed.
    bool imageOnTheFly = true;
    bool toStandardOutput = false;  // createImage: always on standard output, errors separate
    std::string device;             // the writer's "dev=" device (argument of "-M")
    std::string imageFile;          // the writer's image file
    // Medium of the writer (hasMedium false: no writer, a fresh image).
    bool hasMedium = false;
    std::string mediumType{"CD-R"};
    int lastSessionStart = -1;
    int nextWritableAddress = -1;
    // Connection options.
    std::string bootImage;
    std::string volumeID;  // "" none set: the current time is used
    bool hfs = false;
    bool joliet = false;
    bool rockRidge = false;
    bool hideContents = false;
    bool blankTOC = false;
    std::string preparer;  // already decorated with the owner key
    std::string userName;  // userId of the connection
    time_t jobStartTime = 0;
    time_t now = 0;
    // Where a missing isolinux.bin is copied from, the first existing one wins.
    std::vector<std::string> isolinuxSources{"/usr/lib/syslinux/isolinux.bin",
                                             "/usr/lib/ISOLINUX/isolinux.bin"};
};

struct MkisofsCommand {
    std::vector<std::string> args;      // after the program path
    std::string workingDir;             // the image root
    bool separateErrors = false;        // image on standard output, progress on standard error
    std::string volumeID;               // the volume ID used (kept by the connection when new)
    std::vector<std::string> logLines;  // level-5 notes of the boot detection
};

// Builds the command. The extra words of prefixArgs (such as "-print-size") come first.
MkisofsCommand buildMkisofsCommand(const MkisofsInputs& in,
                                   const std::vector<std::string>& prefixArgs = {});

// The boot options for a client's boot image: "-eltorito-boot", the path, "-eltorito-catalog",
// its directory + "/boot.cat", and the emulation by the file's size.
void addBootImageArgs(const MkisofsInputs& in, std::vector<std::string>& args);
// The isolinux options when the session holds isolinux/isolinux.cfg or boot/isolinux/isolinux.cfg;
// recreates a missing or linked isolinux.bin as a writable regular file first.
void addIsolinuxArgs(const MkisofsInputs& in, std::vector<std::string>& args,
                     std::vector<std::string>& logLines);

// "YYYY-MM-DD hh:mm" in local time.
std::string defaultVolumeID(time_t when);
// "YYYYMMDD hh:mm:ss, User: <user>, Org: <organization>", at most 128 characters.
std::string publisherText(time_t jobStart, const std::string& user,
                          const std::string& organization);
