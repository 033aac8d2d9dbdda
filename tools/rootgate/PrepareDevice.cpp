// The root gate's "prepareDevice". Untrusted input: the device path and the user id text from
// the command line, and whatever the path names (symbolic links, other devices, files of
// other users, directories swapped for links while the gate runs). The path is opened once,
// with the caller's own rights; where the node lies is read back through that descriptor, and
// the check and the change act on that one open node, so a path swapped in between cannot
// redirect them.
// Only the owner change and the mode change run with the privilege.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tools/rootgate/Requests.h"
#include "tools/setuid/ArgumentText.h"
#include "tools/setuid/Identity.h"
#include "tools/setuid/OpenedNode.h"
#include "tools/setuid/OutputLine.h"

namespace {

// Owner uid and u+rw for the opened node; the privileged part of the command.
bool giveToUser(const OpenedNode& node, uid_t uid, mode_t mode) {
    auto change = [&] {
        // An O_PATH descriptor cannot be given to fchmod; its /proc name reaches the same node.
        return fchownat(node.fd(), "", uid, static_cast<gid_t>(-1), AT_EMPTY_PATH) == 0 &&
               chmod(node.procName().c_str(), mode) == 0;
    };
    return withPrivilege(change, false);
}

}  // namespace

int prepareDevice(const char* device, const char* uidText, bool allowPlainFile) {
    unsigned long long uidValue;
    if (!parseDecimal(uidText, 0xfffffffeULL, uidValue))
        return refuse("prepareDevice: refused: invalid user id \"%s\"", uidText);
    uid_t uid = static_cast<uid_t>(uidValue);
    if (uid != Privileges::callerUid())
        return refuse("prepareDevice: refused: user id %s is not the caller's", uidText);
    if (!isAbsolutePath(device))
        return refuse("prepareDevice: refused: \"%s\" is not an absolute device path", device);
    // Opened once, with the caller's rights: the gate never looks where the caller cannot, and
    // every later check and change acts on this descriptor, never on the path again.
    OpenedNode node;
    if (!node.open(device))
        return refuse("prepareDevice: cannot find %s: %s", device, std::strerror(errno));
    std::string place;
    if (!node.known() || !node.place(place))
        return refuse("prepareDevice: refused: %s changed while it was opened", device);
    const char* resolved = place.c_str();
    const struct stat& st = node.status();
    bool drive = isCdromBlockNode(st) || isCdromGenericNode(st);
    bool underDev = std::strncmp(resolved, "/dev/", 5) == 0;
    bool accepted = (drive && underDev) || (S_ISREG(st.st_mode) && allowPlainFile);
    if (!accepted) return refuse("prepareDevice: refused: %s is not a CD/DVD drive", resolved);
    // Only the permission bits are kept: no set-id bit survives a change made as root.
    mode_t mode = static_cast<mode_t>((st.st_mode & 0777) | S_IRUSR | S_IWUSR);
    bool changed = giveToUser(node, uid, mode);
    int savedErrno = errno;
    if (!Privileges::dropPermanently()) return gatePrivilege;
    if (!changed)
        return refuse("prepareDevice: cannot change %s: %s", resolved, std::strerror(savedErrno));
    report("prepareDevice: %s belongs to user %u now", resolved, static_cast<unsigned>(uid));
    return gateOk;
}
