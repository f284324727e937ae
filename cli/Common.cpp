/*
 * Turns a command's words and the RASR_* environment variables into checked settings, and prints
 * the messages and output that go with them. readPreamble drives the work: a CommandShape says
 * which steps apply, each step fills part of a Preamble, and the first status other than kGoOn is
 * returned at once. The checks that return bool put one line in `error`, which readPreamble and
 * its steps hand to usageError. Options are looked up by literal name, so the option tables and
 * those lookups must agree.
 */
#include "Common.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "Output.h"
#include "Secrets.h"
#include "common/ProxySetting.h"

namespace rasr_cli {

Credentials::~Credentials() {
    std::fill(token.begin(), token.end(), '\0');
    std::fill(secretKey.begin(), secretKey.end(), '\0');
}

std::vector<OptionSpec> serviceOptions() {
    return {
        {"service-host", true, "URL",
         "the service, wss://HOST[:PORT] or https://HOST[:PORT] (env RASR_SERVICE_HOST)"},
        {"project", true, "ID", "project id, part of the endpoint path (env RASR_PROJECT)"},
        {"ca", true, "FILE",
         "PEM bundle of trusted roots used instead of the system's (env RASR_CA_FILE)"},
        proxyOption(),
    };
}

// readPreamble searches a command's options for the name "proxy" to decide whether a proxy applies
// at all. Renaming it here alone would leave out.proxy empty even with RASR_PROXY set.
OptionSpec proxyOption() {
    return {"proxy", true, "URL",
            "tunnel through this HTTP proxy, http://HOST[:PORT] (env RASR_PROXY, which may also "
            "carry USER:PASSWORD@); none unless given"};
}

std::vector<OptionSpec> credentialOptions() {
    return {
        {"token-file", true, "FILE",
         "read the identity token from FILE (- = stdin); or set RASR_TOKEN"},
        {"access-key", true, "AK",
         "sign requests with this access key (env RASR_ACCESS_KEY) and the secret key from "
         "RASR_SECRET_KEY or --secret-key-file"},
        {"secret-key-file", true, "FILE", "read the secret key from FILE (- = stdin)"},
    };
}

// Presence decides, not content: an option given with an empty value still hides the environment
// variable, and the result is "".
std::string optionOrEnv(const ParsedArgs& args, const std::string& name, const char* env) {
    if (args.values.count(name)) return args.get(name);
    return envValue(env);
}

namespace {

// An empty `file` selects the environment variable. A warning from the file is printed and the
// secret is still used. On false, `secret` may already hold the rejected value, so callers must
// not go on with it.
bool secretFrom(const std::string& file, const char* env, const Io& io, std::string& secret,
                std::string& error, const std::string& what) {
    if (!file.empty()) {
        std::string warning;
        if (!readSecretFile(file, secret, error, warning)) return false;
        if (!warning.empty()) complain(io, "warning: " + warning);
    } else {
        secret = envValue(env);
    }
    // Checked after both branches, so a secret from the environment meets the same rule as one
    // from a file.
    if (hasControl(secret)) {
        error = "the " + what + " holds control characters";
        return false;
    }
    return true;
}

}  // namespace

// Options beat the environment, and within the environment the token beats the key: with
// RASR_TOKEN and RASR_ACCESS_KEY both set the token is used, but adding --access-key switches to
// keys. creds.useKeys records which fields were filled. Only two conflicting options are an error;
// conflicting variables are settled by this order.
bool resolveCredentials(const ParsedArgs& args, const Io& io, Credentials& creds,
                        std::string& error) {
    const bool tokenFile = args.values.count("token-file") != 0;
    const bool keyGiven = args.values.count("access-key") != 0;
    if (tokenFile && keyGiven) {
        error = "give either --token-file or --access-key, not both";
        return false;
    }
    // A variable that is set but empty counts as not set, so RASR_TOKEN="" does not keep
    // RASR_ACCESS_KEY from being used.
    const bool envToken = !envValue("RASR_TOKEN").empty();
    const bool envKey = !envValue("RASR_ACCESS_KEY").empty();
    if (tokenFile || (!keyGiven && envToken)) {
        creds.useKeys = false;
        if (!secretFrom(args.get("token-file"), "RASR_TOKEN", io, creds.token, error, "token")) {
            return false;
        }
        return true;
    }
    if (keyGiven || envKey) {
        creds.useKeys = true;
        creds.accessKey = optionOrEnv(args, "access-key", "RASR_ACCESS_KEY");
        // The empty case arises when --access-key itself is given an empty value, since keyGiven
        // is true then and RASR_ACCESS_KEY is not consulted.
        if (creds.accessKey.empty() || hasControl(creds.accessKey)) {
            error = "the access key is empty or holds control characters";
            return false;
        }
        if (!secretFrom(args.get("secret-key-file"), "RASR_SECRET_KEY", io, creds.secretKey, error,
                        "secret key")) {
            return false;
        }
        // secretFrom accepts an unset variable and yields "", so a missing secret key has to be
        // caught here.
        if (creds.secretKey.empty()) {
            error = "no secret key: set RASR_SECRET_KEY or use --secret-key-file FILE";
            return false;
        }
        return true;
    }
    error =
        "no credentials: set RASR_TOKEN (or use --token-file FILE), or give --access-key AK "
        "(or RASR_ACCESS_KEY) with RASR_SECRET_KEY (or --secret-key-file FILE)";
    return false;
}

bool serviceBase(const std::string& given, bool websocket, std::string& base, std::string& error) {
    std::string rest = given;
    const size_t sep = given.find("://");
    if (sep != std::string::npos) {
        const std::string scheme = given.substr(0, sep);
        if (scheme != "wss" && scheme != "https") {
            error = "service host " + shortened(given) +
                    ": the service is reached over TLS only; use wss:// or https://";
            return false;
        }
        rest = given.substr(sep + 3);
    }
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.empty() || rest.find_first_of("/?#@ ") != std::string::npos || hasControl(rest)) {
        error = "service host '" + shortened(given) + "' is not of the form wss://HOST[:PORT]";
        return false;
    }
    base = (websocket ? "wss://" : "https://") + rest;
    return true;
}

bool checkProject(const std::string& project, std::string& error) {
    if (project.empty()) {
        error = "no project: use --project ID or set RASR_PROJECT";
        return false;
    }
    // Explicit ranges keep the test independent of the locale, which isalnum would not be.
    const bool ok = std::all_of(project.begin(), project.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
    if (!ok) {
        error = "project id '" + shortened(project) +
                "' may hold only letters, digits, '.', '_' and '-'";
        return false;
    }
    // Both names pass the character test above, so they need their own check. Only the whole id
    // counts: "a..b" is accepted.
    if (project == "." || project == "..") {
        error = "project id '" + project + "' is not a project: a URL path drops it";
        return false;
    }
    return true;
}

// The limit keeps an accepted value within a 32-bit int: the largest is 999999999, below
// 2147483647. Signs, spaces and the empty string are refused.
bool isWholeNumber(const std::string& text) {
    return !text.empty() && text.size() <= 9 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool hasControl(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would compare below 0x20;
        // without the cast, UTF-8 text would count as control characters.
        const unsigned char u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

bool resolveProxy(const ParsedArgs& args, std::string& proxy, std::string& error) {
    proxy = optionOrEnv(args, "proxy", "RASR_PROXY");
    com::vessik::speech::internal::ProxySetting parsed;
    std::string why;
    // Parsing comes first because the password check below needs the parsed parts. The message
    // leaves out the URL, which may hold a password.
    if (!com::vessik::speech::internal::parseProxyUrl(proxy, parsed, why)) {
        error = "the proxy URL is not http://[USER:PASSWORD@]HOST[:PORT]: " + why;
        return false;
    }
    // Applies only when the option was given; a password that came through RASR_PROXY passes.
    if (args.values.count("proxy") && !parsed.password.empty()) {
        error =
            "a password in --proxy is not accepted: the command line of a process is visible to "
            "every user of the machine (ps); put the URL in RASR_PROXY";
        return false;
    }
    return true;
}

bool resolveCaFile(const ParsedArgs& args, std::string& caFile, std::string& error) {
    caFile = optionOrEnv(args, "ca", "RASR_CA_FILE");
    // No bundle named is a success with an empty path, not an error.
    if (caFile.empty()) return true;
    struct stat st {};
    // A directory can pass both calls, hence the separate S_ISDIR test. `st` is read only after
    // stat succeeded.
    if (::access(caFile.c_str(), R_OK) != 0 || ::stat(caFile.c_str(), &st) != 0) {
        error = "cannot read the CA bundle " + shortened(caFile, kPathLimit);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        error = "the CA bundle " + shortened(caFile, kPathLimit) + " is a directory, not a file";
        return false;
    }
    return true;
}

void complain(const Io& io, const std::string& message) {
    std::fprintf(io.err, "rasr: %s\n", printable(message).c_str());
    std::fflush(io.err);
}

bool writeOut(const Io& io, const std::string& text, int& err) {
    // Cleared so that an older error is not reported for this write; if the failing call sets
    // none, EIO stands in, and `err` is therefore nonzero whenever the result is false.
    errno = 0;
    // The flush is part of the test: fwrite may only fill the buffer, and a full disk or closed
    // pipe then shows up when it is emptied.
    const bool ok =
        std::fwrite(text.data(), 1, text.size(), io.out) == text.size() && std::fflush(io.out) == 0;
    err = ok ? 0 : (errno != 0 ? errno : EIO);
    return ok;
}

int outputFailed(const Io& io, int err) {
    // EPIPE gets this far only when SIGPIPE does not end the process first. The status is a
    // failure even when nothing is printed.
    if (err != EPIPE)
        complain(io, std::string("cannot write to standard output: ") + std::strerror(err));
    return kExitFailure;
}

int printHelp(const Io& io, const std::string& text) {
    int err = 0;
    return writeOut(io, text, err) ? kExitOk : outputFailed(io, err);
}

int usageError(const Io& io, const std::string& command, const std::string& message) {
    complain(io, message + " (see: rasr " + command + " --help)");
    return kExitUsage;
}

namespace {

// From --password-file, RASR_PASSWORD or the terminal: kGoOn, or the failure said.
int readPassword(const ParsedArgs& args, const Io& io, const std::string& command,
                 std::string& password) {
    std::string error;
    // The order is file, variable, prompt, so the terminal is touched only when neither of the
    // others is given. A file that cannot be read ends the command and does not fall back to the
    // next source.
    if (args.values.count("password-file")) {
        std::string warning;
        if (!readSecretFile(args.get("password-file"), password, error, warning)) {
            complain(io, error);
            return kExitUsage;
        }
        if (!warning.empty()) complain(io, "warning: " + warning);
    } else if (!envValue("RASR_PASSWORD").empty()) {
        password = envValue("RASR_PASSWORD");
    } else {
        const std::string user = optionOrEnv(args, "user", "RASR_USER");
        if (!promptSecret("Password for " + printable(shortened(user)) + ": ", password)) {
            return usageError(
                io, command,
                "no password: set RASR_PASSWORD, use --password-file FILE, or run it on a "
                "terminal to be asked");
        }
    }
    return kGoOn;
}

// The words: parsed, --help, the input word. kGoOn, or the exit status.
int readWords(const std::vector<std::string>& argv, const Io& io, const CommandShape& shape,
              ParsedArgs& args) {
    std::string error;
    if (!parseArgs(argv, shape.options, args, error)) return usageError(io, shape.name, error);
    // Comes before the input checks so that --help works without a FILE, but after parsing, so a
    // bad option is reported even beside --help. printHelp never returns kGoOn, so the command
    // stops here.
    if (args.flag("help")) return printHelp(io, shape.help);
    if (shape.manyInputs) {
        if (args.positional.empty()) return usageError(io, shape.name, "give audio FILEs or DIRs");
    } else if (shape.takesInput && args.positional.size() != 1 && !args.flag("mic")) {
        return usageError(io, shape.name, "give one audio FILE, or - for standard input");
    }
    if (!shape.takesInput && !args.positional.empty()) {
        return usageError(io, shape.name,
                          "unexpected argument '" + shortened(args.positional[0]) + "'");
    }
    return kGoOn;
}

// --service-host and --project. kGoOn, or the exit status.
int readService(const Io& io, const CommandShape& shape, Preamble& out) {
    const std::string host = optionOrEnv(out.args, "service-host", "RASR_SERVICE_HOST");
    if (host.empty()) {
        return usageError(io, shape.name,
                          "no service: use --service-host URL or set RASR_SERVICE_HOST");
    }
    std::string error;
    const bool websocket = shape.service == CommandShape::Service::WebSocket;
    if (!serviceBase(host, websocket, out.base, error)) return usageError(io, shape.name, error);
    out.project = optionOrEnv(out.args, "project", "RASR_PROJECT");
    if (!checkProject(out.project, error)) return usageError(io, shape.name, error);
    return kGoOn;
}

}  // namespace

// manyInputs keeps its default of false, so exactly one word is asked for unless the caller
// changes the returned shape.
CommandShape audioCommandShape(std::string name, std::vector<OptionSpec> options, std::string help,
                               CommandShape::Service service) {
    CommandShape shape;
    shape.name = std::move(name);
    shape.options = std::move(options);
    shape.help = std::move(help);
    shape.takesInput = true;
    shape.service = service;
    shape.secret = CommandShape::Secret::ServiceCredentials;
    return shape;
}

int readPreamble(const std::vector<std::string>& argv, const Io& io, const CommandShape& shape,
                 const std::function<int(const ParsedArgs&)>& ownChecks, Preamble& out) {
    int status = readWords(argv, io, shape, out.args);
    // An empty std::function would throw if called, so it is tested first.
    if (status == kGoOn && ownChecks) status = ownChecks(out.args);
    if (status == kGoOn && shape.service != CommandShape::Service::None) {
        status = readService(io, shape, out);
    }
    if (status != kGoOn) return status;
    std::string error;
    if (!resolveCaFile(out.args, out.caFile, error)) return usageError(io, shape.name, error);
    // Asks what the command declares, not what was typed: RASR_PROXY must neither affect nor fail
    // a command without --proxy. The CA bundle has no such test, so a bad RASR_CA_FILE stops every
    // command that gets this far.
    const bool proxied = std::any_of(shape.options.begin(), shape.options.end(),
                                     [](const OptionSpec& o) { return o.name == "proxy"; });
    if (proxied && !resolveProxy(out.args, out.proxy, error)) {
        return usageError(io, shape.name, error);
    }
    // Secrets come last, so nobody is asked for a password, and no secret is read from standard
    // input, for a command that an earlier check would refuse.
    switch (shape.secret) {
        case CommandShape::Secret::ServiceCredentials:
            if (!resolveCredentials(out.args, io, out.creds, error)) {
                return usageError(io, shape.name, error);
            }
            return kGoOn;
        case CommandShape::Secret::Password:
            return readPassword(out.args, io, shape.name, out.creds.secretKey);
        case CommandShape::Secret::None:
            break;
    }
    return kGoOn;
}

}  // namespace rasr_cli
