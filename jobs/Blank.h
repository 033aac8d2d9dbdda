// The blanking of a rewritable disc: the "blank" job (runBlankJob in jobs/Jobs.h) and the CD
// blanking run (Server::run_cdrecordBlank). cdrecord says nothing while it blanks, so the
// client's progress comes from an estimate of the blanking time; the two computations of that
// estimate are here so they can be checked without a drive.
#pragma once

// Seconds a blanking in mode takes, with a margin: 240 / speed + 9 for a fast blank; for the
// other modes totalBlocks / 75 / speed + 9 when the medium's size is known (totalBlocks > 0),
// else 4800; then times 12 / 10. A speed below 1 counts as 1.
int blankEstimateSeconds(const char* mode, int writeSpeed, int totalBlocks);

// Seconds a blanking may go without a line from cdrecord before the drive counts as hung:
// twice the estimate and ten minutes more, so a slow drive is never cut short.
long long blankSilenceLimitSeconds(int estimateSeconds);

// Percent shown after elapsedSeconds of an estimated blanking: elapsed * 100 / estimate, held
// at 99 once it reaches 100 (only the tool's end makes it 100).
double blankPercent(long long elapsedSeconds, int estimateSeconds);
