// Transcribes every 16 kHz 16-bit mono WAV in a folder to an SRT file beside it, the cues in file
// time from the stream clock (event offset + segment times), with continuity on so that nothing is
// lost while the file goes as fast as the service confirms it.
//   RASR_TOKEN=... subtitles_example wss://HOST:PORT PROJECT DIR [CA.pem]
#include <vessik/speech/RAsrClient.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using namespace com::vessik::speech;

static std::string clock(long long ms) {
    char b[32];
    std::snprintf(b, sizeof b, "%02lld:%02lld:%02lld,%03lld", ms / 3600000, ms / 60000 % 60,
                  ms / 1000 % 60, ms % 1000);
    return b;
}

static void transcribe(const std::filesystem::path& wav, char** argv) {
    std::ifstream in(wav, std::ios::binary);
    std::string audio((std::istreambuf_iterator<char>(in)), {});
    audio.erase(0, 44);  // the canonical WAV header
    std::mutex m;
    std::string srt;
    int cues = 0;
    bool ended = false;
    RAsrClient c("subtitles");
    c.init("", "", false, std::getenv("RASR_TOKEN"), argv[2], argv[1], _CONTINUE);
    c.setConfig("pcm16k16bit", "english_16k_general", "DEFAULT", "DEFAULT", "DEFAULT", "DEFAULT",
                "no");
    if (argv[4]) c.setCaFile(argv[4]);
    c.setContinuity(ContinuityOptions());
    c.setMessageHandler([&](RAsrEvent* e) {
        std::unique_ptr<RAsrEvent> ev(e);
        std::lock_guard<std::mutex> lock(m);
        if (ev->getType() == RAsrEvent::TYPE_SENTENCEEND) ended = true;
        for (const RAsrSegment& s : ev->getSegments()) {
            if (!s.isFinal || !s.startMs || !s.endMs || !ev->getStreamOffsetMs()) continue;
            const long long at = *ev->getStreamOffsetMs();
            srt += std::to_string(++cues) + "\n" + clock(at + *s.startMs) + " --> " +
                   clock(at + *s.endMs) + "\n" + s.text + "\n\n";
        }
    });
    c.start();
    for (size_t at = 0; at < audio.size(); at += 6400) {
        const size_t n = std::min<size_t>(6400, audio.size() - at);
        while (c.getContinuityStats().room < n) {  // wait for finals to confirm held audio
            c.writeAudio(audio.data(), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        c.writeAudio(audio.data() + at, n);
    }
    c.send_end();
    c.close();  // waits for the held audio and the end of the recognition
    std::lock_guard<std::mutex> lock(m);
    std::ofstream(std::filesystem::path(wav).replace_extension(".srt")) << srt;
    std::printf("%s: %d cues%s\n", wav.c_str(), cues, ended ? "" : " (no end)");
}

int main(int argc, char** argv) {
    if (argc < 4 || !std::getenv("RASR_TOKEN")) {
        std::fprintf(stderr, "usage: RASR_TOKEN=... %s wss://HOST:PORT PROJECT DIR [CA]\n",
                     argv[0]);
        return 2;
    }
    for (const auto& f : std::filesystem::recursive_directory_iterator(argv[3])) {
        if (f.path().extension() == ".wav") transcribe(f.path(), argv);
    }
    return 0;
}
