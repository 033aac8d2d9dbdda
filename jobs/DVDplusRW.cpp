// DVD additions of the connection. Untrusted input: the medium name a client asks for (only
// compared with the names of the writer table). Failures throw Exception.
#include "jobs/DVDplusRW.h"

#include <cstring>
#include <string>

#include "foundation/Exception.h"
#include "foundation/Log.h"

namespace {

// Decides which DVD types can be written and reads the medium type and blank state from tool
// output. A type number from 0 to 5 ties a speed field here to the name at the same index in
// dvdTypes, so both orders must change together. getSupportedMedia joins the names whose speed is
// not 0, and requireFeature searches that list for the requested name. DvdMediaInfo is separate
// and gathers its result line by line.
int speedFor(const WriterRecord& writer, int type) {
    switch (type) {
        case 0:
            return writer.DVD_R;
        case 1:
            return writer.DVD_RW;
        case 2:
            return writer.DVDplusR;
        case 3:
            return writer.DVDplusRW;
        case 4:
            return writer.DVD_RAM;
        default:
            return writer.DVDplusR_DL;
    }
}

const char* const dvdTypes[] = {"DVD-R", "DVD-RW", "DVD+R", "DVD+RW", "DVD-RAM", "DVD+R_DL"};

}  // namespace

String getSupportedMedia(const ConfigSnapshot& settings) {
    std::string list;
    for (const WriterRecord& writer : settings.writers) {
        for (int type = 0; type < 6; type++) {
            // The trailing separator keeps the duplicate test exact: "DVD-R, " is not found inside
            // "DVD-RW, ", though "DVD-R" would be.
            std::string item = std::string(dvdTypes[type]) + ", ";
            if (speedFor(writer, type) != 0 && list.find(item) == std::string::npos) list += item;
        }
    }
    // Drops the last ", "; with no DVD writer the list stays empty.
    if (list.size() > 2) list.resize(list.size() - 2);
    theLog().print(5, temp.append("getSupportedMedia(): <").append(list.c_str()).append(">"));
    return String(list.c_str());
}

DVDplusRW::DVDplusRW(Socket* socket, ServerContext& context) : Server(socket, context) {}

DVDplusRW::~DVDplusRW() = default;

void DVDplusRW::requireFeature(const char* name) {
    // Holding one snapshot makes the switch and the writer list come from the same configuration.
    ConfigSnapshotPtr settings = this->settings();
    if (!settings->flag("DVDSupport")) {
        throw new Exception(temp.append(name).append(" support disabled!"));
    }
    // Whole entries of the list are compared: a part of a name ("RW") is not a medium.
    std::string list = std::string(", ") + getSupportedMedia(*settings).cStr() + ",";
    std::string wanted = std::string(", ") + name + ",";
    if (list.find(wanted) == std::string::npos) {
        throw new Exception(temp.append("No ").append(name).append(" writer available!"));
    }
}

// Results add up over the calls and blank is never reset, so each run needs its own object, fed in
// output order.
void DvdMediaInfo::handleLine(const char* line) {
    static const struct {
        const char* marker;
        const char* type;
    } markers[] = {{"1Ah, DVD+RW", "DVD+RW"}, {"1Bh, DVD+R", "DVD+R"}, {"2Bh, DVD+R D", "DVD+R_DL"},
                   {"DVD-RAM", "DVD-RAM"},    {"DVD-RW", "DVD-RW"},    {"DVD-R", "DVD-R"}};
    if (std::strstr(line, "non-DVD media mounted") != nullptr) {
        type.assign("CD-R");
    } else if (std::strstr(line, "Mounted Media:") != nullptr) {
        // The first match wins, so "DVD-RAM" and "DVD-RW" must stand before their common prefix
        // "DVD-R".
        for (const auto& m : markers) {
            if (std::strstr(line, m.marker) == nullptr) continue;
            type.assign(m.type);
            break;
        }
    } else if (std::strstr(line, "Disc status:") != nullptr) {
        if (std::strstr(line, "blank") != nullptr) blank = true;
    } else if (std::strstr(line, "Track State:") != nullptr) {
        // Only the first track tells whether anything was written.
        if (++trackStates == 1 && std::strstr(line, "blank") != nullptr) blank = true;
    }
}
