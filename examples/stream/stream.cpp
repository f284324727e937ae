// Streams a WAV file (16 kHz, 16-bit, mono, canonical 44-byte header) to the recognition service
// in real time and prints each final sentence.
//   RASR_TOKEN=... stream_example wss://HOST:PORT PROJECT FILE.wav [CA.pem]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <vessik/speech/RAsrClient.h>

using namespace com::vessik::speech;

int main(int argc, char** argv) {
    const char* token = std::getenv("RASR_TOKEN");
    if (argc < 4 || !token) {
        std::fprintf(stderr, "usage: RASR_TOKEN=... %s wss://HOST:PORT PROJECT FILE.wav [CA.pem]\n",
                     argv[0]);
        return 2;
    }
    std::ifstream wav(argv[3], std::ios::binary);
    std::string audio((std::istreambuf_iterator<char>(wav)), std::istreambuf_iterator<char>());
    if (audio.size() <= 44) {
        std::fprintf(stderr, "cannot read %s\n", argv[3]);
        return 1;
    }

    std::atomic<bool> open{false}, failed{false};
    RAsrClient client("stream-example");
    if (argc > 4) client.setCaFile(argv[4]);  // trusted roots of a private deployment
    client.init("", "", false, token, argv[2], argv[1], _CONTINUE);
    client.setConfig("pcm16k16bit", "english_16k_general", "DEFAULT", "DEFAULT", "DEFAULT",
                     "DEFAULT", "DEFAULT");
    // Runs on the connection's thread; every event is ours to delete.
    client.setMessageHandler([&](RAsrEvent* event) {
        const std::string& text = event->getMessage();
        if (event->getType() == RAsrEvent::TYPE_CONNECTION_OPEN) open = true;
        if (event->getType() == RAsrEvent::TYPE_CONNECTION_FAIL || text.rfind("ERROR ", 0) == 0) {
            std::fprintf(stderr, "failed: %s\n", text.c_str());
            failed = true;
        }
        if (text.rfind("FINAL ", 0) == 0) std::printf("%s\n", text.c_str() + 6);
        delete event;
    });
    if (!client.start()) {
        std::fprintf(stderr, "cannot connect (see run.log)\n");
        return 1;
    }
    while (!open && !failed) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // 100 ms of audio per piece, at the pace a microphone would deliver it.
    const size_t piece = 3200;
    for (size_t at = 44; at < audio.size() && !failed; at += piece) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        client.writeAudio(audio.data() + at, std::min(piece, audio.size() - at));
    }
    client.send_end();
    client.close();  // waits for the end of the recognition, then closes
    return failed ? 1 : 0;
}
