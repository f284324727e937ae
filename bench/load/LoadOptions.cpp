#include "LoadOptions.h"

#include "CpuList.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace rasr_bench {

namespace {

// The flags by the kind of value they take, each naming the field it sets.
struct IntFlag {
    const char* name;
    int LoadOptions::*field;
};
struct TextFlag {
    const char* name;
    std::string LoadOptions::*field;
};
struct Switch {
    const char* name;
    bool LoadOptions::*field;
    bool value;
};

constexpr IntFlag kIntFlags[] = {
    {"-n", &LoadOptions::streams},         {"--emulators", &LoadOptions::emulators},
    {"--senders", &LoadOptions::senders},  {"--starters", &LoadOptions::starters},
    {"--ramp-ms", &LoadOptions::rampMs},   {"--runtime", &LoadOptions::runtimeThreads},
    {"--piece-ms", &LoadOptions::pieceMs},
};
constexpr TextFlag kTextFlags[] = {
    {"--wav", &LoadOptions::wav},
    {"--ca", &LoadOptions::ca},
    {"--emulator", &LoadOptions::emulator},
    {"--user", &LoadOptions::user},
    {"--domain", &LoadOptions::domain},
    {"--project", &LoadOptions::project},
    {"--ak", &LoadOptions::ak},
    {"--label", &LoadOptions::label},
    {"--client-cpus", &LoadOptions::clientCpus},
    {"--emulator-cpus", &LoadOptions::emulatorCpus},
};
// The stored value lets a flag turn something off: the two --no- flags write false.
constexpr Switch kSwitches[] = {
    {"--fast", &LoadOptions::fast, true},
    {"--aksk", &LoadOptions::aksk, true},
    {"--no-latency-tap", &LoadOptions::tap, false},
    {"--no-resumption", &LoadOptions::resumption, false},
};

// "a,b,,c": the non-empty parts, appended.
void appendHosts(const std::string& list, std::vector<std::string>* hosts) {
    // For "a,b,,c" the start b goes 0, 2, 4, 5, 7: at 4 the comma follows at once and nothing is
    // added, and at 5 no comma is left, so min() turns npos into the length 6. An empty list adds
    // nothing.
    for (size_t b = 0; b <= list.size();) {
        const size_t e = std::min(list.find(',', b), list.size());
        if (e > b) hosts->push_back(list.substr(b, e - b));
        b = e + 1;
    }
}

bool setSwitch(const std::string& flag, LoadOptions* o) {
    for (const Switch& s : kSwitches) {
        if (flag == s.name) {
            o->*s.field = s.value;
            return true;
        }
    }
    return false;
}

// False when `flag` is not one that takes a value.
bool setValue(const std::string& flag, const std::string& v, LoadOptions* o) {
    for (const IntFlag& f : kIntFlags) {
        if (flag == f.name) {
            // atoi gives 0 for text that is not a number, so "-n x" is turned down later by the
            // check on streams.
            o->*f.field = std::atoi(v.c_str());
            return true;
        }
    }
    for (const TextFlag& f : kTextFlags) {
        if (flag == f.name) {
            o->*f.field = v;
            return true;
        }
    }
    if (flag == "-d") {
        o->seconds = std::atof(v.c_str());
    } else if (flag == "--service-host") {
        // Repeating this flag adds hosts, whereas repeating a table flag overwrites the earlier
        // value.
        appendHosts(v, &o->hosts);
    } else {
        return false;
    }
    return true;
}

}  // namespace

void printUsage() {
    std::fprintf(
        stderr,
        "usage: rasr-load [-n STREAMS] [-d SECONDS] [--fast] [--wav FILE]\n"
        "                 [--service-host wss://HOST:PORT[,...] --ca CA.pem]\n"
        "                 [--emulators K] [--emulator PATH]\n"
        "                 [--user U] [--domain D] [--project P] [--aksk [--ak AK]]\n"
        "                 [--senders T] [--starters T] [--ramp-ms MS] [--no-latency-tap]\n"
        "                 [--label NAME] [--runtime THREADS] [--no-resumption]\n"
        "                 [--piece-ms MS] [--client-cpus LIST] [--emulator-cpus LIST]\n"
        "  The account password comes from RASR_BENCH_PASSWORD, the secret key (--aksk) from\n"
        "  RASR_BENCH_SK; without --service-host both are generated for a private emulator.\n"
        "  SECONDS is the audio per stream (at most 59: one recognition). Streams are spread\n"
        "  over the service hosts (or K private emulators) round robin. --runtime puts every\n"
        "  stream on one shared runtime of THREADS threads (0: the library's default) instead\n"
        "  of a worker thread per connection; --no-resumption makes every TLS handshake a full\n"
        "  one. --piece-ms is the audio per piece (10..1000, default 100; 20 is what an RTP\n"
        "  gateway forwards), sent every MS. --client-cpus pins this process to the cores of\n"
        "  LIST (0-4,7), --emulator-cpus the private emulators to theirs.\n");
}

bool parseOptions(int argc, char** argv, LoadOptions* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (setSwitch(flag, o)) continue;
        // The next argument is taken as the value whatever it looks like, even with a leading
        // dash. An unknown flag and a missing value both end parsing, and `o` then keeps what was
        // set before.
        if (i + 1 >= argc || !setValue(flag, argv[i + 1], o)) return false;
        ++i;
    }
    // Written as !(seconds > 0) so that NaN, which atof accepts, is refused too. A length of
    // exactly 59 is allowed.
    if (o->streams < 1 || !(o->seconds > 0) || o->seconds > 59) return false;
    // Checked after the loop so that --ca may come before or after --service-host.
    if (!o->hosts.empty() && o->ca.empty()) return false;
    if (o->emulators < 1 || o->runtimeThreads < -1) return false;
    return true;
}

bool checkOptions(LoadOptions* o, std::string* error) {
    if (o->pieceMs < 10 || o->pieceMs > 1000) {
        *error = "--piece-ms " + std::to_string(o->pieceMs) + " is outside 10..1000";
        return false;
    }
    if (!o->emulatorCpus.empty() && !o->hosts.empty()) {
        *error = "--emulator-cpus pins the private emulators, and --service-host means none";
        return false;
    }
    std::string why;
    if (!o->clientCpus.empty() && !parseCpuList(o->clientCpus, &o->clientCpuList, &why)) {
        *error = "--client-cpus: " + why;
        return false;
    }
    if (!o->emulatorCpus.empty() && !parseCpuList(o->emulatorCpus, &o->emulatorCpuList, &why)) {
        *error = "--emulator-cpus: " + why;
        return false;
    }
    for (int c : o->clientCpuList) {
        if (std::binary_search(o->emulatorCpuList.begin(), o->emulatorCpuList.end(), c)) {
            *error = "--client-cpus " + o->clientCpus + " and --emulator-cpus " + o->emulatorCpus +
                     " share core " + std::to_string(c);
            return false;
        }
    }
    return true;
}

}  // namespace rasr_bench
