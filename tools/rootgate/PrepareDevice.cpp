// The root gate's "prepareDevice". Untrusted input: the device path and the user id text from
// the command line, and whatever the path names (symbolic links, other devices, files of
// other users, directories swapped for links while the gate runs). The path is opened once,
// with the caller's own rights; where the node lies is read back through that descriptor, and
// the check and the change act on that one open node, so a path swapped in between cannot
// redirect them.
// Only the owner change and the mode change run with the privilege.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tools/rootgate/Requests.h"
#include "tools/setuid/ArgumentText.h"
#include "tools/setuid/Identity.h"
#include "tools/setuid/OpenedNode.h"
#include "tools/setuid/OutputLine.h"

int prepareDevice(const char* device, const char* uidText, bool allowPlainFile) {
    uid_t uid;
    if (!parseUserId(uidText, uid))
        return refuse("prepareDevice: refused: invalid user id \"%s\"", uidText);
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
    bool changed = node.giveToUser(uid);
    if (!Privileges::dropPermanently()) return gatePrivilege;
    if (!changed)
        return refuse("prepareDevice: cannot change %s: %s", resolved, std::strerror(errno));
    report("prepareDevice: %s belongs to user %u now", resolved, static_cast<unsigned>(uid));
    return gateOk;
}
