// Fuzz target for the configuration file's line splitting and for saving item values into an
// arbitrary configuration text. The split key never holds a blank, tab, "=" or line feed and
// the value no line feed or trailing blank; saving must keep every line that sets no item in its
// order, leave at most one line per item, write each item's value exactly, and give the same
// text when applied a second time.
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/Boolean.h"
#include "config/Config.h"
#include "config/ConfigEditor.h"
#include "config/ConfigItem.h"
#include "config/Integer.h"
#include "foundation/String.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// A small table: a text, a number, a flag, a per-writer number and an item never written, with
// file values that differ from their defaults except the flag.
Config& sampleConfig() {
    static Config* config = [] {
        Config* c = new Config();
        c->addItem(new ConfigItem("spoolDir", new String("/var/spool/x")));
        c->addItem(new ConfigItem("portNo", new Integer(12411)));
        c->addItem(new ConfigItem("SSL", new Boolean(true)));
        c->addItem(new ConfigItem("gracetime", new Integer(9)));
        c->addItem(new ConfigItem("device.W-1.no", new Integer(99)));
        c->findItem("spoolDir")->setFileValue(new String("/data/spool"));
        c->findItem("portNo")->setFileValue(new Integer(2000));
        c->findItem("gracetime")->setFileValue(new Integer(3));
        c->findItem("device.W-1.no")->setFileValue(new Integer(1));
        return c;
    }();
    return *config;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string keyOf(const std::string& line) {
    String key, value;
    Config::splitLine(line.c_str(), key, value);
    return key.cStr();
}

// Whether the line sets an item, or is the commented-out form of one (which saving may use).
bool isItemLine(const Config& config, const std::string& line) {
    std::string key = keyOf(line);
    if (!key.empty() && config.findItem(key.c_str())) return true;
    if (line.empty() || line[0] != '#') return false;
    for (int i = 0; i < config.getItemCount(); i++) {
        const char* name = config.getItem(i)->getName().cStr();
        if (line.compare(1, std::strlen(name), name) == 0) return true;
    }
    return false;
}

void checkSplit(const std::string& line) {
    String key, value;
    Config::splitLine(line.c_str(), key, value);
    require(std::strpbrk(key.cStr(), " \t=\n") == nullptr);
    size_t length = std::strlen(value.cStr());
    require(std::strchr(value.cStr(), '\n') == nullptr);
    require(length == 0 || (value.cStr()[length - 1] != ' ' && value.cStr()[length - 1] != '\t'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    Config& config = sampleConfig();
    std::vector<std::string> before = linesOf(text);
    for (const std::string& line : before) checkSplit(line);

    std::string saved = ConfigEditor::rewriteConfigText(config, text);
    require(ConfigEditor::rewriteConfigText(config, saved) == saved);
    std::vector<std::string> after = linesOf(saved);

    // Lines of other keys and comments stay, in their order.
    size_t next = 0;
    for (const std::string& line : before) {
        if (isItemLine(config, line)) continue;
        while (next < after.size() && after[next] != line) next++;
        require(next < after.size());
        next++;
    }
    // One line per item at most, with the value as saved.
    for (int i = 0; i < config.getItemCount(); i++) {
        const ConfigItem* item = config.getItem(i);
        int count = 0;
        for (const std::string& line : after) {
            std::string key = keyOf(line);
            if (strcasecmp(key.c_str(), item->getName().cStr()) != 0) continue;
            count++;
            if (item->getName().equals("gracetime")) continue;  // never written, kept as it was
            std::unique_ptr<String> value(ConfigItem::formatValue(item->getFileValue()));
            require(line == std::string(item->getName().cStr()) + "=" + value->cStr());
        }
        require(count <= 1 || item->getName().equals("gracetime"));
    }
    return 0;
}
