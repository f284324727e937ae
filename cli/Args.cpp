/*
 * Sorts command-line words into flags, values and positional words by a table of known options,
 * and prints the same table as help text. Parsing stops at the first error, and what was stored
 * before it stays in the result. Options that would carry a secret are refused by name before the
 * table is consulted, so listing one there does not enable it.
 */
#include "Args.h"

#include <algorithm>

#include "Output.h"

namespace rasr_cli {

// The fallback is for an absent option only: "--name=" stores an empty value, and that is what
// comes back.
std::string ParsedArgs::get(const std::string& name, const std::string& fallback) const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
}

bool isSecretOption(const std::string& name) {
    static const char* const kSecret[] = {
        "token",  "secret-key",        "sk",           "password", "secret", "user-token",
        "passwd", "secret-access-key", "access-secret"};
    return std::find(std::begin(kSecret), std::end(kSecret), name) != std::end(kSecret);
}

namespace {

std::string secretAdvice(const std::string& name) {
    if (name == "password" || name == "passwd") {
        return "use RASR_PASSWORD, --password-file FILE, or type it at the prompt";
    }
    if (name == "token" || name == "user-token") return "use RASR_TOKEN or --token-file FILE";
    return "use RASR_SECRET_KEY or --secret-key-file FILE";
}

}  // namespace

bool parseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& known,
               ParsedArgs& out, std::string& error) {
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        // A lone "-" and single-dash words such as "-5" count as positional.
        if (optionsEnded || word.size() < 2 || word.compare(0, 2, "--") != 0) {
            out.positional.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        std::string name = word.substr(2);
        std::string value;
        bool inlineValue = false;
        // Only the first '=' splits, so "--a=b=c" gives name "a" and value "b=c".
        const size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            inlineValue = true;
        }
        // Tested after the split so that "--token=abc" and "--token abc" are both refused, and the
        // message repeats the name without the value.
        if (isSecretOption(name)) {
            error = "--" + name +
                    " is not accepted: the command line of a process is visible to every user of "
                    "the machine (ps); " +
                    secretAdvice(name);
            return false;
        }
        auto match = std::find_if(known.begin(), known.end(),
                                  [&](const OptionSpec& s) { return s.name == name; });
        if (match == known.end()) {
            error = "unknown option --" + shortened(name);
            return false;
        }
        if (!match->takesValue) {
            if (inlineValue) {
                error = "--" + name + " takes no value";
                return false;
            }
            out.flags[name] = true;
            continue;
        }
        if (!inlineValue) {
            if (i + 1 >= args.size()) {
                error = "--" + name + " needs a value (" + match->valueName + ")";
                return false;
            }
            // The next word is taken whatever it looks like, even one starting with "--".
            value = args[++i];
        }
        // A repeated option overwrites the earlier value, so the last one wins.
        out.values[name] = value;
    }
    return true;
}

std::string formatOptions(const std::vector<OptionSpec>& known) {
    std::string text;
    for (const OptionSpec& s : known) {
        std::string left = "  --" + s.name;
        if (s.takesValue) left += " " + s.valueName;
        // Up to 27 characters leave at least one space before the help column; longer names push
        // the help onto the next line.
        if (left.size() < 28) {
            left.resize(28, ' ');
        } else {
            left += "\n" + std::string(28, ' ');
        }
        // Help text wrapped at 80 columns, continuation lines under the first.
        std::string line;
        size_t at = 0;
        bool first = true;
        while (at < s.help.size()) {
            size_t end = s.help.size();
            // 52 is what 80 columns leave after the 28-column margin. The break goes at the last
            // space within reach; a word too long for that runs over to the next space or the end.
            if (end - at > 52) {
                end = s.help.rfind(' ', at + 52);
                if (end == std::string::npos || end <= at) end = s.help.find(' ', at + 52);
                if (end == std::string::npos) end = s.help.size();
            }
            text += (first ? left : std::string(28, ' ')) + s.help.substr(at, end - at) + "\n";
            first = false;
            at = end < s.help.size() ? end + 1 : end;
        }
        // An option with empty help never enters the loop, so its name is printed here.
        if (first) text += left + "\n";
    }
    return text;
}

}  // namespace rasr_cli
