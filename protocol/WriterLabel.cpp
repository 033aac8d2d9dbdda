// The label of a writer as the clients, the writer queues and the status pages name it. No
// untrusted input: the inquiry text comes from the writer detection.
#include <memory>

#include "config/WriterRecord.h"
#include "protocol/Commands.h"

namespace {

// Longest writer label: number, blank and inquiry text are cut to this many characters.
constexpr int maxLabelLength = 27;

}  // namespace

String writerLabel(const WriterRecord& writer) {
    String label;
    label.append(writer.no).append(" ").append(writer.inquiry);
    if (label.length() <= maxLabelLength) return label;
    std::unique_ptr<String> cut(label.substring(0, maxLabelLength));
    return *cut;
}
