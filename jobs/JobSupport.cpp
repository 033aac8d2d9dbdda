// The gracetime setting as the cdrecord runs of the writing, copy and blank jobs pass it on.
// Untrusted input: none (the configuration is checked when it is read).
#include "jobs/JobSupport.h"

#include "config/Config.h"
#include "config/Integer.h"

bool gracetimeChanged(int& value) {
    ConfigItem* item = theConfig().findItem("gracetime");
    if (item == nullptr || !item->isInteger()) return false;
    if (ConfigItem::sameValue(item->getFileValue(), item->getDefaultValue())) return false;
    value = static_cast<const Integer*>(item->getFileValue())->getValue();
    return true;
}
