// The one configuration object of the process: the table of typed items (sorted by name, looked
// up without regard to letter case), the plain settings the file parser sets directly, the
// configuration error shown on the web pages, the writer records, and the search for and
// parsing of the configuration files.
//
// Threads: code that serves clients reads the settings through snapshot(), one immutable value
// that every change here ends by publishing whole. Items are read by every thread without a lock;
// values are swapped whole (see ConfigItem) and the table itself is replaced by a new copy when an
// item is inserted, so a reader never sees a half-changed table. The configuration error is guarded
// by errorMutex. The plain fields are written only while the files are read (start-up and reload).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "config/ConfigItem.h"
#include "config/ConfigSnapshot.h"
#include "config/WriterRecord.h"
#include "foundation/String.h"

class Config {
public:
    static constexpr int errorPending = 95;  // a reload is waiting for the connections to close
    static constexpr int errorFatal = 100;   // a real configuration error: clients are refused
    static constexpr const char* defaultPassword = "plumtree";  // "no password set yet"

    Config();
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // ---- start-up and reload -------------------------------------------------------------

    // Finds the configuration directory and files (CONFIGDIR, RIZedezuvConfig, then the file
    // given by "--config=", when not empty), builds the item table and reads the files; creates
    // a first web editor password when none is set. Never throws: an error is printed as
    // "Config::load(): " + text and the server runs with what was set so far.
    void load(const char* commandLineFile);
    void load(const String& commandLineFile) { load(commandLineFile.cStr()); }
    // The first steps of load only: configDir, configFile and the paths derived from configDir
    // (accountsFile, greetingFile, waitForCDFile). For the account tools.
    void locateFiles(const char* commandLineFile = nullptr);
    // Makes the configuration usable (ConfigReload.cpp). Stage A: clears a stored error of level
    // >= 100 or one whose text contains "pending", logs the system and tool versions, reads
    // mime.types and the configuration files (failures only logged). Stage B: checks the user,
    // the directories, the tools and their versions, detects the writers and checks their raw
    // devices; the first failure ends the reload and becomes the configuration error (level
    // 100). Never throws. Run only while no command connection is open.
    void reload();
    // Writes missing default files, reads the main file and then the optional root file
    // (configFile + "-root"), takes the file values into effect and refreshes the cached fields.
    // Throws when a default file cannot be written or the main file cannot be opened.
    void readFiles();
    // Reads one configuration file; which one is told by readingMainFile. Bad lines become the
    // configuration error (the first one only) and reading goes on.
    void readFile(const char* path);
    // Splits one line into key and value ("#" as the very first character: comment, both empty).
    static void splitLine(const char* line, String& key, String& value);
    // Applies one key/value line; throws Exception with the texts of the parser on a bad line.
    void handleLine(int lineNumber, const char* key, const char* value);
    // Copies the item values that are cached in plain fields (debug, imageOnTheFly, logLevel,
    // maxMBytesInSpoolDir, maxMBytesPerSession, reservedMBytes, supportForm). The numbers and
    // flags among them are atomic: a reload rewrites them while web threads and the main
    // thread's log read them. Ends by publishing a new snapshot.
    void refreshCachedFields();

    // ---- the settings in effect as one value ---------------------------------------------

    // The snapshot published last: the settings of the last load, reload or publishSnapshot.
    // Never null (an empty table before the first load). Safe from any thread.
    ConfigSnapshotPtr snapshot() const;
    // Builds a snapshot of the values as they are now and makes it the one snapshot() returns,
    // by one atomic swap: readers holding the old one keep it unchanged. Called at the end of
    // every change (load, readFiles, reload) by the thread that made it.
    void publishSnapshot();

    // ---- items ---------------------------------------------------------------------------

    // Accessors by name (case-insensitive). They throw Exception name + " does not exist", or
    // "invalid item in getActiveValue" (resp. getActiveBoolean, getActiveInt, getDefaultValue,
    // getEditorBoolean) when the item has another type. Returned references stay valid for the
    // life of the process.
    String& getActiveValue(const char* name) const;
    bool getActiveBoolean(const char* name) const;
    int getActiveInt(const char* name) const;
    String& getDefaultValue(const char* name) const;
    // The editor value of a Boolean item; for "useUTF8" the mkisofsWithUTF8 flag.
    bool getEditorBoolean(const char* name) const;

    // Index of the named item; throws name + " does not exist".
    int indexOf(const char* name) const;
    // The named item or null.
    ConfigItem* findItem(const char* name) const;
    // Items in table order (sorted by name); index from 0 to getItemCount() - 1.
    ConfigItem* getItem(int index) const;
    int getItemCount() const;
    // Inserts an item in name order and returns its index. Takes ownership in every case: when
    // the name exists the item is deleted and Exception name + " already exists" is thrown.
    int addItem(ConfigItem* item);
    // The per-writer integer writer name + "." + suffix of writer `writerIndex`: 0 when the
    // writer number (item writer name + ".no") is below 1; a missing item is created with 0.
    int getWriterInt(int writerIndex, const char* suffix);
    // Whether writer `writerIndex` can do a job on `medium` ("" means "CD-R") at `speed` or
    // faster (0 means 1), by the speeds detection stored in its record. For the reading media
    // "CD" and "DVD" a drive that also writes is refused while the table has a read-only drive.
    // Defined with the writer detection (WriterDetection.cpp).
    bool canWrite(int writerIndex, const char* medium, int speed) const;

    // "1", "on", "true" / "0", "off", "false" (any case, blanks and tabs around ignored);
    // anything else throws "invalid boolean".
    static bool parseBoolean(const char* text);
    // Optional leading blanks and "-", decimal digits; "on"/"off" give 1/0; anything else
    // (and a number beyond 32 bits) throws "invalid integer <" + text + ">".
    static int parseInteger(const char* text);
    // Directory from the environment variable (else defaultDir) + "/" + tool. For BINDIR only,
    // when nothing exists there, "/usr/bin/" + tool and then "/usr/local/bin/" + tool are tried.
    static String toolDefaultPath(const char* envVar, const char* defaultDir, const char* tool);

    // ---- web editor password --------------------------------------------------------------

    // The stored form of the password (its hash, or the plain text an older installation
    // wrote), or "plumtree" when no password file can be read. Never compare it with a typed
    // password: use checkPassword.
    String getPassword() const;
    // Stores the salted hash of the text (up to its first control character) in the password
    // file, mode 0600, owned by the configured user; throws "Cannot write password to " + path.
    void setPassword(const char* text);
    // Whether the typed text is the password. False while no password file exists.
    bool checkPassword(const char* typed) const;
    String passwordFilePath() const;

    // ---- configuration error -------------------------------------------------------------

    // Stores text, help and level when the stored level is lower than `level`.
    void setError(int level, const String& text, const String& help);
    void setError(int level, const char* text, const char* help);
    void clearError();
    int getErrorLevel() const;
    String getErrorText() const;
    // Whether an error text is stored; without the lock and the copy of getErrorText, for the
    // pages that show the error only when there is one.
    bool hasErrorText() const;
    String getErrorHelp() const;

    // ---- files the server writes ---------------------------------------------------------

    // A new configuration file with the overview of the settings in effect, mode 0644, owned by
    // the configured user; throws "Cannot create configFile " + path.
    void createConfigFile();
    // The default greeting and waitForCD notice files; throw "Cannot create " + path.
    void createGreetingFile();
    void createWaitForCDFile();
    // The overview sections, plain (the file form) or HTML; a new heap String for the caller.
    // Tool paths come from toolPath, which reads the process-wide configuration.
    String* buildOverview(bool html) const;
    // The HTML overview page; a new heap String for the caller.
    String* configOverviewPage() const;
    // What the page holds between its body tags (the heading and the sections), for a page of
    // the web root that has its own head, header and footer.
    String* configOverviewBody() const;

    // ---- log directory -------------------------------------------------------------------

    // Creates logDir when missing (mode 0755, owned by the configured user and group) and
    // gives the log files to that user (chownLogFiles). Called at start, still as root.
    void prepareLogDir();
    // Gives logDir + "/connects" and logDir + "/log" to the configured user and group; only
    // plain files with one link are changed, never the target of a link.
    void chownLogFiles();

    // ---- environment checks of the reload (EnvironmentChecks.cpp, FileAccess.cpp) -------

    // Gives the server's user read/write access to a drive's device node through the root gate
    // (rootGatePath "prepareDevice" device uid). Only when `simulation` is off; a missing device
    // is logged, the gate's result is not examined. Never throws for the device itself.
    void prepareDevice(const char* device);
    // Throws "The user \"<user>\" cannot read and/or write the <kind> \"<path>\"" (help: the
    // chown remedy) unless the configured user and group may read and write path and everything
    // below it. Nothing is checked while the configured user id is 0.
    void checkFileAccess(const char* kind, const char* path);
    // The MIME type of a file name's extension by the table of configDir + "/mime.types", or
    // "application/octet-stream". Safe while a reload replaces the table (MimeTable.cpp).
    String getMimeType(const char* fileName) const;
    // Reads configDir + "/mime.types" whole as the new table; throws "Cannot open " + path.
    void readMimeTypes();
    // Makes text the MIME table (as readMimeTypes does with the file's text).
    void setMimeTypes(std::string text);

    // ---- external tool checks (ToolChecks.cpp) --------------------------------------------
    // Each throws Exception with a message and a help page or fragment; see ToolChecks.h.

    static constexpr int toolInternal = 1;  // internal copy must be readable; root when setuid
    static constexpr int toolRoot = 4;      // must be able to run with root rights
    // The tool (a name toolPath knows, or "rootGate", "sox", ...) must exist; by mode, its
    // internal copy must be readable and it must run as root.
    void checkTool(const char* tool, int mode);
    // The program must be set-user-id root and executable by the server (unless it runs as 0).
    void checkRunsAsRoot(const char* path);
    // True when `devices` names the writers explicitly and every raw device is a plain file the
    // server itself reads and writes (simulated drives): no tool needs root rights to reach them.
    bool writersArePlainFiles();
    void testCdrecord();
    void checkForResMgrPatch(const char* tool);
    void testCdrecordOptions();
    void testGrowisofs();
    void testMkisofs();
    void testMpg123();
    void testOgg123();
    void testSox();

    // A copy of one of the six version texts below, taken under versionMutex. Threads that may
    // run during a reload (web pages, status port) read the versions this way.
    String copyVersion(const String& version) const;
    // Replaces a version text under versionMutex (only when it changes).
    void setVersion(String& version, const char* text);

    // ---- fields --------------------------------------------------------------------------

    // Versions of the external tools, as the tool checks find them. Written by a reload under
    // versionMutex; read them with copyVersion where a reload may run at the same time.
    String cdrecordVersion{"cdrecord"};
    String growisofsVersion;
    String mkisofsVersion{"mkisofs"};
    String mpg123Version;
    String ogg123Version;
    String soxVersion;

    mutable std::mutex versionMutex;  // guards the six version texts above

    mutable std::mutex errorMutex;  // guards errorText, errorHelp, errorLevel

    String configDir;   // directory of the configuration, password, accounts and notice files
    String configFile;  // the main configuration file; the root file is configFile + "-root"

    String errorText;    // the configuration error's message
    String errorHelp;    // a page path beginning with "/" or an HTML fragment
    int errorLevel = 0;  // 0 none, 95 pending, 100 error
    std::atomic<bool> errorShown{false};  // errorText is not empty; written with errorMutex held

    bool writerHasCD = false;     // some writer has a CD item of at least 1
    // The whole text of configDir + "/mime.types", read by the web threads without a lock (every
    // file they answer looks its type up): a new reading replaces it whole, and replaced ones
    // are kept, since a lookup may still be reading one.
    std::atomic<const std::string*> mimeTypes{nullptr};
    std::vector<const std::string*> retiredMimeTypes;  // under mimeLock
    mutable std::mutex mimeLock;                       // serialises the replacements
    int highestWriterNo = 0;      // highest writer number written in the configuration
    int writerCount = 0;          // writer records in use

    String accountsFile{"/etc/RIZedezuv/accounts"};  // configDir + "/accounts"
    // Cached `debug`: debug categories. Reassigned only when the setting changes; a thread that
    // may run during a reload can read getActiveValue("debug") instead, which is swapped whole.
    String debug;

    const char* eMailOnError = nullptr;  // address for failure notices, or null
    int groupId = 0;                     // the group the server runs as
    const char* groupName;               // its name
    std::atomic<bool> imageOnTheFly{true};  // cached `imageOnTheFly`
    String greetingFile;                 // configDir + "/greeting"
    bool laser = true;                   // off: every write is a simulated one
    std::atomic<int> logLevel{1};        // cached `logLevel`
    int maxCopies = 10;                  // copies one job may ask for
    std::atomic<int> maxMBytesInSpoolDir{4000};  // cached `maxMBytesInSpoolDir`
    std::atomic<int> maxMBytesPerSession{800};   // cached `maxMBytesPerSession`
    int maxSpeed = 8;                    // highest CD-R speed over all writers
    bool mkisofsWithUTF8 = false;        // the installed mkisofs understands UTF-8 names
    const char* organization;            // put into the images' header
    bool removeSessions = false;         // remove a session when it is closed
    std::atomic<int> reservedMBytes{100};        // cached `reservedMBytes`
    bool setuid = true;                  // off: the writing tools need no root rights
    uint16_t statusPortNo = 0;           // port that redirects browsers; 0: none
    std::atomic<bool> supportForm{true};         // cached `supportForm`
    int userId = 0;                      // the user the server runs as
    const char* userName;                // its name

    bool readingMainFile = true;  // which file readFile is reading: main or root
    String waitForCDFile;         // configDir + "/waitForCD"

    WriterRecord writers[WriterRecord::maxWriters];

private:
    // An immutable snapshot of the sorted item pointers; replaced whole on insertion.
    struct ItemTable {
        std::vector<ConfigItem*> items;
    };

    const ItemTable& items() const { return *table.load(std::memory_order_acquire); }
    int search(const ItemTable& t, const char* name) const;
    ConfigItem& itemOrThrow(const char* name) const;
    void clearItems();
    void createItems();
    void resetFields();
    // Parts of reload (ConfigReload.cpp, EnvironmentChecks.cpp).
    void reloadEnvironment();
    void reloadChecks();
    void takeFileValues();
    void checkIdentity();
    void checkDirectoryExists(const char* key, const char* helpAnchor);
    void checkDirectoryPermissions();
    // Makes and removes a file in the directory of key; throws "<key> <path> cannot be
    // written: <reason>" when that fails.
    void checkDirectoryWritable(const char* key);
    void checkRawDevices();
    void resolveUserAndGroup();
    void createDefaultPassword();
    void recordLineError(const char* path, int lineNumber, const char* key, const char* value,
                         const char* text);
    bool handleSpecialKey(const char* key, const char* value);
    void addWriterItem(int lineNumber, const char* key, const char* value);
    // Replaces a C-string field, keeping the old text alive for concurrent readers.
    void setText(const char*& field, const char* value);

    std::atomic<ItemTable*> table;
    ConfigSnapshotPtr published;  // read and replaced only with std::atomic_load/atomic_store
    std::mutex tableLock;         // serialises insertions (readers never take it)
    std::vector<ItemTable*> retiredTables;  // replaced snapshots, kept for concurrent readers
    std::vector<ConfigItem*> retiredItems;  // items of an emptied table
    std::vector<char*> retiredTexts;        // replaced C-string field values
    std::mutex textLock;                    // guards retiredTexts
};

// The process-wide configuration (created on first use, never destroyed).
Config& theConfig();

// The configuration editor lock (process-wide): held by the configuration form from its reading
// to its answer, by configuration pages while they show the editor's values, and by every
// reload, so that a reload never puts the file's old values into the middle of a submit.
std::mutex& configEditorLock();
