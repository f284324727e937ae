/*
 * Divides the inputs into those already up to date and those to transcribe, and runs the latter on
 * a small set of threads. Workers take the next index from a shared Progress under its mutex,
 * transcribe and write outside the lock, then record the result under it. The calling thread
 * meanwhile prints finished files, redraws the status and turns Ctrl-C counts into two flags the
 * workers obey. Once the workers are joined, it prints the summary and picks the exit status.
 */
#include "TranscribeRun.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "Common.h"
#include "Interrupts.h"
#include "Text.h"
#include "TranscribeOutputs.h"

namespace rasr_cli {

namespace {

using RunClock = std::chrono::steady_clock;

// Points into the vector given to run(), which must stay unchanged until the threads are joined.
struct Work {
    const InputFile* input;
    std::vector<std::string> outputs;
};

// What the jobs' threads and the thread that draws share.
struct Progress {
    // Guards the other fields while workers run. The list of work needs no lock: it is complete
    // before the first thread starts.
    std::mutex mutex;
    std::condition_variable changed;
    size_t next = 0;  // the next of the work to start
    // watch() ends when workersLeft reaches 0; done and failed together count the finished files.
    size_t done = 0, failed = 0, workersLeft = 0;
    // Successful files only, so failures don't raise the reported speed.
    double audioSeconds = 0;
    std::deque<std::string> lines;     // finished files, to print
    std::vector<std::string> reasons;  // "PATH: REASON" per failure
};

std::string fixed(double v, const char* unit) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.2f%s", v, unit);
    return buf;
}

// Rounds to the nearest second and leaves hours unpadded: 3725.4 becomes 3725, shown as 1:02:05.
std::string clockOf(double seconds) {
    const long s = static_cast<long>(seconds + 0.5);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return buf;
}

class Run {
  public:
    Run(const Io& io, const Plan& plan, JobSettings& st) : mIo(io), mPlan(plan), mSt(st) {}
    int run(const std::vector<InputFile>& inputs);

  private:
    void worker();
    void oneFile(const Work& w);
    void watch();
    void flushLines(std::unique_lock<std::mutex>& lock);
    std::string statusLine() const;
    int summary(size_t skipped);

    const Io& mIo;
    const Plan& mPlan;
    JobSettings& mSt;
    const bool mTerminal = ::isatty(::fileno(mIo.err)) == 1;
    const RunClock::time_point mT0 = RunClock::now();
    std::vector<Work> mWork;
    Progress mProgress;
    // Changed under the mutex, where worker() also reads it; mCancel is atomic because running
    // jobs hold a reference to it and no lock.
    std::atomic<bool> mStopStarting{false};
    std::atomic<bool> mCancel{false};
    bool mStatusShown = false;
};

void Run::oneFile(const Work& w) {
    const JobResult r = transcribeFile(w.input->path, mSt, mCancel);
    std::string reason = r.reason;
    // The && keeps a failed transcription from writing outputs. The prefix also makes the reason
    // non-empty, which the test of ok below relies on.
    if (r.ok && !writeOutputs(mPlan.formats, w.outputs, r.segments, r.facts, reason)) {
        reason = "output: " + reason;
    }
    const bool ok = r.ok && reason.empty();
    const std::string name = shortened(printable(w.input->path), kPathLimit);
    std::lock_guard<std::mutex> lock(mProgress.mutex);
    if (ok) {
        ++mProgress.done;
        mProgress.audioSeconds += static_cast<double>(r.facts.audioMs) / 1000.0;
        mProgress.lines.push_back("done " + name + " (" +
                                  fixed(static_cast<double>(r.facts.audioMs) / 1000.0, " s") +
                                  " of audio, " + std::to_string(r.segments.size()) + " segments)");
    } else {
        ++mProgress.failed;
        mProgress.reasons.push_back(name + ": " + printable(reason));
        mProgress.lines.push_back("failed " + mProgress.reasons.back());
    }
    mProgress.changed.notify_all();
}

void Run::worker() {
    for (;;) {
        size_t at = 0;
        {
            std::lock_guard<std::mutex> lock(mProgress.mutex);
            // Checked under the same lock that hands out the index, so no file is taken twice and
            // none is started after the flag is set.
            if (mStopStarting || mProgress.next >= mWork.size()) break;
            at = mProgress.next++;
        }
        oneFile(mWork[at]);
    }
    std::lock_guard<std::mutex> lock(mProgress.mutex);
    --mProgress.workersLeft;
    mProgress.changed.notify_all();
}

// The caller holds the mutex, as the counters are read here.
std::string Run::statusLine() const {
    const Progress& p = mProgress;
    const double wall = std::chrono::duration<double>(RunClock::now() - mT0).count();
    const size_t finished = p.done + p.failed;
    std::string line = std::to_string(finished) + "/" + std::to_string(mWork.size()) + " files, " +
                       fixed(p.audioSeconds / 3600.0, " h") + " of audio, " +
                       fixed(wall > 0 ? p.audioSeconds / wall : 0.0, "x") + " real time";
    // Average time per finished file times the files left: 10 of 40 done in 60 s gives 6 s * 30,
    // shown as 0:03:00. Failed files count as finished.
    if (finished > 0 && finished < mWork.size()) {
        line += ", about " +
                clockOf(wall / static_cast<double>(finished) *
                        static_cast<double>(mWork.size() - finished)) +
                " left";
    }
    return line;
}

// The unnamed parameter makes callers show that they hold the lock. On a terminal each line first
// erases the status line it replaces; elsewhere no status is drawn.
void Run::flushLines(std::unique_lock<std::mutex>&) {
    std::string out;
    for (const std::string& l : mProgress.lines) out += (mTerminal ? "\r\033[K" : "") + l + "\n";
    mProgress.lines.clear();
    if (mTerminal) {
        // One column is left free so the line doesn't wrap, since the erase sequence clears a
        // single row: 80 columns give 79.
        out += "\r\033[K" +
               tailToFit(statusLine(), mIo.terminalColumns > 1 ? mIo.terminalColumns - 1 : 79);
        mStatusShown = true;
    }
    std::fputs(out.c_str(), mIo.err);
    std::fflush(mIo.err);
}

// The drawing thread: Ctrl-C counted here (it is the only thread that takes SIGINT).
void Run::watch() {
    std::unique_lock<std::mutex> lock(mProgress.mutex);
    while (mProgress.workersLeft > 0) {
        // Releases the lock while waiting. The timeout lets Ctrl-C be noticed and the clock
        // advance when no file finishes.
        mProgress.changed.wait_for(lock, std::chrono::milliseconds(200));
        if (interruptCount() >= 1 && !mStopStarting) {
            // Said at once: the running files may take a while, and a second Ctrl-C sent before
            // the first was taken would be merged with it by the system.
            mStopStarting = true;
            mProgress.lines.push_back(
                "Ctrl-C: no more files are started; Ctrl-C again cancels the running ones");
        }
        if (interruptCount() >= 2) mCancel = true;
        flushLines(lock);
    }
    // If every worker ended before this thread first got the lock, the loop never ran and this
    // call alone prints their lines.
    flushLines(lock);
    if (mStatusShown) std::fputs("\r\033[K", mIo.err);
}

int Run::summary(size_t skipped) {
    const Progress& p = mProgress;
    const double wall = std::chrono::duration<double>(RunClock::now() - mT0).count();
    // With 10 files of work and next at 7, 3 were not started.
    const size_t notStarted = mWork.size() - std::min(mWork.size(), p.next);
    std::string line = "transcribed " + std::to_string(p.done) + " of " +
                       std::to_string(mWork.size() + skipped) + " files";
    if (skipped > 0) line += " (" + std::to_string(skipped) + " up to date)";
    line += ", " + fixed(p.audioSeconds / 3600.0, " h") + " of audio in " + fixed(wall, " s") +
            ", " + fixed(wall > 0 ? p.audioSeconds / wall : 0.0, "x") + " real time";
    if (p.failed > 0) line += "; " + std::to_string(p.failed) + " failed";
    if (notStarted > 0) {
        line += "; " + std::to_string(notStarted) + " not started (Ctrl-C)";
    }
    complain(mIo, line);
    for (const std::string& r : p.reasons) complain(mIo, "  " + r);
    return p.failed > 0 || notStarted > 0 ? kExitFailure : kExitOk;
}

int Run::run(const std::vector<InputFile>& inputs) {
    size_t skipped = 0;
    for (const InputFile& in : inputs) {
        Work w{&in, outputPaths(in, mPlan.formats, mPlan.outDir)};
        if (!mPlan.force && upToDate(in.path, w.outputs)) {
            ++skipped;
        } else {
            mWork.push_back(std::move(w));
        }
    }
    // Set up before any thread exists and kept until the summary is printed.
    const InterruptGuard guard;
    if (!mWork.empty()) {
        // Nothing is connected for inputs that are all up to date.
        mSt.runtime = std::make_shared<com::vessik::speech::RAsrRuntime>();
        std::vector<std::thread> threads;
        // No more threads than files: 4 jobs for 2 files start 2.
        const size_t n = std::min<size_t>(mPlan.jobs, mWork.size());
        // Set before the threads start, because each one decrements it and watch() would return at
        // once on 0.
        mProgress.workersLeft = n;
        {
            // The jobs' threads, and the library's threads they start, keep SIGINT off.
            const InterruptsHeld held;
            // A new thread inherits its creator's signal mask, so the hold must span the creation;
            // it ends with this block, before watch() counts interrupts.
            for (size_t i = 0; i < n; ++i) threads.emplace_back([this] { worker(); });
        }
        watch();
        for (std::thread& t : threads) t.join();
    }
    return summary(skipped);
}

}  // namespace

// The settings are taken by value, so the runtime set during the run goes into this copy, which
// outlives the Run that refers to it.
int runTranscription(const Io& io, const Plan& plan, JobSettings st,
                     const std::vector<InputFile>& inputs) {
    Run run(io, plan, st);
    return run.run(inputs);
}

}  // namespace rasr_cli
