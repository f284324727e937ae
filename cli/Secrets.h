#pragma once

// Where rasr takes secrets from: an environment variable, a file, or a prompt that does not echo.
// Never from the command line. Secrets are returned to the caller and never printed.

#include <string>

namespace rasr_cli {

/// The value of environment variable `name`, or "" when it is unset.
std::string envValue(const char* name);

/// Reads a secret from `path` ("-": standard input): the first line, without its line end; from
/// standard input nothing after that line is read. False with a one-line reason (never the
/// content) in `error` when the file cannot be read, is a directory, holds nothing, or its first
/// line is over 64 KiB. `warning` is set when the file is readable by other users.
bool readSecretFile(const std::string& path, std::string& secret, std::string& error,
                    std::string& warning);

/// Asks for a secret on the controlling terminal with echo off. False when there is no terminal.
bool promptSecret(const std::string& prompt, std::string& secret);

}  // namespace rasr_cli
