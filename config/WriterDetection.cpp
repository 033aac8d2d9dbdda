// Writer and reader detection (see WriterDetection.h): the IDE scan of the proc files, the
// drives cdrecord lists with -scanbus or the `devices` setting names, one cdrecord inquiry and
// one capability query per drive, names, numbers and per-writer items, and the test which
// writer can do a job.
// Untrusted input: the output of cdrecord (a drive's inquiry data ends up in item names, the
// writer label and the web pages; item names keep only characters above blank other than "="),
// the proc files (only compared) and the `devices` setting (handed on as single arguments).
// Failures throw Exception: a failing cdrecord run, a mounts file that cannot be read, no writer.
#include "config/WriterDetection.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/ConfigItem.h"
#include "config/ConfigLog.h"
#include "config/ConfigPaths.h"
#include "config/DevicesList.h"
#include "config/Integer.h"
#include "config/Mounts.h"
#include "config/ToolPath.h"
#include "foundation/Exception.h"
#include "foundation/Process.h"

namespace {

// A cdrecord that stays silent this long is taken for hung (a real drive answers in seconds).
constexpr int toolTimeoutSeconds = 120;

// The integers of a writer record, in record order, with the suffix of their items.
struct SpeedField {
    const char* suffix;
    int WriterRecord::*field;
};

const SpeedField speedFields[] = {
    {"no", &WriterRecord::no},
    {"CD", &WriterRecord::CD},
    {"CD-R", &WriterRecord::CD_R},
    {"CD-RW", &WriterRecord::CD_RW},
    {"DVD", &WriterRecord::DVD},
    {"DVD-R", &WriterRecord::DVD_R},
    {"DVD-RW", &WriterRecord::DVD_RW},
    {"DVD+R", &WriterRecord::DVDplusR},
    {"DVD+RW", &WriterRecord::DVDplusRW},
    {"DVD-RAM", &WriterRecord::DVD_RAM},
    {"DVD+R_DL", &WriterRecord::DVDplusR_DL},
};

// The writable media in the order of the media list, with the names clients see.
const SpeedField writableMedia[] = {
    {"CD-R", &WriterRecord::CD_R},       {"CD-RW", &WriterRecord::CD_RW},
    {"DVD-R", &WriterRecord::DVD_R},     {"DVD-RW", &WriterRecord::DVD_RW},
    {"DVD+R", &WriterRecord::DVDplusR},  {"DVD+RW", &WriterRecord::DVDplusRW},
    {"DVD-RAM", &WriterRecord::DVD_RAM}, {"DVD+R DL", &WriterRecord::DVDplusR_DL},
};

String itemKey(const String& writerName, const char* suffix) {
    String key(writerName);
    key.append(".").append(suffix);
    return key;
}

// A new Integer item whose four values are all `value`.
ConfigItem* createIntegerItem(Config& config, const String& key, int value) {
    return config.getItem(config.addItem(new ConfigItem(key.cStr(), new Integer(value))));
}

int activeInteger(const ConfigItem* item) {
    return static_cast<const Integer*>(item->getActiveValue())->getValue();
}

// A capability cdrecord reports: a new item gets the speed everywhere; an existing one (from
// the configuration file or an earlier detection) only as its default, so the administrator's
// value stays in force.
void offerSpeed(Config& config, const String& writerName, const char* suffix, int speed) {
    String key = itemKey(writerName, suffix);
    ConfigItem* item = config.findItem(key.cStr());
    if (!item) {
        createIntegerItem(config, key, speed);
    } else {
        item->setDefaultValue(new Integer(speed));
    }
}

// The number for a writer seen for the first time: one above every writer number in use. The
// numbers of earlier detections count too, because a reload starts the highest configured
// number afresh and would otherwise hand out a number a known writer already has.
int nextFreeWriterNumber(Config& config) {
    int highest = config.highestWriterNo;
    int count = config.getItemCount();
    for (int i = 0; i < count; i++) {
        const ConfigItem* item = config.getItem(i);
        const String& name = item->getName();
        if (item->isInteger() && name.startsWith("device.") && name.endsWith(".no")) {
            int number = activeInteger(item);
            if (number > highest) highest = number;
        }
    }
    return highest + 1;
}

void ensureWriterNumber(Config& config, const String& writerName) {
    String key = itemKey(writerName, "no");
    if (config.findItem(key.cStr())) return;  // a configured number stays
    int number = nextFreeWriterNumber(config);
    ConfigItem* item = createIntegerItem(config, key, 99);
    config.highestWriterNo = number;
    item->setFileValue(new Integer(config.highestWriterNo));
    item->copyFileToActive();
}

// Runs cdrecord with the arguments, handing every output line to onLine; returns its status.
template <class LineHandler>
int runCdrecord(const Config& config, const std::vector<std::string>& arguments,
                LineHandler onLine) {
    Process process(toolPath(config, "cdrecord"));
    for (const std::string& argument : arguments) process.addArg("%s", argument.c_str());
    process.logArgs();
    process.start(nullptr, false);
    process.closeInput();
    while (const char* line = process.readLine(toolTimeoutSeconds)) onLine(line);
    return process.getResult();
}

std::string devArgument(const char* device) {
    return std::string("dev=") + device;
}

// Applies one line of "cdrecord -prcap" to the writer's speed items.
void applyCapabilityLine(Config& config, const String& name, const char* line, bool dvdSupport,
                         bool dvdPlus) {
    if (std::strstr(line, "Does write CD-R ")) offerSpeed(config, name, "CD-R", 8);
    if (std::strstr(line, "Does write CD-RW")) offerSpeed(config, name, "CD-RW", 4);
    if (!dvdSupport) return;
    if (std::strstr(line, "Does read DVD")) offerSpeed(config, name, "DVD", 16);
    if (std::strstr(line, "Does write DVD-R ")) {
        offerSpeed(config, name, "DVD-R", 2);
        offerSpeed(config, name, "DVD-RW", 2);
    }
    // cdrecord has no line for DVD+ media: the drive's own product name tells.
    if (dvdPlus) {
        offerSpeed(config, name, "DVD+R", 2);
        offerSpeed(config, name, "DVD+RW", 2);
    }
    if (std::strstr(line, "Does write DVD-RAM ")) offerSpeed(config, name, "DVD-RAM", 2);
}

void readCapabilities(Config& config, const char* device, const String& name,
                      const String& inquiry) {
    bool dvdSupport = config.getActiveBoolean("DVDSupport");
    bool dvdPlus = inquiry.indexOf("DVD+") >= 0;
    int status = runCdrecord(config, {devArgument(device), "-prcap"}, [&](const char* line) {
        applyCapabilityLine(config, name, line, dvdSupport, dvdPlus);
    });
    if (status != 0) {
        throw Exception::withHelp(
            temp.append("\"cdrecord dev=").append(device).append(" -prcap\" failed"),
            temp.append("/config/error/cdrecord_prcap.html"));
    }
}

// base + "-" + the smallest n from 1 that no writer of the table has as its name yet.
String freeWriterName(const Config& config, const String& base) {
    for (int n = 1;; n++) {
        String name(base);
        name.append("-").append(n);
        bool taken = false;
        for (int i = 0; i < config.writerCount && !taken; i++)
            taken = config.writers[i].name.equals(name);
        if (!taken) return name;
    }
}

// The device path of the k-th SCSI drive cdrecord lists: the old SCSI CD node when the kernel
// still has it, else the current one.
String scsiRawDevice(int k) {
    String old("/dev/scd");
    old.append(k);
    struct stat st;
    if (::stat(old.cStr(), &st) == 0) return old;
    String current("/dev/sr");
    current.append(k);
    return current;
}

std::string withoutFinalNewline(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The IDE drives the kernel lists; CD drives on the ide-cd driver are added when detection is
// automatic, and each gives a boot hint for kernels that need ide-scsi to write.
void scanIdeDrives(Config& config, bool automatic, std::string& bootHints) {
    for (char letter = 'a'; letter <= 'z'; letter++) {
        std::string drive = std::string("hd") + letter;
        std::string device = "/dev/" + drive;
        std::string dir = std::string(procFile("ide").cStr()) + "/" + drive;
        std::string media =
            withoutFinalNewline(readSmallFile((dir + "/media").c_str(), 255).cStr());
        std::string driver = readSmallFile((dir + "/driver").c_str(), 255).cStr();
        driver = withoutFinalNewline(driver.substr(0, driver.find(' ')));
        if (media.empty() || driver.empty()) continue;
        configLog(5, temp.append("IDE: ")
                         .append(device.c_str())
                         .append(" ")
                         .append(media.c_str())
                         .append(" ")
                         .append(driver.c_str()));
        if (media != "cdrom" || driver.compare(0, 6, "ide-cd") != 0) continue;
        if (!bootHints.empty()) bootHints += " ";
        bootHints += drive + "=ide-scsi";
        if (automatic) addWriter(config, device.c_str(), device.c_str());
    }
}

int sortKey(const Config& config, int index) {
    int number = config.getActiveInt(itemKey(config.writers[index].name, "no").cStr());
    return number == 0 ? 999 : number;
}

// Ascending writer numbers (0 last); writers with equal numbers keep their detection order.
void sortWritersByNumber(Config& config) {
    for (int i = 1; i < config.writerCount; i++) {
        for (int j = i; j > 0 && sortKey(config, j - 1) > sortKey(config, j); j--) {
            WriterRecord swap = config.writers[j];
            config.writers[j] = config.writers[j - 1];
            config.writers[j - 1] = swap;
        }
    }
}

// Set by a detection that found nothing; read by web threads, hence atomic.
std::atomic<bool> noWriterAtLastDetection{false};

[[noreturn]] void throwNoWriter(bool scanbusFailed, const std::string& bootHints,
                                const std::string& kernelVersion) {
    String help;
    if (!bootHints.empty() && kernelVersion.find(" 2.4.") != std::string::npos) {
        help.append("Add \"")
            .append(bootHints.c_str())
            .append("\" to your kernel boot parameters!");
    } else {
        help.append("Install a CD- or DVD-writer or try the ")
            .append("<a href=\"/config/general.html\">")
            .append("simulation mode</h3></a>!");
    }
    String text(scanbusFailed ? "Error running \"cdrecord -scanbus\""
                              : "Cannot autodetect a writer.");
    throw Exception::withHelp(text, help);
}

const SpeedField* findMediumField(const char* medium) {
    for (const SpeedField& entry : speedFields) {
        if (std::strcmp(entry.suffix, "no") != 0 && std::strcmp(entry.suffix, medium) == 0)
            return &entry;
    }
    return nullptr;
}

// A drive that reads but writes nothing.
bool isReadOnly(const WriterRecord& writer) {
    if (writer.CD == 0 && writer.DVD == 0) return false;
    for (const SpeedField& medium : writableMedia) {
        if (writer.*(medium.field) != 0) return false;
    }
    return true;
}

}  // namespace

bool scanbusAddress(const char* line, String& address) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(line);
    while (*p != '\0' && *p <= ' ') p++;
    if (*p == '\0') return false;
    const unsigned char* start = p;
    int commas = *p == ',' ? 1 : 0;
    for (p++; (*p >= '0' && *p <= '9') || *p == ','; p++) {
        if (*p == ',') commas++;
    }
    if (commas != 2) return false;
    address.assign(std::string(reinterpret_cast<const char*>(start), p - start).c_str());
    return true;
}

bool inquiryValue(const char* line, String& value) {
    static const char* const keys[] = {"Vendor_info", "Identification", "Identifikation",
                                       "Revision"};
    bool known = false;
    for (const char* key : keys) known = known || std::strncmp(line, key, std::strlen(key)) == 0;
    if (!known) return false;
    const char* open = std::strchr(line, '\'');
    const char* close = open ? std::strchr(open + 1, '\'') : nullptr;
    if (!close) return false;
    std::string text(open + 1, close - open - 1);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    value.assign(text.c_str());
    return true;
}

String writerModelText(const char* inquiry) {
    std::string text(inquiry);
    std::string::size_type lastBlank = text.rfind(' ');
    if (lastBlank != std::string::npos && lastBlank >= 1) text.erase(lastBlank);
    std::string model;
    model.reserve(text.size());
    for (unsigned char c : text) {
        if (c > ' ' && c != '=') model += static_cast<char>(c);
    }
    return String(model.c_str());
}

String writerMediaList(const WriterRecord& writer) {
    std::string list;
    for (const SpeedField& medium : writableMedia) {
        if (writer.*(medium.field) >= 1) list += std::string(medium.suffix) + ", ";
    }
    if (writer.no < 1 || list.size() < 2) return String("-");
    list.erase(list.size() - 2);
    return String(list.c_str());
}

String getInquiry(const Config& config, const char* device) {
    std::string inquiry;
    int status = runCdrecord(config, {devArgument(device), "-inq"}, [&](const char* line) {
        String value;
        if (!inquiryValue(line, value) || value.length() == 0) return;
        if (!inquiry.empty()) inquiry += ' ';
        inquiry += value.cStr();
    });
    if (status != 0)
        throw new Exception(
            temp.append("Error running cdrecord dev=").append(device).append(" -inq"));
    return String(inquiry.c_str());
}

int addWriter(Config& config, const char* device, const char* rawDevice) {
    if (config.writerCount >= WriterRecord::maxWriters) return -1;
    config.prepareDevice(rawDevice);
    if (isMounted(rawDevice)) return -1;

    String inquiry = getInquiry(config, device);
    String base("device.");
    base.append(writerModelText(inquiry.cStr()));
    configLog(5, temp.append(base));
    String name = freeWriterName(config, base);

    ensureWriterNumber(config, name);
    String cdKey = itemKey(name, "CD");
    ConfigItem* cd = config.findItem(cdKey.cStr());
    if (!cd) cd = createIntegerItem(config, cdKey, 48);
    if (activeInteger(cd) >= 1) config.writerHasCD = true;

    readCapabilities(config, device, name, inquiry);

    int index = config.writerCount;
    WriterRecord& writer = config.writers[index];
    writer.device.assign(device);
    writer.name.assign(name);
    writer.inquiry.assign(inquiry);
    writer.rawDevice.assign(rawDevice);
    for (const SpeedField& entry : speedFields)
        writer.*(entry.field) = config.getWriterInt(index, entry.suffix);
    writer.media.assign(writerMediaList(writer));

    config.writerCount = index + 1;
    configLog(5, temp.append("writer ")
                     .append(name)
                     .append(" no ")
                     .append(writer.no)
                     .append(" CD-R ")
                     .append(writer.CD_R)
                     .append(" DVD ")
                     .append(writer.DVD)
                     .append(" media ")
                     .append(writer.media));
    int cdrSpeed = config.getActiveInt(itemKey(name, "CD-R").cStr());
    if (cdrSpeed > config.maxSpeed) config.maxSpeed = cdrSpeed;
    return index;
}

int cdrecordScanbus(Config& config) {
    configLog(5, "Config::cdrecordScanbus()");
    std::vector<std::string> addresses;
    bool ataPart = false;
    int status = runCdrecord(config, {"-scanbus"}, [&](const char* line) {
        // The ATA part of the listing repeats drives under other names: it is not used. The
        // rest of the output is still read so that cdrecord can end.
        if (ataPart) return;
        if (std::strncmp(line, "devname: ", 9) == 0 && std::strstr(line + 1, "ATA")) {
            ataPart = true;
            return;
        }
        if (!std::strstr(line, "CD-ROM") && !std::strstr(line, "WORM")) return;
        configLog(5, temp.append("SCSI [").append(line).append("]"));
        String address;
        if (scanbusAddress(line, address)) addresses.push_back(address.cStr());
    });
    // The drives are asked only after the bus scan has ended, so that no two cdrecord runs
    // hold the bus at the same time.
    for (size_t k = 0; k < addresses.size(); k++) {
        String raw = scsiRawDevice(static_cast<int>(k));
        configLog(3, temp.append("SCSI [")
                         .append(addresses[k].c_str())
                         .append("] [")
                         .append(raw)
                         .append("]"));
        addWriter(config, addresses[k].c_str(), raw.cStr());
    }
    return status;
}

bool noWriterFound() {
    return noWriterAtLastDetection;
}

void forgetNoWriterFound() {
    noWriterAtLastDetection = false;
}

void detectWriters(Config& config) {
    config.writerHasCD = false;
    config.writerCount = 0;
    for (WriterRecord& writer : config.writers) writer.rawDevice.assign("");
    config.maxSpeed = 1;

    String devices(config.getActiveValue("devices"));
    bool automatic = devices.indexOf("auto") >= 0;
    std::string bootHints;
    scanIdeDrives(config, automatic, bootHints);

    bool scanbusFailed = false;
    if (automatic) {
        scanbusFailed = cdrecordScanbus(config) != 0;
    } else {
        for (const DeviceEntry& entry : parseDevicesList(devices.cStr()))
            addWriter(config, entry.device.cStr(), entry.rawDevice.cStr());
    }
    sortWritersByNumber(config);

    configLog(2, temp.append("writers = ").append(config.writerCount));
    std::string kernelVersion = readSmallFile(procFile("version").cStr(), 255).cStr();
    configLog(5, temp.append("/proc/version: ").append(kernelVersion.c_str()));
    if (config.writerCount == 0) {
        noWriterAtLastDetection = true;
        throwNoWriter(scanbusFailed, bootHints, kernelVersion);
    }

    String spoolDir = withoutTrailingSlashes(config.getActiveValue("spoolDir").cStr());
    for (int i = 0; i < config.writerCount; i++) {
        WriterRecord& writer = config.writers[i];
        if (writer.rawDevice.length() == 0)
            throw new Exception(temp.append("Cannot find writer ").append(writer.device));
        String image(spoolDir);
        image.append("/cdimage").append(i).append(".iso");
        writer.imageFile.assign(image);
        configLog(2, temp.append("writer = [")
                         .append(writer.device)
                         .append("], writerRawDevice = [")
                         .append(writer.rawDevice)
                         .append("]"));
    }
}

bool Config::canWrite(int writerIndex, const char* medium, int speed) const {
    if (writerIndex < 0 || writerIndex >= writerCount || writerIndex >= WriterRecord::maxWriters)
        return false;
    if (!medium || !*medium) medium = "CD-R";
    // A speed of 0 asks for any speed; a negative one must not make a medium the writer does
    // not offer (speed 0) look acceptable.
    if (speed < 1) speed = 1;
    const WriterRecord& writer = writers[writerIndex];
    if (std::strcmp(medium, "CD") == 0 || std::strcmp(medium, "DVD") == 0) {
        // Reading is left to the read-only drives when there are any.
        if (!isReadOnly(writer)) {
            for (int i = 0; i < writerCount && i < WriterRecord::maxWriters; i++) {
                if (isReadOnly(writers[i])) return false;
            }
        }
    }
    const SpeedField* field = findMediumField(medium);
    return field && writer.*(field->field) >= speed;
}
