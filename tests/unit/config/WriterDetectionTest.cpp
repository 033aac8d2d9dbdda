// Writer detection against the simulated drives (tools/simdrive, run as real programs through
// the configured cdrecord): names, numbers, speeds, media lists, sorting, the rule that a
// configured value stays, mounted drives, the `devices` list, and the errors when no writer is
// found. Also the line rules of the cdrecord output and the writer capability test.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/Integer.h"
#include "config/WriterDetection.h"
#include "tests/support/ConfigTestFixture.h"
#include "tests/support/ScopedSettings.h"

namespace {

// ---- line rules -----------------------------------------------------------------------------

TEST(WriterDetectionRules, ScanbusAddress) {
    struct Case {
        const char* line;
        const char* address;  // null: no valid address
    };
    // The address is the first word after the leading blanks and tabs and must contain exactly two
    // commas. Its numbers may have more than one digit, as in "1,12,0".
    const Case cases[] = {
        {"\t0,0,0\t  0) 'SIMDRIVE' 'CD-RW SC-5224   ' '1.00' Removable CD-ROM", "0,0,0"},
        {"\t1,12,0\t112) 'HL-DT-ST' 'DVDRAM GH24NSD1 ' 'LG00' Removable CD-ROM", "1,12,0"},
        {"  \t 10,3,7 1003) 'X' 'Y' 'Z' Removable WORM", "10,3,7"},
        // The first character is taken whatever it is; the rest must be digits and commas.
        {"\tx1,2,3 'A' 'B' 'C' Removable CD-ROM", "x1,2,3"},
        {"\t0,0 'A' Removable CD-ROM", nullptr},      // one comma
        {"\t0,0,0,0 'A' Removable CD-ROM", nullptr},  // three commas
        {"\tscsibus0 Removable CD-ROM", nullptr},     // no commas at all
        {" \t\r", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        String address;
        bool valid = scanbusAddress(c.line, address);
        EXPECT_EQ(valid, c.address != nullptr) << c.line;
        // Testing c.address as well keeps a null pointer out of the string comparison when the
        // expectation above has already failed.
        if (valid && c.address) {
            EXPECT_STREQ(address.cStr(), c.address) << c.line;
        }
    }
}

TEST(WriterDetectionRules, InquiryLines) {
    struct Case {
        const char* line;
        const char* value;  // null: not an inquiry line
    };
    // Blanks at the end of the quoted text are dropped and those inside stay, so "DRW-24B1ST   j
    // " keeps the three before the j. A value of blanks alone is found but empty, which is not the
    // same as a line that is no inquiry line.
    const Case cases[] = {
        {"Vendor_info    : 'HL-DT-ST'", "HL-DT-ST"},
        {"Identification : 'DRW-24B1ST   j  '", "DRW-24B1ST   j"},  // wodim's spelling
        {"Identifikation : 'iHAS124   E     '", "iHAS124   E"},     // cdrtools' spelling
        {"Revision       : '1.00'", "1.00"},
        {"Revision       : '    '", ""},
        {"Device type    : Removable CD-ROM", nullptr},
        {"  Vendor_info  : 'indented'", nullptr},  // must begin the line
        {"Vendor_info    : 'unclosed", nullptr},
    };
    for (const Case& c : cases) {
        String value;
        bool found = inquiryValue(c.line, value);
        EXPECT_EQ(found, c.value != nullptr) << c.line;
        if (found && c.value) {
            EXPECT_STREQ(value.cStr(), c.value) << c.line;
        }
    }
}

TEST(WriterDetectionRules, ModelText) {
    struct Case {
        const char* inquiry;
        const char* model;
    };
    // The text from the last blank on is cut off as the revision, then the remaining blanks are
    // taken out: "SIMDRIVE CD-RW SC-5224 1.00" loses " 1.00" and closes up to
    // "SIMDRIVECD-RWSC-5224". A text without a blank is kept whole.
    const Case cases[] = {
        {"SIMDRIVE CD-RW SC-5224 1.00", "SIMDRIVECD-RWSC-5224"},
        {"SIMDRIVE DVD+-RW SD-1620 2.10", "SIMDRIVEDVD+-RWSD-1620"},
        {"A=B C\tD 1", "ABCD"},  // "=" and control characters cannot stand in a key
        {"NOBLANK", "NOBLANK"},
        {" LEADING", "LEADING"},  // a blank at index 0 is no model separator
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(writerModelText(c.inquiry).cStr(), c.model) << c.inquiry;
}

// ---- detection with the simulated drives ----------------------------------------------------

class WriterDetection : public ConfigFixture {
protected:
    void SetUp() override {
        ConfigFixture::SetUp();
        // The environment belongs to the whole test process. Values that were set before are kept
        // for TearDown; a name missing from savedEnv was not set and is simply removed again.
        for (const char* name : {"SIMDRIVE_STATE", "SIMDRIVE_TICK", "RIZEDEZUV_PROC_DIR"}) {
            const char* value = getenv(name);
            if (value) savedEnv[name] = value;
        }
        // Detection reads its mounts, kernel version and IDE drives from this directory instead of
        // the real /proc. The mounts file names no /dev/sr device, so at first no simulated drive
        // counts as mounted.
        proc = root + "/proc";
        mkdir(proc.c_str(), 0755);
        writeFile(proc + "/mounts", "proc /proc proc rw 0 0\n/dev/sda1 / ext4 rw 0 0\n");
        writeFile(proc + "/version", "Linux version 6.1.0-test (gcc) #1 SMP\n");
        // The variables must be set before the first ctl call. Programs started later inherit
        // them, so the control command and the simulated cdrecord work on the same drives.
        setenv("SIMDRIVE_STATE", (root + "/sim").c_str(), 1);
        setenv("SIMDRIVE_TICK", "0", 1);
        setenv("RIZEDEZUV_PROC_DIR", proc.c_str(), 1);
        // A fatal failure in SetUp keeps the test body from running, so no test works on drives
        // that were not set up.
        ASSERT_EQ(ctl({"init"}), 0);
    }

    void TearDown() override {
        for (const char* name : {"SIMDRIVE_STATE", "SIMDRIVE_TICK", "RIZEDEZUV_PROC_DIR"}) {
            unsetenv(name);
            auto it = savedEnv.find(name);
            if (it != savedEnv.end()) setenv(name, it->second.c_str(), 1);
        }
        ConfigFixture::TearDown();
    }

    // Runs the simulation's control command; returns its exit status.
    int ctl(const std::vector<std::string>& args) {
        std::string path = std::string(RIZ_BIN_DIR) + "/simdrive-ctl";
        pid_t pid = fork();
        // The child sends its output and errors to /dev/null so that they do not mix with the test
        // report.
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            // execv wants pointers to non-const char and a null at the end, hence the casts. The
            // strings in args outlive the call, so their pointers stay valid.
            std::vector<char*> argv{const_cast<char*>("simdrive-ctl")};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            // Reached only if execv fails. _exit leaves the child without running the exit
            // handlers or flushing the buffers it copied from the test process; the caller then
            // sees 127.
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A command ended by a signal has no exit status and gives -1, which no test takes for
        // success.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    Config& loadSimulation(const std::string& extraLines = "") {
        return loadWith("simulation on\ncdrecordSimulationPath " + std::string(RIZ_BIN_DIR) +
                        "/cdrecord-dummy\n" + extraLines);
    }

    // The message of detectWriters' exception ("" when it succeeds); its help in lastHelp.
    std::string detect() {
        // A test may call detect more than once, and the help of an earlier failure must not be
        // taken for that of a later success.
        lastHelp.clear();
        try {
            detectWriters(configuration());
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            lastHelp = e->getHelp();
            return e->getMessage();
        }
        return "";
    }

    // Everything a writer record holds, on one line.
    static std::string describe(const WriterRecord& w) {
        std::string text = std::string(w.name.cStr()) + " no=" + std::to_string(w.no) +
                           " dev=" + w.device.cStr() + " raw=" + w.rawDevice.cStr() + " [" +
                           w.inquiry.cStr() + "] media=" + w.media.cStr() + " speeds=";
        // This order is the key to the number lists in the expected texts: CD, CD-R, CD-RW, DVD,
        // DVD-R, DVD-RW, DVD+R, DVD+RW, DVD-RAM, DVD+R_DL. In "48,8,4,16,2,2,2,2,0,0," the 16 is
        // therefore the DVD speed.
        for (int speed : {w.CD, w.CD_R, w.CD_RW, w.DVD, w.DVD_R, w.DVD_RW, w.DVDplusR, w.DVDplusRW,
                          w.DVD_RAM, w.DVDplusR_DL})
            text += std::to_string(speed) + ",";
        return text;
    }

    std::vector<std::string> writers() {
        std::vector<std::string> list;
        Config& config = configuration();
        for (int i = 0; i < config.writerCount; i++) list.push_back(describe(config.writers[i]));
        return list;
    }

    int defaultOf(const char* key) {
        // A missing item gives -1. The cast is unchecked, so key must name an item whose default
        // is an Integer.
        ConfigItem* item = configuration().findItem(key);
        return item ? static_cast<const Integer*>(item->getDefaultValue())->getValue() : -1;
    }

    std::string proc;
    std::string lastHelp;
    std::map<std::string, std::string> savedEnv;
};

// A key is "device.", the model text without blanks and revision, and a running number that tells
// equal models apart.
const char* const cdWriter = "device.SIMDRIVECD-RWSC-5224-1";
const char* const dvdWriter = "device.SIMDRIVEDVD+-RWSD-1620-1";

TEST_F(WriterDetection, ScanbusFindsTheDefaultDrives) {
    Config& config = loadSimulation();
    ASSERT_EQ(detect(), "");
    std::vector<std::string> expected = {
        std::string(cdWriter) +
            " no=1 dev=0,0,0 raw=/dev/sr0 [SIMDRIVE CD-RW SC-5224 1.00] media=CD-R, CD-RW "
            "speeds=48,8,4,0,0,0,0,0,0,0,",
        std::string(dvdWriter) +
            " no=2 dev=0,1,0 raw=/dev/sr1 [SIMDRIVE DVD+-RW SD-1620 2.10] media=CD-R, CD-RW, "
            "DVD-R, DVD-RW, DVD+R, DVD+RW speeds=48,8,4,16,2,2,2,2,0,0,",
    };
    EXPECT_EQ(writers(), expected);
    // The reading speeds 48 and 16 do not count for maxSpeed; the 8 is the CD-R speed.
    EXPECT_EQ(config.maxSpeed, 8);
    EXPECT_TRUE(config.writerHasCD);
    // The number in the file name is the index in the table, not the writer number, which is 2
    // here.
    EXPECT_STREQ(config.writers[1].imageFile.cStr(), (root + "/spool/cdimage1.iso").c_str());
    // Detected items take their speed as every value; the number is written to the file value.
    EXPECT_EQ(config.getActiveInt((std::string(dvdWriter) + ".DVD").c_str()), 16);
    // The default of the number stays 99 although the writer has received the number 2.
    EXPECT_EQ(defaultOf((std::string(dvdWriter) + ".no").c_str()), 99);
    EXPECT_EQ(config.highestWriterNo, 2);
}

TEST_F(WriterDetection, ConfiguredValuesStay) {
    // Writer number 0 switches a writer off and sorts it last; a CD-R speed of 0 stays 0.
    Config& config = loadSimulation(std::string(cdWriter) + ".no 0\n" + dvdWriter + ".CD-R 0\n" +
                                    dvdWriter + ".DVD+R 8\n");
    ASSERT_EQ(detect(), "");
    ASSERT_EQ(config.writerCount, 2);
    // The configured zero takes CD-R out of the media list, and the configured 8 replaces the
    // detected 2 for DVD+R. The writer gets number 1 although it is the second drive on the bus,
    // since the one switched off uses up no number.
    EXPECT_EQ(describe(config.writers[0]),
              std::string(dvdWriter) +
                  " no=1 dev=0,1,0 raw=/dev/sr1 [SIMDRIVE DVD+-RW SD-1620 2.10] media=CD-RW, "
                  "DVD-R, DVD-RW, DVD+R, DVD+RW speeds=48,0,4,16,2,2,8,2,0,0,");
    // A writer that is switched off stays in the table, but with no media and all speeds 0,
    // although the drive itself can write.
    EXPECT_EQ(describe(config.writers[1]),
              std::string(cdWriter) +
                  " no=0 dev=0,0,0 raw=/dev/sr0 [SIMDRIVE CD-RW SC-5224 1.00] media=- "
                  "speeds=0,0,0,0,0,0,0,0,0,0,");
    // Only the defaults follow the drive.
    EXPECT_EQ(defaultOf((std::string(dvdWriter) + ".CD-R").c_str()), 8);
    EXPECT_EQ(defaultOf((std::string(dvdWriter) + ".DVD+R").c_str()), 2);
    // Image files follow the sorted order.
    EXPECT_STREQ(config.writers[0].imageFile.cStr(), (root + "/spool/cdimage0.iso").c_str());
}

TEST_F(WriterDetection, SameModelGetsTheNextFreeName) {
    // The third drive has the vendor and product of the first, so the model text is equal and only
    // the number at the end of the name can differ.
    ASSERT_EQ(ctl({"add-drive", "0,2,0", "SIMDRIVE", "CD-RW SC-5224", "1.00", "CD-R=48"}), 0);
    Config& config = loadSimulation();
    ASSERT_EQ(detect(), "");
    ASSERT_EQ(config.writerCount, 3);
    EXPECT_STREQ(config.writers[2].name.cStr(), "device.SIMDRIVECD-RWSC-5224-2");
    EXPECT_EQ(config.writers[2].no, 3);
    EXPECT_STREQ(config.writers[2].rawDevice.cStr(), "/dev/sr2");
}

TEST_F(WriterDetection, MountedDriveIsLeftOut) {
    // /dev/sr1 is the raw device of the DVD writer at 0,1,0, so the CD writer alone remains.
    writeFile(proc + "/mounts", "proc /proc proc rw 0 0\n/dev/sr1 /media/cdrom iso9660 ro 0 0\n");
    Config& config = loadSimulation();
    ASSERT_EQ(detect(), "");
    ASSERT_EQ(config.writerCount, 1);
    EXPECT_STREQ(config.writers[0].name.cStr(), cdWriter);
}

TEST_F(WriterDetection, MissingMountsFileIsAnError) {
    unlink((proc + "/mounts").c_str());
    loadSimulation();
    EXPECT_EQ(detect(), "Cannot open " + proc + "/mounts");
}

TEST_F(WriterDetection, WithoutDVDSupportNoDVDSpeedIsDetected) {
    // The drive stays in the table as a CD writer; just its DVD speeds become 0 and the DVD media
    // vanish from the list.
    Config& config = loadSimulation("DVDSupport off\n");
    ASSERT_EQ(detect(), "");
    ASSERT_EQ(config.writerCount, 2);
    EXPECT_EQ(describe(config.writers[1]),
              std::string(dvdWriter) +
                  " no=2 dev=0,1,0 raw=/dev/sr1 [SIMDRIVE DVD+-RW SD-1620 2.10] media=CD-R, CD-RW "
                  "speeds=48,8,4,0,0,0,0,0,0,0,");
}

TEST_F(WriterDetection, DevicesListNamesTheWriters) {
    // The entries are separated by semicolons, each with a cdrecord address and the raw device
    // that belongs to it. The order is the reverse of the bus order on purpose, so that the two
    // can be told apart.
    Config& config = loadSimulation("devices 0,1,0 /dev/sr1; 0,0,0 /dev/sr0\n");
    ASSERT_EQ(detect(), "");
    ASSERT_EQ(config.writerCount, 2);
    // Listed first, the DVD writer gets the first number and leads the table.
    EXPECT_STREQ(config.writers[0].name.cStr(), dvdWriter);
    EXPECT_EQ(config.writers[0].no, 1);
    EXPECT_STREQ(config.writers[1].rawDevice.cStr(), "/dev/sr0");
}

TEST_F(WriterDetection, NewWriterAfterReloadGetsAnUnusedNumber) {
    Config& config = loadSimulation();
    ASSERT_EQ(detect(), "");
    // The drive is added between two detections. The two known writers must keep the numbers 1 and
    // 2, and the new one must get 3 rather than a number already in use.
    ASSERT_EQ(ctl({"add-drive", "0,2,0", "OTHER", "BURNER", "9.99", "CD-R=16"}), 0);
    // A second read of the files starts the highest configured number afresh.
    config.readFiles();
    ASSERT_EQ(detect(), "");
    ASSERT_EQ(config.writerCount, 3);
    EXPECT_EQ(config.writers[0].no, 1);
    EXPECT_EQ(config.writers[1].no, 2);
    EXPECT_STREQ(config.writers[2].name.cStr(), "device.OTHERBURNER-1");
    EXPECT_EQ(config.writers[2].no, 3);
}

TEST_F(WriterDetection, NoWriterErrorsAndHelps) {
    const std::string simulationHelp =
        "Install a CD- or DVD-writer or try the <a href=\"/config/general.html\">simulation "
        "mode</h3></a>!";
    // cdrecord -scanbus fails when it finds no bus at all.
    ASSERT_EQ(ctl({"clear"}), 0);
    loadSimulation();
    EXPECT_EQ(detect(), "Error running \"cdrecord -scanbus\"");
    EXPECT_EQ(lastHelp, simulationHelp);

    // An empty list finds nothing; IDE CD drives on a 2.4 kernel suggest ide-scsi.
    mkdir((proc + "/ide").c_str(), 0755);
    for (const char* drive : {"hdc", "hdd", "hda"}) mkdir((proc + "/ide/" + drive).c_str(), 0755);
    // hdc and hdd are CD drives and hda is a disk, so the expected boot parameters must name the
    // first two and leave hda out.
    writeFile(proc + "/ide/hdc/media", "cdrom\n");
    writeFile(proc + "/ide/hdc/driver", "ide-cdrom version 4.59\n");
    writeFile(proc + "/ide/hdd/media", "cdrom\n");
    writeFile(proc + "/ide/hdd/driver", "ide-cdrom version 4.59\n");
    writeFile(proc + "/ide/hda/media", "disk\n");
    writeFile(proc + "/ide/hda/driver", "ide-disk version 1.17\n");
    writeFile(proc + "/version", "Linux version 2.4.37 (gcc) #1\n");
    // Naming no device avoids the bus scan, whose failure would otherwise end detection before the
    // IDE drives are looked at.
    loadSimulation("devices none\n");
    EXPECT_EQ(detect(), "Cannot autodetect a writer.");
    EXPECT_EQ(lastHelp, "Add \"hdc=ide-scsi hdd=ide-scsi\" to your kernel boot parameters!");

    // Only the kernel version changes; the IDE files stay. The suggestion must disappear, and
    // since nothing is loaded again, detection has to read the version file on each run.
    writeFile(proc + "/version", "Linux version 2.6.32 (gcc) #1\n");
    EXPECT_EQ(detect(), "Cannot autodetect a writer.");
    EXPECT_EQ(lastHelp, simulationHelp);
}

TEST_F(WriterDetection, FailingInquiryEndsDetection) {
    // The first listed drive would answer, but one failing inquiry is enough to give up the whole
    // detection instead of leaving that drive out.
    loadSimulation("devices 0,0,0 /dev/sr0; 7,7,7 /dev/sr7\n");
    EXPECT_EQ(detect(), "Error running cdrecord dev=7,7,7 -inq");
}

// A scripted cdrecord: its answers are files beside it ("scanbus.txt", "inq-DEV.txt",
// "prcap-DEV.txt"); -prcap fails for a device without a file.
class ScriptedCdrecord : public WriterDetection {
protected:
    void SetUp() override {
        WriterDetection::SetUp();
        tools = root + "/scripted";
        mkdir(tools.c_str(), 0755);
        // Slashes in a device name become underscores in the file name, so the inquiry for
        // /dev/hdc is answered from "inq-_dev_hdc.txt". Calls the script does not know end with
        // status 2.
        writeFile(tools + "/cdrecord",
                  "#!/bin/sh\n"
                  "dir=$(dirname \"$0\")\n"
                  "case \"$1\" in\n"
                  "  -scanbus) cat \"$dir/scanbus.txt\"; exit 0;;\n"
                  "  dev=*) dev=$(echo \"${1#dev=}\" | tr / _)\n"
                  "    case \"$2\" in\n"
                  "      -inq) cat \"$dir/inq-$dev.txt\"; exit 0;;\n"
                  "      -prcap) [ -f \"$dir/prcap-$dev.txt\" ] || exit 1\n"
                  "              cat \"$dir/prcap-$dev.txt\"; exit 0;;\n"
                  "    esac;;\n"
                  "esac\n"
                  "exit 2\n");
        chmod((tools + "/cdrecord").c_str(), 0755);
        // The listing mixes what must be used with what must not: a CD-ROM and a WORM line count,
        // the "*" marks an address without a drive, and the part after the "devname:" line belongs
        // to ATA.
        writeFile(tools + "/scanbus.txt",
                  "scsibus0:\n"
                  "\t0,0,0\t  0) 'OLDCORP ' 'CDW-1           ' '1.0 ' Removable CD-ROM\n"
                  "\t0,1,0\t  1) 'OLDCORP ' 'WORM-2          ' '2.0 ' Removable WORM\n"
                  "\t0,2,0\t  2) *\n"
                  "devname: '/dev/hdc' (ATA:1,0,0)\n"
                  "\t1,0,0\t100) 'ATACORP ' 'SHOWN TWICE     ' '1.0 ' Removable CD-ROM\n");
        // The two drives spell the identification line differently, so both forms pass through a
        // complete detection.
        writeFile(tools + "/inq-0,0,0.txt",
                  "Device type    : Removable CD-ROM\n"
                  "Vendor_info    : 'OLDCORP '\n"
                  "Identifikation : 'CDW-1           '\n"
                  "Revision       : '1.0 '\n");
        writeFile(tools + "/inq-0,1,0.txt",
                  "Vendor_info    : 'OLDCORP '\n"
                  "Identification : 'WORM-2          '\n"
                  "Revision       : '2.0 '\n");
        // The second drive gets no capability file here. A test that wants detection to succeed
        // has to write one for 0,1,0 first. The line "Does not write CD-RW media" must not be
        // taken for the ability to write it.
        writeFile(tools + "/prcap-0,0,0.txt",
                  "  Does write CD-R media\n  Does not write CD-RW media\n");
        loadWith("simulation on\ncdrecordSimulationPath " + tools + "/cdrecord\n");
    }

    static std::string scsiRaw(int k) {
        // This looks at the real /dev of the machine, because the raw device name depends on it:
        // /dev/scd0 where that node exists, otherwise /dev/sr0.
        struct stat st;
        std::string old = "/dev/scd" + std::to_string(k);
        return stat(old.c_str(), &st) == 0 ? old : "/dev/sr" + std::to_string(k);
    }

    std::string tools;
};

TEST_F(ScriptedCdrecord, ScanbusLinesAndBothInquirySpellings) {
    writeFile(tools + "/prcap-0,1,0.txt", "  Does write CD-R media\n");
    ASSERT_EQ(detect(), "");
    // The scripted answers name media but no speeds, so the 48 and 8 in the expected lines are the
    // values detection itself gives to a CD-R writer.
    std::vector<std::string> expected = {
        "device.OLDCORPCDW-1-1 no=1 dev=0,0,0 raw=" + scsiRaw(0) +
            " [OLDCORP CDW-1 1.0] media=CD-R speeds=48,8,0,0,0,0,0,0,0,0,",
        "device.OLDCORPWORM-2-1 no=2 dev=0,1,0 raw=" + scsiRaw(1) +
            " [OLDCORP WORM-2 2.0] media=CD-R speeds=48,8,0,0,0,0,0,0,0,0,",
    };
    EXPECT_EQ(writers(), expected);  // the ATA part of the listing is not used
}

TEST_F(ScriptedCdrecord, AutomaticDetectionAddsIdeCdDrivesFirst) {
    writeFile(tools + "/prcap-0,1,0.txt", "  Does write CD-R media\n");
    writeFile(tools + "/inq-_dev_hdc.txt",
              "Vendor_info    : 'IDECORP '\nIdentification : 'ATAPI CDRW      '\n"
              "Revision       : '3.0 '\n");
    writeFile(tools + "/prcap-_dev_hdc.txt", "  Does write CD-RW media\n");
    // The parent directory has to be made before hdc in it.
    for (const char* dir : {"/ide", "/ide/hdc"}) mkdir((proc + dir).c_str(), 0755);
    writeFile(proc + "/ide/hdc/media", "cdrom\n");
    writeFile(proc + "/ide/hdc/driver", "ide-cdrom version 4.61\n");
    ASSERT_EQ(detect(), "");
    Config& config = configuration();
    // The configuration has no devices line, so the IDE drive is added to the two found on the bus
    // and is numbered before them. Its device path serves both as address and as raw device.
    ASSERT_EQ(config.writerCount, 3);
    EXPECT_EQ(describe(config.writers[0]),
              "device.IDECORPATAPICDRW-1 no=1 dev=/dev/hdc raw=/dev/hdc [IDECORP ATAPI CDRW 3.0] "
              "media=CD-RW speeds=48,0,4,0,0,0,0,0,0,0,");
    EXPECT_STREQ(config.writers[1].name.cStr(), "device.OLDCORPCDW-1-1");
}

TEST_F(ScriptedCdrecord, FailingCapabilityQueryNamesItsHelpPage) {
    // 0,0,0 has its capability file and 0,1,0 has none, so it is the second drive whose query
    // fails.
    EXPECT_EQ(detect(), "\"cdrecord dev=0,1,0 -prcap\" failed");
    EXPECT_EQ(lastHelp, "/config/error/cdrecord_prcap.html");
}

// ---- which writer can do a job --------------------------------------------------------------

class WriterCapability : public ConfigFixture {
protected:
    void SetUp() override {
        ConfigFixture::SetUp();
        Config& config = loadWith("portNo 12411\n");
        // Speeds not set below are expected to be 0, which means that the drive cannot handle the
        // medium.
        WriterRecord cdWriter, dvdWriter, reader;
        cdWriter.CD = 48;
        cdWriter.CD_R = 8;
        cdWriter.CD_RW = 4;
        dvdWriter.CD = 48;
        dvdWriter.CD_R = 16;
        dvdWriter.DVD = 16;
        dvdWriter.DVD_R = 4;
        dvdWriter.DVDplusR_DL = 2;
        reader.CD = 40;  // a reader only
        reader.DVD = 16;
        // All three records are filled for every row; how many of them count is set through
        // writerCount in the test.
        settings.field(config.writers[0], cdWriter).field(config.writers[1], dvdWriter);
        settings.field(config.writers[2], reader);
    }

    ScopedSettings& settings = own.settings;  // the writer records, put back after each test
};

TEST_F(WriterCapability, MediumAndSpeed) {
    Config& config = configuration();
    struct Case {
        int writers;
        int index;
        const char* medium;
        int speed;
        bool expected;
    };
    // The speed is a minimum: a CD-R speed of 8 satisfies 8 but not 9. The rows with three writers
    // bring in the reader, and then the two writers are refused for CD and DVD although their own
    // speeds would do, as with 16 against 1. With two writers, index 2 is refused although its
    // record holds a CD speed of 40.
    const Case cases[] = {
        {2, 0, "", 0, true},  // any CD-R writer
        {2, 0, "CD-R", 8, true},
        {2, 0, "CD-R", 9, false},
        {2, 0, "CD-RW", 4, true},
        {2, 0, "DVD-R", 0, false},
        {2, 1, "DVD-R", 4, true},
        {2, 1, "DVD+R_DL", 1, true},
        {2, 1, "DVD+R DL", 1, false},  // the item name is the medium name
        {2, 0, "cd-r", 1, false},      // exact case
        {2, 0, "DVD-R", -3, false},    // a negative speed does not make 0 acceptable
        {2, 0, "CD", 0, true},         // no reader: writers read too
        {2, 0, "DVD", 0, false},
        {3, 0, "CD", 0, false},  // reading is left to the reader
        {3, 1, "DVD", 1, false},
        {3, 2, "CD", 1, true},
        {3, 2, "DVD", 16, true},
        {3, 2, "CD-R", 1, false},
        {3, 1, "CD-R", 16, true},  // writing is not affected by the
                                   // reader
        {2, 2, "CD", 1, false},    // beyond the writer count
        {2, -1, "CD-R", 1, false},
    };
    for (const Case& c : cases) {
        // Each row sets the count anew, since it decides whether the reader in the third record
        // takes part.
        settings.field(config.writerCount, c.writers);
        EXPECT_EQ(config.canWrite(c.index, c.medium, c.speed), c.expected)
            << "writers " << c.writers << " writer " << c.index << " " << c.medium << " "
            << c.speed;
    }
}

}  // namespace
