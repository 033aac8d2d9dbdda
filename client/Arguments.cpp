// The command line of tukp (see Arguments.h): "--name value" and "--name=value", short options
// with their value attached or following, "--" ending the options, one command and its paths.
// An option the command does not use, an unknown option or word, and a value out of range are
// errors here, before the client connects.
#include "client/Arguments.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace tukp {

// Turns argv into a checked Options value. Parser walks the words once, left to right, and files
// each as a connection option, a job option, the command or a path. The tables of options and
// commands steer this: the first tells whether an option takes a value, the second which options
// and paths a command accepts. What depends on the command is checked after the walk, in finish()
// and then checkValues(), so options may stand before or after the command. Errors leave as
// UsageError from wherever they are found, and no partly filled Options reaches the caller.
const char* const usageText =
    "usage: tukp [-h HOST] [-p PORT] [--tls [--ca FILE | --insecure]] [--user U [--password P]]\n"
    "            [-v | -q] COMMAND [OPTIONS] [--] [PATH...]\n"
    "commands:\n"
    "  writers                      list the server's writers\n"
    "  sessions                     list your sessions kept on the server\n"
    "  burn PATH...                 upload directories, an ISO image or audio files and burn them\n"
    "  burn --open NAME             burn a session kept on the server\n"
    "  upload PATH... [--session N] upload into a session without burning\n"
    "  image PATH... -o FILE        build an ISO image of the files and save it (-o - : stdout)\n"
    "  blank [--fast]               blank a rewritable disc\n"
    "  copy                         copy a disc\n"
    "  read [--session NAME]        read a disc into a session on the server\n"
    "  status [--json] [--watch]    show what the writers do and which jobs wait\n"
    "options: --medium M  --speed N  --copies N  --verify  --volume-id V  --key K\n"
    "         --accept-key K  --multi  --no-joliet  --no-rock-ridge  --writer N|LABEL\n"
    "         --accept-medium  --session NAME  --dummy  --dao  --fast  -o FILE\n"
    "         --version  --help  (--name=value works as well)\n"
    "The password may also come from the environment variable TUKP_PASSWORD.\n";

namespace {

struct OptionSpec {
    const char* name;
    bool takesValue;
};

// takesValue decides whether the parser consumes the following word. A new option needs an entry
// here and its name in the list of each command that uses it: without the first it is unknown,
// without the second finish() refuses it.
const OptionSpec jobOptions[] = {
    {"medium", true},     {"speed", true},          {"copies", true},         {"volume-id", true},
    {"key", true},        {"accept-key", true},     {"writer", true},         {"session", true},
    {"open", true},       {"output", true},         {"verify", false},        {"multi", false},
    {"no-joliet", false}, {"no-rock-ridge", false}, {"accept-medium", false}, {"dummy", false},
    {"dao", false},       {"fast", false},          {"json", false},          {"watch", false},
};

struct CommandSpec {
    const char* name;
    bool paths;           // takes paths
    // Names are written as in jobOptions, without dashes, since uses() compares them as whole
    // words.
    const char* options;  // the job options it uses, blank-separated
};

const CommandSpec commands[] = {
    {"writers", false, ""},
    {"sessions", false, ""},
    {"burn", true,
     "medium speed copies verify volume-id key accept-key multi no-joliet no-rock-ridge writer "
     "accept-medium session open dummy dao"},
    {"upload", true, "session"},
    {"image", true, "output volume-id key no-joliet no-rock-ridge session"},
    {"blank", false, "fast writer medium speed accept-medium dummy"},
    {"copy", false, "medium speed copies verify writer accept-key accept-medium dummy dao"},
    {"read", false, "session writer medium accept-medium"},
    {"status", false, "json watch"},
};

// The spellings that canonicalMedium() hands back and mediumNames() lists, in this order.
const char* const media[] = {"CD-R", "CD-RW", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW", "DVD+R DL"};

const OptionSpec* findJobOption(const std::string& name) {
    for (const OptionSpec& option : jobOptions) {
        if (name == option.name) return &option;
    }
    return nullptr;
}

const CommandSpec* findCommand(const std::string& name) {
    for (const CommandSpec& command : commands) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

// The blanks added around both the list and the name make whole names match: "key" is not found
// inside "accept-key", nor "medium" inside "accept-medium", and the first and last names of a list
// need no special case.
bool uses(const CommandSpec& command, const std::string& option) {
    std::string list = std::string(" ") + command.options + " ";
    return list.find(" " + option + " ") != std::string::npos;
}

// At most nine digits, so the largest number, 999999999, fits an int and atoi cannot overflow in
// the callers. Signs, blanks and empty text fail; leading zeros and 0 itself pass, so callers
// check the lower bound themselves.
bool isNumber(const std::string& text) {
    return !text.empty() && text.size() < 10 &&
           text.find_first_not_of("0123456789") == std::string::npos;
}

// How the user writes a job option.
std::string shownName(const std::string& option) {
    return option == "output" ? "-o" : "--" + option;
}

std::string commandNames() {
    std::string names;
    for (const CommandSpec& command : commands) {
        // The list is empty only before the first name, so no comma leads it.
        if (!names.empty()) names += ", ";
        names += command.name;
    }
    return names;
}

// Walks argv: options in both forms, "--" and the words.
class Parser {
public:
    Parser(int argc, char** argv) : argc(argc), argv(argv) {}

    Options parse() {
        for (index = 1; index < argc; index++) {
            std::string word = argv[index];
            // A lone "-" is a word, not an option. After "--" this test comes out true for every
            // word, so a path such as "-x" gets through, and so does a second "--".
            if (endOfOptions || word == "-" || word.empty() || word[0] != '-') {
                addWord(word);
            } else if (word == "--") {
                endOfOptions = true;
            } else if (word.compare(0, 2, "--") == 0) {
                longOption(word.substr(2));
            } else {
                shortOption(word);
            }
        }
        return finish();
    }

private:
    void addWord(const std::string& word) {
        // The first word is the command wherever it stands, even after "--"; the words after it
        // are paths. Whether the command exists and takes paths is left to finish().
        if (options.command.empty()) {
            options.command = word;
        } else {
            options.paths.push_back(word);
        }
    }

    // The value of an option: after "=", or the next word.
    std::string valueOf(const std::string& shown, const std::string* attached) {
        // An attached value counts even when it is empty, as in "--key=".
        if (attached) return *attached;
        if (index + 1 >= argc) throw UsageError{shown + " needs a value"};
        // Moving index here keeps parse() from seeing the value as a word of its own. The next
        // word is taken whatever it looks like: "-o -" yields "-", and "--key --verify" makes
        // "--verify" the key.
        return argv[++index];
    }

    void longOption(const std::string& text) {
        // Only the first "=" separates: "--volume-id=A=B" gives the name "volume-id" and the value
        // "A=B".
        size_t equals = text.find('=');
        std::string name = text.substr(0, equals);
        std::string attachedValue = equals == std::string::npos ? "" : text.substr(equals + 1);
        // The null pointer tells "--key" (take the next word) from "--key=" (an empty value is
        // attached); the string alone could not show the difference.
        const std::string* attached = equals == std::string::npos ? nullptr : &attachedValue;
        std::string shown = "--" + name;
        // Ends the walk at once with the empty text that stands for help, so later words are not
        // looked at, while an error in an earlier word is reported first.
        if (name == "help") throw UsageError{""};
        // These flags belong to no command. They stay out of options.values, so finish() does not
        // test them against the command's list.
        if (name == "version" || name == "tls" || name == "insecure" || name == "verbose" ||
            name == "quiet") {
            if (attached) throw UsageError{shown + " takes no value"};
            if (name == "version") options.version = true;
            if (name == "tls") options.connection.tls = true;
            if (name == "insecure") options.connection.insecure = true;
            if (name == "verbose") options.verbose = true;
            if (name == "quiet") options.quiet = true;
            return;
        }
        if (name == "host" || name == "port" || name == "ca" || name == "user" ||
            name == "password") {
            connectionOption(name, valueOf(shown, attached));
            return;
        }
        const OptionSpec* option = findJobOption(name);
        if (!option) throw UsageError{"unknown option " + shown};
        if (!option->takesValue) {
            if (attached) throw UsageError{shown + " takes no value"};
            // The entry itself records the flag: has() is true while value() is empty.
            setJobOption(name, "");
            return;
        }
        setJobOption(name, valueOf(shown, attached));
    }

    // parse() has already taken out "-" and words starting with "--", so a letter follows the
    // dash. The rest of the word is the value: "-p80" equals "-p 80", but "-p=80" passes on "=80",
    // which is no valid port.
    void shortOption(const std::string& word) {
        char letter = word[1];
        std::string rest = word.substr(2);
        const std::string* attached = rest.empty() ? nullptr : &rest;
        std::string shown = word.substr(0, 2);
        switch (letter) {
            case 'h':
                connectionOption("host", valueOf(shown, attached));
                return;
            case 'p':
                connectionOption("port", valueOf(shown, attached));
                return;
            case 'u':
                connectionOption("user", valueOf(shown, attached));
                return;
            case 'o':
                setJobOption("output", valueOf(shown, attached));
                return;
            case 'v':
            case 'q':
                // Short flags cannot be joined: "-vq" arrives as "v" with "q" attached and is
                // refused.
                if (attached) throw UsageError{"unknown option " + word};
                (letter == 'v' ? options.verbose : options.quiet) = true;
                return;
            default:
                throw UsageError{"unknown option " + word};
        }
    }

    void connectionOption(const std::string& name, const std::string& value) {
        if (name == "host") options.connection.host = value;
        if (name == "ca") options.connection.caFile = value;
        if (name == "user") options.user = value;
        if (name == "password") options.password = value;
        if (name == "port") {
            // isNumber() comes first so that atoi sees digits only; "0" and "65536" then fail the
            // range.
            if (!isNumber(value) || std::atoi(value.c_str()) < 1 ||
                std::atoi(value.c_str()) > 65535) {
                throw UsageError{"invalid port " + value + " (1 to 65535)"};
            }
            options.connection.port = std::atoi(value.c_str());
        }
    }

    void setJobOption(const std::string& name, const std::string& value) {
        // A repeated option overwrites the earlier one: after "--speed 4 --speed 8" the value is
        // 8, and only that is checked.
        options.values[name] = value;
    }

    Options finish() {
        // Comes before the other checks so that "--version" works without a command. Errors met
        // during the walk have already been thrown.
        if (options.version) return options;
        if (options.verbose && options.quiet) throw UsageError{"-v and -q exclude each other"};
        if (options.command.empty()) throw UsageError{"no command given"};
        const CommandSpec* command = findCommand(options.command);
        if (!command) {
            throw UsageError{"unknown command " + options.command +
                             " (commands: " + commandNames() + ")"};
        }
        // The map is sorted by name, so of several unsuitable options the alphabetically first is
        // reported, not the first typed.
        for (const auto& option : options.values) {
            if (!uses(*command, option.first)) {
                throw UsageError{shownName(option.first) + " does not apply to " + options.command};
            }
        }
        if (!command->paths && !options.paths.empty()) {
            throw UsageError{options.command + " takes no arguments (got " + options.paths[0] +
                             ")"};
        }
        // Runs last, once each option is known to suit the command; checkValues() relies on that.
        checkValues();
        return options;
    }

    void checkValues() {
        if (options.has("medium")) {
            std::string medium = canonicalMedium(options.value("medium"));
            if (medium.empty()) {
                throw UsageError{"unknown medium " + options.value("medium") +
                                 " (media: " + mediumNames() + ")"};
            }
            // Callers get the canonical spelling, not the typed one: "dvd+r_dl" becomes "DVD+R
            // DL".
            options.values["medium"] = medium;
        }
        if (options.has("speed") &&
            (!isNumber(options.value("speed")) || std::atoi(options.value("speed").c_str()) < 1)) {
            throw UsageError{"--speed needs a number of 1 or more"};
        }
        if (options.has("copies") && (!isNumber(options.value("copies")) ||
                                      std::atoi(options.value("copies").c_str()) < 1)) {
            throw UsageError{"--copies needs a number of 1 or more"};
        }
        // Flags are left out because their value is always empty. So are medium, speed and copies,
        // whose checks above already refuse an empty value.
        for (const char* text :
             {"volume-id", "key", "accept-key", "writer", "session", "open", "output"}) {
            if (options.has(text) && options.value(text).empty()) {
                throw UsageError{shownName(text) + " needs a value that is not empty"};
            }
        }
        // Only burn lists "open", so the message can name that command outright.
        if (options.has("open") && !options.paths.empty()) {
            throw UsageError{"burn --open takes no paths"};
        }
        // An empty path list is fine for burn only with --open, where the session supplies the
        // content.
        if ((options.command == "burn" && !options.has("open")) || options.command == "upload" ||
            options.command == "image") {
            if (options.paths.empty()) {
                throw UsageError{options.command + " needs a directory or files"};
            }
        }
        if (options.command == "image" && !options.has("output")) {
            throw UsageError{"image needs -o FILE (or -o - for standard output)"};
        }
    }

    int argc;
    char** argv;
    // Starts past the program name; valueOf() also advances it, over values it consumes.
    int index = 1;
    bool endOfOptions = false;
    Options options;
};

}  // namespace

Options parseArguments(int argc, char** argv) {
    return Parser(argc, argv).parse();
}

std::string canonicalMedium(const std::string& typed) {
    std::string text = typed;
    // Lets a name with a blank be typed without quotes.
    for (char& c : text) {
        if (c == '_') c = ' ';
    }
    // Accepts the name without its blank too, in any case; the loop below would not match
    // "dvd+rdl".
    if (strcasecmp(text.c_str(), "DVD+RDL") == 0) text = "DVD+R DL";
    for (const char* medium : media) {
        // Compares whole names, so "dvd+r" cannot be taken for "DVD+R DL".
        if (strcasecmp(text.c_str(), medium) == 0) return medium;
    }
    return "";
}

std::string mediumNames() {
    std::string names;
    for (const char* medium : media) {
        if (!names.empty()) names += ", ";
        names += medium;
    }
    return names;
}

}  // namespace tukp
