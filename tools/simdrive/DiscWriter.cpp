// The FIFO-fed, paced track writer (see DiscWriter.h).
// Untrusted input: source bytes, copied verbatim.
#include "DiscWriter.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Util.h"

namespace sim {

volatile sig_atomic_t writeInterrupted = 0;

static void onStopSignal(int) {
    writeInterrupted = 1;
}

void catchStopSignals() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onStopSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

namespace {

// A ring buffer filled by a reader thread from the source descriptor.
class Fifo {
public:
    Fifo(int fd, long long limit, size_t size) : fd(fd), limit(limit), ring(size) {}

    void start() {
        reader = std::thread([this] { fill(); });
    }

    // Ends the reader. Returns false when the reader may still be blocked reading the source
    // (the write stopped early): it is then left running and the Fifo must not be destroyed.
    bool stop() {
        bool finished;
        {
            std::lock_guard<std::mutex> g(lock);
            stopping = true;
            finished = eof;
        }
        changed.notify_all();
        if (!reader.joinable()) return true;
        if (finished) {
            reader.join();
            return true;
        }
        reader.detach();
        return false;
    }

    // Waits until the buffer is full or the source has ended (the writer starts only then).
    void waitFull() {
        std::unique_lock<std::mutex> g(lock);
        while (used < ring.size() && !eof && !writeInterrupted) {
            changed.wait_for(g, std::chrono::milliseconds(100));
        }
    }

    // Takes up to max bytes; 0 at the end of the source. With refill set the writer waits for a
    // full buffer each time: an unthrottled writer then behaves like a real one, which is slower
    // than any ordinary source.
    size_t take(char* out, size_t max, long* empties, bool refill) {
        std::unique_lock<std::mutex> g(lock);
        if (used == 0 && !eof) (*empties)++;
        // Waits in short steps so that a stop request is seen while the source is silent.
        auto ready = [&] { return (refill ? used == ring.size() : used > 0) || eof; };
        while (!ready()) {
            if (writeInterrupted) return 0;
            changed.wait_for(g, std::chrono::milliseconds(100));
        }
        size_t n = std::min(max, used);
        size_t first = std::min(n, ring.size() - head);
        memcpy(out, ring.data() + head, first);
        memcpy(out + first, ring.data(), n - first);
        head = (head + n) % ring.size();
        used -= n;
        gets++;
        changed.notify_all();
        return n;
    }

    int percent() {
        std::lock_guard<std::mutex> g(lock);
        if (eof) return 100;  // everything that is left is already in the buffer
        return static_cast<int>(used * 100 / ring.size());
    }

    long readCount() {
        std::lock_guard<std::mutex> g(lock);
        return puts;
    }
    long fullCount() {
        std::lock_guard<std::mutex> g(lock);
        return fulls;
    }
    long getCount() {
        std::lock_guard<std::mutex> g(lock);
        return gets;
    }
    long long totalRead() {
        std::lock_guard<std::mutex> g(lock);
        return readTotal;
    }

private:
    void fill() {
        std::vector<char> chunk(64 * 1024);
        for (;;) {
            size_t want = chunk.size();
            {
                std::unique_lock<std::mutex> g(lock);
                if (used == ring.size()) fulls++;
                changed.wait(g, [this] { return used < ring.size() || stopping; });
                if (stopping) return;
                want = std::min(want, ring.size() - used);
                if (limit >= 0)
                    want = static_cast<size_t>(
                        std::min<long long>(static_cast<long long>(want), limit - readTotal));
                if (want == 0) {
                    eof = true;
                    changed.notify_all();
                    return;
                }
            }
            ssize_t n = read(fd, chunk.data(), want);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard<std::mutex> g(lock);
            if (n <= 0) {
                eof = true;
                changed.notify_all();
                return;
            }
            size_t tail = (head + used) % ring.size();
            size_t count = static_cast<size_t>(n);
            size_t first = std::min(count, ring.size() - tail);
            memcpy(ring.data() + tail, chunk.data(), first);
            memcpy(ring.data(), chunk.data() + first, count - first);
            used += static_cast<size_t>(n);
            readTotal += n;
            puts++;
            changed.notify_all();
        }
    }

    int fd;
    long long limit;
    std::vector<char> ring;
    size_t head = 0;
    size_t used = 0;
    bool eof = false;
    bool stopping = false;
    long puts = 0, gets = 0, fulls = 0;
    long long readTotal = 0;
    std::mutex lock;
    std::condition_variable changed;
    std::thread reader;
};

bool writeAll(int fd, const char* data, size_t n, off_t offset) {
    size_t done = 0;
    while (done < n) {
        ssize_t w = pwrite(fd, data + done, n - done, offset + static_cast<off_t>(done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

bool writeZeros(int fd, off_t offset, long long count, bool dryRun) {
    if (dryRun || count <= 0) return true;
    std::vector<char> zeros(64 * 1024, 0);
    while (count > 0) {
        size_t n =
            static_cast<size_t>(std::min<long long>(count, static_cast<long long>(zeros.size())));
        if (!writeAll(fd, zeros.data(), n, offset)) return false;
        offset += static_cast<off_t>(n);
        count -= static_cast<long long>(n);
    }
    return true;
}

WriteResult writeTrack(const WriteJob& job) {
    WriteResult r;
    Fifo* fifoPointer = new Fifo(job.inFd, job.limit, job.fifoSize);
    Fifo& fifo = *fifoPointer;
    fifo.start();
    fifo.waitFull();
    std::vector<char> chunk(64 * 1024);
    double start = monotonicSeconds();
    long long nextReport = job.progressStep;
    bool stalled = false;
    for (;;) {
        if (writeInterrupted) {
            r.interrupted = true;
            break;
        }
        size_t n = fifo.take(chunk.data(), chunk.size(), &r.empties, job.rate <= 0);
        if (n == 0) break;
        r.bytesRead += static_cast<long long>(n);
        if (job.failAfter >= 0 && r.bytesWritten + static_cast<long long>(n) > job.failAfter) {
            r.writeError = true;
            break;
        }
        if (job.maxBytes >= 0 && r.bytesWritten + static_cast<long long>(n) > job.maxBytes) {
            r.endOfMedium = true;
            break;
        }
        if (!job.dryRun && !writeAll(job.outFd, chunk.data(), n,
                                     job.outOffset + static_cast<off_t>(r.bytesWritten))) {
            r.writeError = true;
            break;
        }
        r.bytesWritten += static_cast<long long>(n);
        if (!stalled && job.stallAfter >= 0 && r.bytesWritten >= job.stallAfter) {
            stalled = true;
            double until = monotonicSeconds() + job.stallSeconds;
            while (monotonicSeconds() < until) usleep(100000);
        }
        if (job.rate > 0) {
            double due = static_cast<double>(r.bytesWritten) / (job.rate * job.unitBytesPerSecond);
            double ahead = due - (monotonicSeconds() - start);
            if (ahead > 0) usleep(static_cast<useconds_t>(ahead * 1e6));
        }
        int percent = fifo.percent();
        r.minFifo = std::min(r.minFifo, percent);
        if (r.bytesWritten >= nextReport && job.onProgress) {
            WriteProgress p;
            p.bytes = r.bytesWritten;
            p.fifoPercent = percent;
            double elapsed = std::max(monotonicSeconds() - start, 1e-6);
            p.speedX = static_cast<double>(r.bytesWritten) / elapsed / job.unitBytesPerSecond;
            job.onProgress(p);
            while (nextReport <= r.bytesWritten) nextReport += job.progressStep;
        }
    }
    bool joined = fifo.stop();
    r.seconds = monotonicSeconds() - start;
    r.puts = fifo.readCount();
    r.gets = fifo.getCount();
    r.fulls = fifo.fullCount();
    // A reader still blocked on the source keeps using the FIFO until the process ends.
    if (joined) delete fifoPointer;
    return r;
}

}  // namespace sim
