#pragma once

// What the rasr subcommands share: credentials, endpoints, checks of option values.

#include <functional>
#include <string>
#include <vector>

#include "Args.h"
#include "Commands.h"

namespace rasr_cli {

/// Credentials for the service: an identity token, or an access key with its secret key.
struct Credentials {
    bool useKeys = false;
    std::string token;
    std::string accessKey;
    std::string secretKey;
    Credentials() = default;
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;
    ~Credentials();  // overwrites the secrets
};

/// Returned by a step of a command that goes on to the next (every exit status is 0 or more).
constexpr int kGoOn = -1;

/// What a command takes besides its own options: its input word, the service, its secret.
struct CommandShape {
    enum class Service { None, WebSocket, Https };
    enum class Secret { None, ServiceCredentials, Password };
    std::string name;  // as typed after rasr, for the hint to its --help
    std::vector<OptionSpec> options;
    std::string help;         // the --help text
    bool takesInput = false;  // one FILE|- word; else no word at all
    bool manyInputs = false;  // with takesInput: one or more FILE|DIR words, no -
    Service service = Service::None;
    Secret secret = Secret::None;
};

/// The shape of a command that sends audio to the service: one input word, the service host and
/// project, the service's credentials.
CommandShape audioCommandShape(std::string name, std::vector<OptionSpec> options, std::string help,
                               CommandShape::Service service);

/// What the preamble of a command read.
struct Preamble {
    ParsedArgs args;
    std::string base;     // with a service: its scheme and host (serviceBase)
    std::string project;  // with a service: checked (checkProject)
    std::string caFile;   // resolveCaFile
    std::string proxy;    // resolveProxy, for a command with --proxy
    Credentials creds;    // the service's credentials, or the password in secretKey
};

/// The steps every command begins with, in this order: the words parsed, --help, the input word,
/// `ownChecks` (the command's own option values: kGoOn or the exit status; may be empty), the
/// service host and project, the CA bundle, the secret. kGoOn when the command goes on with
/// `out`; else the exit status, with its one line said.
int readPreamble(const std::vector<std::string>& argv, const Io& io, const CommandShape& shape,
                 const std::function<int(const ParsedArgs&)>& ownChecks, Preamble& out);

/// The options every command that talks to the recognition service takes.
std::vector<OptionSpec> serviceOptions();
std::vector<OptionSpec> credentialOptions();
/// --proxy, part of serviceOptions; for the commands that reach other services.
OptionSpec proxyOption();

/// Fills `creds` from --token-file / RASR_TOKEN or --access-key / RASR_ACCESS_KEY with
/// --secret-key-file / RASR_SECRET_KEY. Warnings (a secret file readable by others) go to `io.err`.
bool resolveCredentials(const ParsedArgs& args, const Io& io, Credentials& creds,
                        std::string& error);

/// The value of option `name`, else of environment variable `env`, else "".
std::string optionOrEnv(const ParsedArgs& args, const std::string& name, const char* env);

/// "wss://host[:port]" or "https://host[:port]" for a service host given with either scheme, or
/// none; a trailing slash is dropped. False for another scheme (plain ws:// or http:// included:
/// the service is only reached over TLS) or an empty host.
bool serviceBase(const std::string& given, bool websocket, std::string& base, std::string& error);

/// Project identifiers go into the URL path as they are: letters, digits, '.', '_', '-' only,
/// and not "." or "..", which a URL path normalises away.
bool checkProject(const std::string& project, std::string& error);

/// A whole number of at most 9 digits (the settings that go into the START command bare).
bool isWholeNumber(const std::string& text);

/// True when `text` holds a control character (a secret or name with one would corrupt headers).
bool hasControl(const std::string& text);

/// The CA bundle from --ca or RASR_CA_FILE; false when it is given but cannot be read or is a
/// directory.
bool resolveCaFile(const ParsedArgs& args, std::string& caFile, std::string& error);

/// The proxy from --proxy or RASR_PROXY ("" for none); false when it is malformed, or when
/// --proxy carries a password (which belongs in the environment, not on the command line).
bool resolveProxy(const ParsedArgs& args, std::string& proxy, std::string& error);

/// Prints "rasr: MESSAGE" on the error stream, filtered for a terminal (printable).
void complain(const Io& io, const std::string& message);

/// Writes `text` on the output stream and flushes it. False when the stream refused it (a full
/// disk, a closed pipe), with the errno in `err`.
bool writeOut(const Io& io, const std::string& text, int& err);

/// The exit status once the output stream refused a write: kExitFailure, with one line on the
/// error stream, or quietly when the reader went away (EPIPE: rasr ... | head).
int outputFailed(const Io& io, int err);

/// Prints a --help or --version text on the output stream: kExitOk, or outputFailed's status.
int printHelp(const Io& io, const std::string& text);

/// Usage error: the message plus a hint to the command's --help.
int usageError(const Io& io, const std::string& command, const std::string& message);

}  // namespace rasr_cli
