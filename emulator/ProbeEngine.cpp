// The deterministic engine: no model; zero samples are silence, anything else is speech, and each
// sentence is reported as the byte count and CRC-32 of exactly the bytes it consists of, so a
// test can prove that every byte arrived, once, in order.
#include <zlib.h>

#include <algorithm>
#include <cstdio>

#include "Emulator.h"
#include "Engine.h"

namespace rasr_emulator {

namespace {

std::string probeText(uint64_t bytes, uint32_t crc) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "bytes=%llu crc32=%08x", static_cast<unsigned long long>(bytes),
                  crc);
    return buf;
}

class ProbeStream : public EngineStream {
  public:
    explicit ProbeStream(const Settings& s)
        : mBps(s.format.bytesPerSample),
          mRate(s.format.sampleRate),
          mSplit(s.mode != Mode::Short),
          mInterim(s.interim),
          mTailSamples(std::max<int64_t>(1, int64_t(s.vadTailMs) * s.format.sampleRate / 1000)) {}

    // Over whole samples in place, runs that change nothing but the count at a time; only a sample
    // split across two messages is gathered byte by byte.
    void feed(const char* data, size_t len, std::vector<Segment>& out) override {
        const auto* p = reinterpret_cast<const unsigned char*>(data);
        size_t rangeStart = 0;
        size_t i = 0;
        const size_t bps = size_t(mBps);
        while (mFill != 0 && i < len) {
            mSample[mFill++] = p[i++];
            if (mFill < mBps) continue;
            mFill = 0;
            if (sample(!zero(mSample, bps))) closeAt(data, i, rangeStart, out);
        }
        const size_t whole = i + (len - i) / bps * bps;
        while (i < whole) {
            // Speech within speech, silence before any speech.
            if (!mHasSpeech || mZeroRun == 0) {
                const size_t e = runEnd(p, i, whole, bps, !mHasSpeech);
                mSamples += int64_t((e - i) / bps);
                i = e;
                if (i == whole) break;
            }
            if (sample(!zero(p + i, bps))) closeAt(data, i + bps, rangeStart, out);
            i += bps;
        }
        while (i < len) mSample[mFill++] = p[i++];
        absorb(data + rangeStart, len - rangeStart);
        if (mInterim && mHasSpeech && len > 0) {
            Segment seg = current();
            seg.isFinal = false;
            out.push_back(seg);
        }
    }

    void finish(std::vector<Segment>& out) override {
        if (mHasSpeech) out.push_back(closeSentence());
    }

    int64_t firstSpeechMs() const override {
        return mFirstSpeech < 0 ? -1 : mFirstSpeech * 1000 / mRate;
    }

  private:
    static bool zero(const unsigned char* s, size_t n) {
        if (n == 2) return (s[0] | s[1]) == 0;
        for (size_t b = 0; b < n; ++b) {
            if (s[b] != 0) return false;
        }
        return true;
    }

    // Where the run of silent samples (`silent`) or speech samples from `i` on ends: the first
    // sample of the other kind, or `end`.
    static size_t runEnd(const unsigned char* p, size_t i, size_t end, size_t bps, bool silent) {
        if (bps == 2) {
            while (i < end && ((p[i] | p[i + 1]) == 0) == silent) i += 2;
            return i;
        }
        while (i < end && zero(p + i, bps) == silent) i += bps;
        return i;
    }

    // One complete sample; true when it is the one at which the silence closes the sentence.
    bool sample(bool speech) {
        const int64_t idx = mSamples++;
        if (speech) {
            if (!mHasSpeech) mSpeechStart = idx;
            if (mFirstSpeech < 0) mFirstSpeech = idx;
            mHasSpeech = true;
            mZeroRun = 0;
            return false;
        }
        return mHasSpeech && ++mZeroRun >= mTailSamples && mSplit;
    }

    // The sentence ends with the byte before `end`: what is not yet counted up to there is its.
    void closeAt(const char* data, size_t end, size_t& rangeStart, std::vector<Segment>& out) {
        absorb(data + rangeStart, end - rangeStart);
        rangeStart = end;
        out.push_back(closeSentence());
    }

    void absorb(const char* p, size_t n) {
        mCrc = crc32(p, n, mCrc);
        mBytes += n;
    }

    Segment current() const {
        Segment seg;
        seg.startMs = mSpeechStart * 1000 / mRate;
        seg.endMs = mSamples * 1000 / mRate;
        seg.text = probeText(mBytes, mCrc);
        seg.score = 1.0;
        return seg;
    }

    Segment closeSentence() {
        Segment seg = current();
        seg.isFinal = true;
        mBytes = 0;
        mCrc = 0;
        mHasSpeech = false;
        mZeroRun = 0;
        return seg;
    }

    const int mBps;
    const int mRate;
    const bool mSplit;
    const bool mInterim;
    const int64_t mTailSamples;
    unsigned char mSample[4] = {};
    int mFill = 0;
    int64_t mSamples = 0;  // complete samples seen in the recognition
    int64_t mFirstSpeech = -1;
    int64_t mSpeechStart = 0;
    int64_t mZeroRun = 0;
    bool mHasSpeech = false;
    uint64_t mBytes = 0;  // bytes of the open sentence
    uint32_t mCrc = 0;
};

class ProbeFactory : public EngineFactory {
  public:
    std::unique_ptr<EngineStream> open(const Settings& s, std::string*) override {
        return std::make_unique<ProbeStream>(s);
    }
    bool slow() const override { return false; }
};

}  // namespace

uint32_t crc32(const void* data, size_t len, uint32_t crc) {
    return static_cast<uint32_t>(::crc32_z(crc, static_cast<const Bytef*>(data), len));
}

std::shared_ptr<EngineFactory> makeProbeEngine() {
    return std::make_shared<ProbeFactory>();
}

int16_t ulawToLinear(uint8_t v) {
    v = static_cast<uint8_t>(~v);
    int t = ((v & 0x0F) << 3) + 0x84;
    t <<= (v & 0x70) >> 4;
    return static_cast<int16_t>((v & 0x80) ? (0x84 - t) : (t - 0x84));
}

int16_t alawToLinear(uint8_t v) {
    v ^= 0x55;
    int t = (v & 0x0F) << 4;
    const int seg = (v & 0x70) >> 4;
    if (seg == 0) {
        t += 8;
    } else if (seg == 1) {
        t += 0x108;
    } else {
        t += 0x108;
        t <<= seg - 1;
    }
    return static_cast<int16_t>((v & 0x80) ? t : -t);
}

}  // namespace rasr_emulator
