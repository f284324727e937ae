#include "FolderWalk.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <system_error>

#include "Text.h"

namespace rasr_cli {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// `p` under the current directory, when it lies there; else empty.
fs::path underCurrent(const fs::path& p) {
    std::error_code ec;
    const fs::path rel =
        fs::absolute(p, ec).lexically_normal().lexically_relative(fs::current_path(ec));
    if (ec || rel.empty() || *rel.begin() == "..") return fs::path();
    return rel;
}

std::string withoutExtension(const fs::path& p) {
    return (p.parent_path() / p.stem()).generic_string();
}

// A directory's audio files in name order; the iterator keeps its own stack, not the call stack.
// An entry with an audio name that is no regular file (a FIFO, a device, a link that loops or
// leads nowhere) is listed too: its job names it as a failure instead of it vanishing unseen. A
// directory that cannot be read, at any depth, refuses the run: skipping it would report a folder
// done while its recordings were never looked at.
bool walk(const fs::path& dir, std::vector<fs::path>& files, std::string& error) {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
    // The folder the iterator goes into next, to name it when it cannot be read.
    fs::path entering = dir;
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code entry;
        if (it->is_directory(entry)) {
            entering = it->path();
        } else if (isAudioName(it->path().filename().string())) {
            files.push_back(it->path());
        }
    }
    if (ec) {
        error = shortened(entering.string(), kPathLimit) + ": " + ec.message();
        return false;
    }
    std::sort(files.begin(), files.end());
    return true;
}

bool add(const fs::path& file, const fs::path& relative, std::vector<InputFile>& out,
         std::map<std::string, std::string>& seen, std::string& error) {
    InputFile in{file.string(), withoutExtension(relative)};
    const auto [at, fresh] = seen.emplace(in.relative, in.path);
    if (!fresh) {
        error = shortened(at->second, kPathLimit) + " and " + shortened(in.path, kPathLimit) +
                " would write the same outputs (" + shortened(in.relative, kPathLimit) + ".*)";
        return false;
    }
    out.push_back(std::move(in));
    return true;
}

}  // namespace

bool isAudioName(const std::string& name) {
    static const char* const kExtensions[] = {".wav",  ".flac", ".ogg", ".oga", ".opus", ".mp3",
                                              ".aiff", ".aif",  ".au",  ".caf", ".w64",  ".wv"};
    const std::string ext = lower(fs::path(name).extension().string());
    return std::any_of(std::begin(kExtensions), std::end(kExtensions),
                       [&](const char* e) { return ext == e; });
}

bool collectInputs(const std::vector<std::string>& words, std::vector<InputFile>& out,
                   std::string& error) {
    std::map<std::string, std::string> seen;
    for (const std::string& word : words) {
        const fs::path p(word);
        std::error_code ec;
        const fs::file_status st = fs::status(p, ec);
        if (ec || !fs::exists(st)) {
            error = shortened(word, kPathLimit) + ": no such file or directory";
            return false;
        }
        fs::path base = underCurrent(p);
        if (!fs::is_directory(st)) {
            if (!add(p, base.empty() ? p.filename() : base, out, seen, error)) return false;
            continue;
        }
        if (base == ".") {
            base = fs::path();
        } else if (base.empty()) {
            fs::path whole = fs::absolute(p, ec).lexically_normal();
            if (whole.filename().empty()) whole = whole.parent_path();
            base = whole.filename();
        }
        std::vector<fs::path> files;
        if (!walk(p, files, error)) return false;
        for (const fs::path& f : files) {
            if (!add(f, base / f.lexically_relative(p), out, seen, error)) return false;
        }
    }
    return true;
}

}  // namespace rasr_cli
