// The table of medium kinds (see Media.h).
#include "Media.h"

namespace sim {

// Holds the fixed table of medium types and finds rows in it by exact, case-sensitive name. The
// rows have static storage, so a returned pointer stays valid for the whole run and must not be
// freed. Row order is also the order of the names in messages.
static const MediumKind kinds[] = {
    {"CD-R", 0x0009, "CD-R", 359849, false, false, false, 0x09, "CD-R", 153600},
    {"CD-RW", 0x000A, "CD-RW", 359849, false, true, false, 0x0A, "CD-RW", 153600},
    {"DVD-R", 0x0011, "DVD-R sequential recording", 2298496, true, false, false, 0x11,
     "DVD-R Sequential", 1385000},
    {"DVD-RW", 0x0014, "DVD-RW sequential recording", 2298496, true, true, false, 0x14,
     "DVD-RW Sequential", 1385000},
    {"DVD+R", 0x001B, "DVD+R", 2295104, true, false, false, 0x1B, "DVD+R", 1385000},
    {"DVD+RW", 0x001A, "DVD+RW", 2295104, true, true, true, 0x1A, "DVD+RW", 1385000},
    {"DVD-RAM", 0x0012, "DVD-RAM", 2236704, true, true, true, 0x12, "DVD-RAM", 1385000},
    {"DVD+R_DL", 0x002B, "DVD+R/DL", 4173824, true, false, false, 0x2B, "DVD+R Double Layer",
     1385000},
};

const MediumKind* findMedium(const std::string& name) {
    for (const MediumKind& k : kinds) {
        if (name == k.name) return &k;
    }
    // Two other spellings share the double-layer row; the recursion ends at once because that name
    // is in the table.
    if (name == "DVD+R-DL" || name == "DVD+RDL") return findMedium("DVD+R_DL");
    return nullptr;
}

std::string mediumNames() {
    std::string names;
    for (const MediumKind& k : kinds) {
        if (!names.empty()) names += " ";
        names += k.name;
    }
    return names;
}

}  // namespace sim
