#pragma once

// Where rasr transcribe's outputs of one input go, whether they are up to date, and writing them
// so that a reader never sees half of one: a temporary name in the target directory, renamed when
// complete.

#include <string>
#include <vector>

#include "FolderWalk.h"
#include "Subtitles.h"

namespace rasr_cli {

/// The output files of `input` for `formats` ("txt", "srt", "vtt", "json") under `outDir`.
std::vector<std::string> outputPaths(const InputFile& input,
                                     const std::vector<std::string>& formats,
                                     const std::string& outDir);

/// One line naming an input that an output would replace (a recording named NAME.json with
/// --format json, an input under --out), else "".
std::string outputOverInput(const std::vector<InputFile>& inputs,
                            const std::vector<std::string>& formats, const std::string& outDir);

/// True when every one of `outputs` exists and is no older than `input`.
bool upToDate(const std::string& input, const std::vector<std::string>& outputs);

/// Writes each output (in the order of `formats`) to a temporary name beside it and renames it.
/// False with one line in `error` when one cannot be written (the temporary file is removed, and
/// the outputs written before it too).
bool writeOutputs(const std::vector<std::string>& formats, const std::vector<std::string>& paths,
                  const std::vector<FileSegment>& segments, const FileFacts& facts,
                  std::string& error);

}  // namespace rasr_cli
