#pragma once

// The inputs of rasr transcribe: the files named, and the audio files under the directories
// named, each with the relative path its outputs keep under --out.

#include <string>
#include <vector>

namespace rasr_cli {

struct InputFile {
    std::string path;      // as found
    std::string relative;  // its outputs' path under --out, without the audio extension
};

/// True for a name whose extension is one the audio library reads (case-insensitive).
bool isAudioName(const std::string& name);

/// The inputs of `words` in order: a file as named (whatever its extension), a directory's
/// entries with audio names that are not directories (regular or not) in name order, found without
/// recursion at any depth (symbolic links to directories are not followed). Relative paths: the
/// input's path under the current directory when it lies there, else its name (a directory's files
/// under the directory's name). False with one line in `error` for a word that names nothing, a
/// directory (at any depth) that cannot be read, or two inputs whose outputs would have the same
/// name.
bool collectInputs(const std::vector<std::string>& words, std::vector<InputFile>& out,
                   std::string& error);

}  // namespace rasr_cli
