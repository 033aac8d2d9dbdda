// The budget of served connections. Untrusted input: the peer address (a map key). Failures:
// none.
#include "daemon/ConnectionBudget.h"

#include <sys/resource.h>

#include <algorithm>

#include "net/SocketCloser.h"

namespace {
// Kept back for jobs and files: an eighth of the limit, at least this many.
constexpr long minimumReserve = 64;

long currentSoftLimit() {
    struct rlimit files;
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 1024;
    if (files.rlim_cur == RLIM_INFINITY) return 1L << 20;
    return static_cast<long>(files.rlim_cur);
}

}  // namespace

long ConnectionBudget::raiseDescriptorLimit() {
    struct rlimit files;
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    return currentSoftLimit();
}

long ConnectionBudget::reserveOf(long descriptorLimit) {
    return std::max(minimumReserve, descriptorLimit / 8);
}

long ConnectionBudget::connectionsFor(long descriptorLimit) {
    // Answered web connections linger a while after their thread has gone back to accepting.
    long lingering = std::min<long>(SocketCloser::maxLingering(), descriptorLimit / 4);
    long usable = descriptorLimit - reserveOf(descriptorLimit) - lingering;
    return std::max(1L, std::min<long>(maxConnections, usable / descriptorsPerConnection));
}

ConnectionBudget::Verdict ConnectionBudget::admit(const std::string& peer, int perPeer) {
    long limit = connectionsFor(currentSoftLimit());
    std::lock_guard<std::mutex> guard(lock);
    if (total >= limit) return Verdict::busy;
    int& fromPeer = perPeerCount[peer];
    if (perPeer > 0 && fromPeer >= perPeer) {
        if (fromPeer == 0) perPeerCount.erase(peer);
        return Verdict::peerBusy;
    }
    fromPeer++;
    total++;
    return Verdict::admitted;
}

void ConnectionBudget::release(const std::string& peer) {
    std::lock_guard<std::mutex> guard(lock);
    auto found = perPeerCount.find(peer);
    if (found == perPeerCount.end()) return;
    total--;
    if (--found->second <= 0) perPeerCount.erase(found);
}

int ConnectionBudget::served() const {
    std::lock_guard<std::mutex> guard(lock);
    return total;
}

ConnectionBudget& theConnectionBudget() {
    static ConnectionBudget* budget = new ConnectionBudget();  // threads outlive exit
    return *budget;
}
