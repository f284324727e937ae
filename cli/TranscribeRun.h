#pragma once

// The run of rasr transcribe once its options and inputs are read: the jobs on their threads, the
// progress, the summary and the exit status.

#include <string>
#include <vector>

#include "Commands.h"
#include "FolderWalk.h"
#include "TranscribeJob.h"

namespace rasr_cli {

struct Plan {
    std::vector<std::string> formats;
    std::string outDir = ".";
    unsigned jobs = 1;
    bool force = false;
};

/// Transcribes `inputs` (skipping those whose outputs are up to date); the exit status.
int runTranscription(const Io& io, const Plan& plan, JobSettings st,
                     const std::vector<InputFile>& inputs);

}  // namespace rasr_cli
