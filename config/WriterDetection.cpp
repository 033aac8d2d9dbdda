// Writer and reader detection (see WriterDetection.h).
#include "config/WriterDetection.h"

#include "config/Config.h"

void detectWriters() {}

bool Config::canWrite(int writerIndex, const char* medium, int speed) const {
    return false;
}
