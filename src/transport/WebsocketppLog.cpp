#include "transport/WebsocketppLog.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <streambuf>
#include <string>
#include <vector>

#include "common/SecretMask.h"
#include "log/Log.h"

namespace com {
namespace vessik {
namespace speech {
namespace internal {

namespace {

// A proxy's reason phrase may fill its whole bounded answer: the note and the log line quote its
// start only.
constexpr size_t kNoteBytes = 200;
constexpr size_t kLineBytes = 1000;

// What websocketpp said about each watched connection's proxy. A line is the connection's whose
// strand runs the handler that writes it: on a runtime, the fail handler that reads the note
// may run on another of the pool's threads than the handler that wrote it.
struct ProxyNotes {
    std::shared_ptr<asio::io_context::strand> strand;
    // The proxy's credentials as the request carried them: a hostile proxy may echo them in
    // its answer, which websocketpp quotes.
    std::vector<std::string> secrets;
    std::string refusal;
    std::string fault;
};

struct NoteBoard {
    std::mutex mutex;
    uint64_t next = 1;
    std::map<uint64_t, ProxyNotes> notes;
};

// Never destroyed: endpoints may log until the very end of the process.
NoteBoard& board() {
    static NoteBoard* b = new NoteBoard;
    return *b;
}

void noteFor(std::string ProxyNotes::*field, const std::string& text) {
    NoteBoard& b = board();
    std::lock_guard<std::mutex> lock(b.mutex);
    for (auto& n : b.notes) {
        if (n.second.strand->running_in_this_thread()) n.second.*field = text;
    }
}

std::string take(uint64_t id, std::string ProxyNotes::*field) {
    NoteBoard& b = board();
    std::lock_guard<std::mutex> lock(b.mutex);
    const auto n = b.notes.find(id);
    std::string text;
    if (n != b.notes.end()) text.swap(n->second.*field);
    return text;
}

// Every watched connection's proxy credentials. A line is masked with all of them, not only
// with those of the connection whose strand runs here: a line written off its strand must not
// show them either.
std::vector<std::string> allSecrets() {
    NoteBoard& b = board();
    std::lock_guard<std::mutex> lock(b.mutex);
    std::set<std::string> all;
    for (const auto& n : b.notes) all.insert(n.second.secrets.begin(), n.second.secrets.end());
    // Longest first: the password inside "user:password" must not be masked before the pair.
    std::vector<std::string> out(all.begin(), all.end());
    std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        return a.size() > b.size();
    });
    return out;
}

// websocketpp's words for a proxy that answered CONNECT with anything but 200, and for a
// CONNECT exchange that broke off (its fail code says no more than "Underlying Transport Error").
// `message` is masked already.
void noteProxyRefusal(const std::string& message) {
    const std::string marker = "Proxy connection error: ";
    const size_t at = message.find(marker);
    if (at != std::string::npos)
        noteFor(&ProxyNotes::refusal, message.substr(at + marker.size(), kNoteBytes));
    for (const char* leg : {"asio handle_proxy_read error: ", "asio handle_proxy_write error: "}) {
        const size_t from = message.find(leg);
        if (from != std::string::npos) {
            noteFor(&ProxyNotes::fault, message.substr(from + 5, kNoteBytes));
        }
    }
}

// Assembles the characters websocketpp writes into lines. The line being assembled is per thread,
// because the loggers of several endpoints may write at once.
class ElogToRunLog : public std::streambuf {
  protected:
    int overflow(int c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        if (c == '\n') {
            emit(line());
            line().clear();
        } else if (line().size() < kMaxLine) {
            line() += static_cast<char>(c);
        }
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        for (std::streamsize i = 0; i < n; ++i) overflow(static_cast<unsigned char>(s[i]));
        return n;
    }

  private:
    // Beyond what any answer websocketpp reads can make a line: a bound, never a cut.
    static constexpr size_t kMaxLine = 64 * 1024;

    static std::string& line() {
        thread_local std::string text;
        return text;
    }
    // "[time] [channel] message": the time is the log's own, the channel sets the level.
    static void emit(const std::string& text) {
        std::string rest = text;
        if (!rest.empty() && rest[0] == '[') {
            const size_t end = rest.find("] ");
            if (end != std::string::npos) rest.erase(0, end + 2);
        }
        // Masked before any cut: a cut may split a secret and leave its first bytes.
        rest = maskSecrets(std::move(rest), allSecrets());
        noteProxyRefusal(rest);
        if (rest.size() > kLineBytes) {
            rest = rest.substr(0, kLineBytes) + "... (" + std::to_string(rest.size()) + " bytes)";
        }
        if (rest.compare(0, 7, "[info] ") == 0) {
            RASR_INFO("WebSocketClient transport {}", rest.substr(7));
        } else {
            RASR_WARN("WebSocketClient transport {}", rest);
        }
    }
};

}  // namespace

uint64_t watchProxyNotes(std::shared_ptr<asio::io_context::strand> strand,
                         std::vector<std::string> secrets) {
    NoteBoard& b = board();
    std::lock_guard<std::mutex> lock(b.mutex);
    const uint64_t id = b.next++;
    b.notes[id].strand = std::move(strand);
    b.notes[id].secrets = std::move(secrets);
    return id;
}

void unwatchProxyNotes(uint64_t id) {
    NoteBoard& b = board();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.notes.erase(id);
}

std::string takeProxyRefusal(uint64_t id) {
    return take(id, &ProxyNotes::refusal);
}

std::string takeProxyFault(uint64_t id) {
    return take(id, &ProxyNotes::fault);
}

std::ostream* errorLogStream() {
    static ElogToRunLog* buffer = new ElogToRunLog;
    static std::ostream* stream = new std::ostream(buffer);
    return stream;
}

}  // namespace internal
}  // namespace speech
}  // namespace vessik
}  // namespace com
