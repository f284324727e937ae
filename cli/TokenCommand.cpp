// rasr token: an identity token for the other commands, printed on stdout only.

#include <cstdio>
#include <string>
#include <vector>

#include <vessik/speech/RAsrHttpClient.h>

#include "Args.h"
#include "Commands.h"
#include "Common.h"
#include "Output.h"

namespace rasr_cli {

namespace {

// The one table behind both the parser's options and the help text. The names must match the ones
// readIamUrl and readAccount look up; a name changed here alone would leave those lookups without
// their option.
std::vector<OptionSpec> tokenOptions() {
    return {
        {"iam-url", true, "URL",
         "the identity service: its token URL, or https://HOST[:PORT] to which /v3/auth/tokens "
         "is added (env RASR_IAM_URL)"},
        {"user", true, "NAME", "user name (env RASR_USER)"},
        {"domain", true, "NAME", "the account's domain name (env RASR_DOMAIN)"},
        {"project", true, "NAME", "the project the token is scoped to (env RASR_PROJECT)"},
        {"password-file", true, "FILE", "read the password from FILE (- = stdin)"},
        {"ca", true, "FILE",
         "PEM bundle of trusted roots used instead of the system's (env RASR_CA_FILE)"},
        proxyOption(),
        {"help", false, "", "this text"},
    };
}

std::string tokenHelp() {
    return "usage: rasr token [options]\n"
           "\n"
           "Gets an identity token (password method, scoped to a project) and prints it on\n"
           "stdout, and nothing else there. The password comes from RASR_PASSWORD, from\n"
           "--password-file, or from a prompt on the terminal that does not echo; never from the\n"
           "command line, where every user of the machine can read it (ps).\n"
           "\n"
           "options:\n" +
           formatOptions(tokenOptions()) +
           "\n"
           "The password file is read up to its first line end (--password-file - reads one line\n"
           "of standard input). On a terminal, control characters in the token are shown as\n"
           "spaces.\n"
           "Exit status: 0 token printed, 1 the identity service refused or could not be\n"
           "reached (details in run.log) or standard output could not be written, 2 bad options.\n"
           "\n"
           "examples:\n"
           "  rasr token --iam-url https://127.0.0.1:8443 --user alice --domain example-domain \\\n"
           "      --project p1 --ca ca.pem\n"
           "  export RASR_TOKEN=$(RASR_PASSWORD=... rasr token --iam-url ... --user alice ...)\n";
}

// Built for each call to runToken. readPreamble works from this shape, so an option added to
// tokenOptions reaches both the parsing and the help without another edit.
CommandShape tokenShape() {
    CommandShape shape;
    shape.name = "token";
    shape.options = tokenOptions();
    shape.help = tokenHelp();
    shape.secret = CommandShape::Secret::Password;  // no input word, no recognition service
    return shape;
}

// --iam-url: the identity service's token URL, from https://HOST[:PORT] or the URL itself.
int readIamUrl(const ParsedArgs& args, const Io& io, std::string& url) {
    // `url` is changed in place, so after a usage error it may hold the rejected text. Callers use
    // it only on kGoOn.
    url = optionOrEnv(args, "iam-url", "RASR_IAM_URL");
    if (url.empty()) return usageError(io, "token", "no identity service: use --iam-url URL");
    const size_t sep = url.find("://");
    // Only the part before "://" is compared, in lower case and as a whole: "http" and "HTTPS" are
    // both refused. A URL without "://" is refused first, which keeps `sep` a real position for
    // the code below.
    if (sep == std::string::npos ||
        (url.compare(0, sep, "https") != 0 && url.compare(0, sep, "wss") != 0)) {
        return usageError(io, "token", "--iam-url must be an https:// URL");
    }
    if (hasControl(url) || url.find(' ') != std::string::npos) {
        return usageError(io, "token", "--iam-url holds spaces or control characters");
    }
    if (url.compare(0, sep, "wss") == 0) url = "https" + url.substr(sep);
    if (url.find('/', url.find("://") + 3) == std::string::npos) url += "/v3/auth/tokens";
    return kGoOn;
}

// The account: --user, --domain and the --project the token is scoped to.
struct Account {
    std::string url, user, domain, project;
};

// Runs as a callback inside readPreamble, so the account is checked before any request is made.
// Any result but kGoOn is an exit status that has already been explained to the user.
int readAccount(const ParsedArgs& args, const Io& io, Account& account) {
    const int status = readIamUrl(args, io, account.url);
    if (status != kGoOn) return status;
    account.user = optionOrEnv(args, "user", "RASR_USER");
    account.domain = optionOrEnv(args, "domain", "RASR_DOMAIN");
    account.project = optionOrEnv(args, "project", "RASR_PROJECT");
    // All three are required together, and an empty value counts as missing, whether it came from
    // the option or the environment.
    if (account.user.empty() || account.domain.empty() || account.project.empty()) {
        return usageError(io, "token", "give --user, --domain and --project");
    }
    if (hasControl(account.user) || hasControl(account.domain) || hasControl(account.project)) {
        return usageError(io, "token", "user, domain and project may not hold control characters");
    }
    return kGoOn;
}

}  // namespace

// The order is fixed: options, account and password first, then one request, then one write.
// Standard output is touched only once a token is there, so `$(rasr token ...)` captures nothing
// from here on failure.
int runToken(const std::vector<std::string>& argv, const Io& io) {
    Account account;
    Preamble pre;  // the password in pre.creds, which wipes it
    // The callback fills `account` through a reference, so `account` has to be declared before
    // this call and outlive it.
    const int status = readPreamble(
        argv, io, tokenShape(),
        [&](const ParsedArgs& args) { return readAccount(args, io, account); }, pre);
    if (status != kGoOn) return status;

    com::vessik::speech::RAsrHttpClient http;
    http.setCaFile(pre.caFile);
    http.setProxy(pre.proxy);  // checked by the preamble
    // A reference, not a copy: the password stays in the one object that wipes it, and the token
    // is stored beside it.
    Credentials& creds = pre.creds;
    creds.token = http.getUserToken(account.url, account.user, creds.secretKey, account.domain,
                                    account.project);
    // An empty token is the only sign of failure looked at here, so the message names both
    // possible causes and points to the log.
    if (creds.token.empty()) {
        complain(io, "no token from " + shortened(account.url, kPathLimit) +
                         ": the identity service refused the credentials or could not be reached "
                         "(details in run.log)");
        return kExitFailure;
    }
    // A terminal gets the token filtered: a service that sends control sequences in it must not
    // drive the terminal. A pipe or file gets it as it came, for the next command to use.
    int err = 0;
    const std::string shown = io.outIsTerminal ? printable(creds.token) : creds.token;
    // The line end is added after filtering, which would turn it into a space. `err` is set by the
    // write and tells outputFailed why it failed.
    return writeOut(io, shown + "\n", err) ? kExitOk : outputFailed(io, err);
}

}  // namespace rasr_cli
