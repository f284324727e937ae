#pragma once

// A small command-line parser for the rasr subcommands: "--name value", "--name=value", flags,
// positional arguments and "--" to end the options.

#include <map>
#include <string>
#include <vector>

namespace rasr_cli {

struct OptionSpec {
    std::string name;       // without the leading "--"
    bool takesValue;        // false: a flag
    std::string valueName;  // shown in the help, e.g. "FILE"
    std::string help;
};

struct ParsedArgs {
    std::map<std::string, std::string> values;  // options with a value (the last one wins)
    std::map<std::string, bool> flags;          // flags that were given
    std::vector<std::string> positional;

    bool has(const std::string& name) const { return values.count(name) || flags.count(name); }
    std::string get(const std::string& name, const std::string& fallback = "") const;
    bool flag(const std::string& name) const { return flags.count(name) != 0; }
};

/// Options that carry a secret: refused wherever they appear, since every user of the machine can
/// read a process's command line. The values are never echoed back.
bool isSecretOption(const std::string& name);

/// Parses `args` (the words after the subcommand). Returns false with a one-line reason in
/// `error` for an unknown option, a missing value, a value given to a flag or a secret passed on
/// the command line.
bool parseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& known,
               ParsedArgs& out, std::string& error);

/// The options part of a --help text: one aligned line (or more) per option.
std::string formatOptions(const std::vector<OptionSpec>& known);

}  // namespace rasr_cli
