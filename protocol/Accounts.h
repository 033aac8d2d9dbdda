// The server's own accounts: a text file with one "id:hash:extra" record per line, read and
// rewritten under one mutex so that concurrent connections never interleave a read with a
// rewrite. Used by the login commands and by the two account tools.
#pragma once

#include <mutex>
#include <string>

#include "foundation/String.h"

// One parsed line of the accounts file.
struct AccountRecord {
    String id;     // user id, never empty
    String hash;   // stored password hash, never empty
    String extra;  // e-mail address given at creation; empty for accounts made by the add tool
};

class Accounts {
public:
    // Lines are taken in pieces of this many bytes at most; a longer line is one record cut
    // there (its rest is ignored, never read as a record of its own).
    static constexpr int maxLinePiece = 1023;

    // An object for the accounts file at path. Nothing is read until the first operation.
    explicit Accounts(const char* path);

    // Copies the hash and the third field of the first record whose id equals id (after ":" and
    // control characters are mapped to "_") into the outputs, each cut to size - 1 characters.
    // Both outputs are empty when no record matches. Throws "Accounts::getByID: size = %d."
    // when size < 20, "Cannot open %s." when the file cannot be read.
    void getByID(const char* id, char* passwordOut, char* extraOut, int size);

    // Appends the record id:hash:extra. Throws "ID already in use." when the id has a record
    // (with a hash), "Cannot open %s." when the file cannot be read, "Cannot write to the
    // accounts file." when the record cannot be appended.
    void add(const char* id, const char* hash, const char* extra);

    // Returns the stored hash when the id has a record whose hash password matches (either
    // stored form, see PasswordHash.h). Throws "Unknown user." when no record (with a hash) has
    // the id, "Invalid password." when the password does not match, and the read errors of
    // getByID.
    String check(const char* id, const char* password);

    // Replaces the id's record by id:hash:extra, keeping its third field. Throws "Unknown
    // user." when no record has the id (the file is left as it was), "Cannot open " + path,
    // "Cannot write " + path.
    void changePassword(const char* id, const char* hash);

    // Removes every record of the id. Throws "Cannot open " + path, "Cannot write " + path.
    void remove(const char* id);

    const char* getPath() const { return path.cStr(); }

    // Parses one line (without its "\n") as the file's readers do: fields separated by ":",
    // the first two non-empty, the third (possibly absent) ends at the next ":"; a NUL byte
    // ends the line. Returns false for lines that are not records. Only the first
    // maxLinePiece bytes of the line are looked at.
    static bool parseLine(const char* line, int length, AccountRecord& record);

    // Every record of a whole file text, in file order, to callback(record, context); stops
    // early when the callback returns false.
    static void forEachRecord(const std::string& text,
                              bool (*callback)(const AccountRecord& record, void* context),
                              void* context);

    // The field as stored and compared: ":" and control characters (bytes 1 to 31 and 127)
    // become "_", so no value can split a record or a line.
    static String normalizeField(const char* text);

    // The file text with every line that starts with id + ":" (at the start of the text or
    // after "\n") replaced, including its "\n", by newText (which may be empty). The text
    // operation behind changePassword and remove; the file is binary-safe, hence std::string.
    static std::string replaceLines(const std::string& text, const char* id, const char* newText);

    Accounts(const Accounts&) = delete;
    Accounts& operator=(const Accounts&) = delete;

private:
    // Unlocked bodies; the public operations hold `mutex` around them.
    static bool find(const std::string& text, const String& id, AccountRecord& found);
    // Reads the whole file; throws "Cannot open " + path (withDot: the "Cannot open %s." form).
    std::string readAllLocked(bool withDot);
    void replaceRecordLocked(const String& id, const char* newText);

    std::mutex mutex;  // serialises every operation on the file
    String path;       // the accounts file
};
