// One client's working area in the spool: a directory of numbered tracks (data tracks are
// directory trees of uploaded files; image and audio tracks are files) and the info file with
// its counts. The connection drives it (upload, link, make or remove, store or link a track);
// the writing jobs walk its tracks in order. All bytes go to disk through Store::writeData.
//
// Untrusted input: every name (a path relative to the current data track, already free of ".."
// components), every byte count and every uploaded byte. Nothing is written, created or removed
// through a symbolic link: such a name fails with "file name contains link".
// Threads: none of its own; its connection runs one operation at a time.
#pragma once

#include <memory>

#include "foundation/String.h"
#include "spool/SessionInfoFile.h"
#include "spool/TrackConverter.h"

class InputStream;
class SplicePipe;
class Store;

class Session {
public:
    // Bytes read from the client and written per store call. Large enough that the space check
    // and the system calls cost little per byte; the space limits hold to within one chunk
    // per uploading client.
    static constexpr int chunkSize = 262144;

    // Opens the session in directory: a missing directory is created (mode 0700, with its
    // parents) with an empty info file ("internal error: Cannot create infofile." on failure);
    // an existing one is reopened with the counts of its info file.
    Session(Store& store, int connectionNumber, const String& id, const String& directory);
    // Closes an audio track and an open file, writes the info file, unregisters at the store
    // and, with the setting removeSessions, removes the session directory.
    ~Session();

    // Creates name in the current data track (a new one when the current track is none),
    // replacing whatever was there. "cannot open file", "file name contains link",
    // "file name names no file" (a name for the track or a directory itself: ".", "a/.", "/").
    void putFileStart(const char* name);
    // Appends to the open file. "no open file" (the stream's n bytes are skipped first),
    // "session too big", write errors of the store. When appending fails, the file being
    // uploaded is discarded whole (its KB given back): a cut-off file is never kept.
    void putFileContinue(const char* data, int length);
    void putFileContinue(InputStream* stream, long long n);
    // Closes the open file; with mode >= 0 sets its permission bits and both its times.
    // After an upload that was discarded: "file not stored: its upload failed" (once).
    void putFileEnd(int mode, long long time);
    // putFileStart, n bytes of stream, putFileEnd; all n bytes are consumed whatever fails.
    void putFile(const char* name, InputStream* stream, long long n, int mode, long long time);
    // A placeholder file: content, then zero bytes up to size bytes in all. When it cannot be
    // written whole, nothing of it is kept.
    void putDummy(const char* name, const char* content, long long size, int mode, long long time);
    // A symbolic link name -> source (a file on the server). "cannot link file".
    void linkFile(const char* source, const char* name);
    // A second name (a hard link) in the session for the open file fd: the session then holds
    // that very file, whatever its old path comes to name. False when it cannot be made (the
    // file lies on another file system, or may not be linked by the server).
    bool linkOpenFile(int fd, const char* name);
    // The directory name and its parents (mode 0700) with the given times.
    void makeDir(const char* name, long long time);
    // Removes the tree at name; "file name names no file" as for putFileStart.
    void removeFile(const char* name);

    // Throws "file name names no file" when name, component by component, ends in no name of
    // its own: empty, only "/", or a last component "." or "..".
    static void requireFileName(const char* name);

    // Names the next track for type ("image"/"iso" .iso, "wav"/"mp3"/"ogg" .wav, "inf" the
    // companion of the current audio track, anything else a directory) and returns its number.
    // Unless raw, an audio type gets a converter when one is registered for it.
    int newTrack(const char* type, bool raw);
    // Appends n bytes of stream to the current track (through the converter when there is one).
    // "cannot store track"; the n bytes are consumed whatever fails. An audio track whose
    // decoder refuses it ("audio track not converted: ...") is dropped at once.
    void storeTrack(InputStream* stream, long long n);
    // A track from a file on the server: linked when it can be used as it is, else converted.
    void linkTrack(const char* path, const char* type);
    // Completes the current audio track (remaining samples, WAV header) and drops the converter.
    // A track the decoder could not convert is left empty ("audio track trackNNN.wav not
    // converted: ..."), so that a job refuses the session rather than leave it out.
    void closeAudioTrack();

    // The first track (after closing an audio track), then the following ones; an empty String
    // when there is none. Numbers without a track are passed over, and an audio track without
    // audio fails the walk: a job never writes fewer tracks than the session holds.
    String firstTrack();
    String nextTrack();

    // Writes the counts to the info file; false (and a log line at level 1) when it could not be
    // written.
    bool writeInfo();

    // The connection that opened the session.
    const String& getID() const { return id; }
    const String& getDirectory() const { return directory; }
    int getFiles() const { return files; }
    int getTracks() const { return tracks; }
    int getLinks() const { return links; }
    long long getTotal() const { return total; }
    const String& getCurrentTrack() const { return currentTrack; }
    int getCurrentTrackNumber() const { return currentTrackNumber; }
    bool hasOpenFile() const { return openFile >= 0; }

    // How a converter for an audio type is made (the external decoders by default); null
    // stores audio tracks as they arrive. Returns the factory used before.
    static TrackConverterFactory setConverterFactory(TrackConverterFactory factory);

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

private:
    void ensureDataTrack();
    void checkLinks(const char* name);
    String inTrack(const char* name) const;
    // Moves the finished upload to its name; false when that failed (logged).
    bool closeOpenFile();
    bool endFile(int mode, long long time);
    // Opens the upload of name; probe: first make sure the name can be created.
    void startUpload(const char* name, bool probe);
    // A stored file did not make it: its count and bytes are given back.
    void forgetFile(long long totalBefore);
    void discardOpenFile(long long totalBefore);
    // Writes the counts; flushed: replaced and flushed to disk, else rewritten in place. 0 or
    // the errno of the failure (logged).
    int saveInfo(bool flushed);
    void closeInfoFile();
    [[noreturn]] void refuseUnrecordedFile(int error);
    String partialPath() const;
    void checkLimit(long long length, const char* noDescriptorText, int fd) const;
    void copy(const char* data, int length, int fd);
    void copy2(InputStream* stream, int fd, long long n);
    // The pipe through which copy2 moves the stream's bytes into fd without copying them, or
    // null when they go through the buffer (not a plain socket stream, a file opened for
    // appending, no pipe to be had, or a socket that refused splicing before).
    SplicePipe* spliceTo(InputStream* stream, int fd);
    // Gives up splicing for this session after the socket refused it; returns null.
    SplicePipe* refuseSplice();
    void drainConverter();
    void dropAudioTrack();

    Store& store;                 // every write goes through it; it outlives the session
    int connectionNumber;         // its number in the store's waiting list
    String id;                    // session ID
    String directory;             // session directory
    int openFile;                 // descriptor of the file being uploaded, or -1
    String currentFile;           // path of the file being uploaded
    String currentTrack;          // path of the current track, "" for none
    int currentTrackNumber;       // number of the current track
    int files;                    // files created by putFileStart
    int tracks;                   // tracks created by newTrack
    long long total;              // bytes stored, each chunk rounded up to whole KB
    long long totalAtFileStart;   // total when the file being uploaded was started
    long long totalAtTrackStart;  // total before the current track was started
    bool uploadDiscarded;         // the last upload was discarded and putFileEnd has not said so
    int links;                    // symbolic links made by linkFile
    std::unique_ptr<TrackConverter> converter;  // converter of the audio track being stored
    int infoFile = -1;  // the info file, kept open for the updates after each stored file
    std::unique_ptr<char[]> buffer;    // chunk buffer of copy2
    std::unique_ptr<SplicePipe> pipe;  // copy2's pipe from the socket into the file, when made
    bool spliceRefused = false;        // the socket refused splicing: copy through the buffer
};
