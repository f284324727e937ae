#pragma once
// The command line of rasr-load.

#include <string>
#include <vector>

namespace rasr_bench {

struct LoadOptions {
    int streams = 10;
    double seconds = 10;
    bool fast = false;
    std::vector<std::string> hosts;  // wss://host:port each; empty: start rasr-bench-emulator
    int emulators = 1;               // how many to start when no host is given
    std::string ca;
    std::string emulator;  // path of rasr-bench-emulator; empty: next to this program
    std::string wav =
        "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav";
    std::string user = "bench", domain = "bench-domain", project = "bench";
    bool aksk = false;
    std::string ak = "BENCHACCESSKEY";
    int senders = 0;   // 0: min(4, cores)
    int starters = 0;  // 0: min(64, streams)
    int rampMs = -1;   // -1: 0 for one stream, else 2000
    int openTimeoutS = 60;
    int endTimeoutS = 30;
    bool tap = true;
    int runtimeThreads = -1;  // -1: a worker thread per connection; else one runtime (0: default)
    bool resumption = true;   // false: every handshake a full one
    std::string label = "library";
    int pieceMs = 100;         // audio per piece (and between pieces): 20 is an RTP gateway's
    std::string clientCpus;    // cores for this process; empty: not pinned
    std::string emulatorCpus;  // cores for the private emulators; empty: not pinned
    std::vector<int> clientCpuList, emulatorCpuList;  // the two above, parsed by checkOptions
};

// The usage text, on stderr.
void printUsage();

// False for an unknown flag, a flag without its value, or values out of range.
bool parseOptions(int argc, char** argv, LoadOptions* o);

// The values that deserve a line of their own rather than the usage text: the piece length
// and the core lists (well formed, on this machine, not overlapping). False with that line.
bool checkOptions(LoadOptions* o, std::string* error);

}  // namespace rasr_bench
