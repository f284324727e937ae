#pragma once

// One file of rasr transcribe: decoded, sent through a client with the continuity policy as fast
// as the policy's buffer has room, every recognition's final segments gathered on the file's own
// clock. Runs on a thread of the command's, SIGINT held back.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <vessik/speech/RAsrClient.h>
#include <vessik/speech/RAsrRuntime.h>

#include "Common.h"
#include "Subtitles.h"

namespace rasr_cli {

/// What every job shares: the service, the credentials, the recognition settings.
struct JobSettings {
    com::vessik::speech::STREAM_MODE mode = com::vessik::speech::_CONTINUE;
    std::string base, project, caFile, proxy, uriShown;
    std::string property, addPunc, vadHead, vadTail, maxSeconds;
    uint32_t rate = 0;  // what audio is converted to; 0: a WAV at 8 or 16 kHz as it is, else 16k
    long timeoutS = 30;
    const Credentials* creds = nullptr;
    std::shared_ptr<com::vessik::speech::RAsrRuntime> runtime;
};

struct JobResult {
    bool ok = false;
    std::string reason;  // when !ok: "unreadable audio: ...", "refused credentials: ...", ...
    std::vector<FileSegment> segments;
    FileFacts facts;
};

/// Transcribes `path`. `cancel` set (a second Ctrl-C) abandons the recognition at once.
JobResult transcribeFile(const std::string& path, const JobSettings& settings,
                         const std::atomic<bool>& cancel);

}  // namespace rasr_cli
