// Real offline recognition with pocketsphinx (the 0.8 API Debian ships). Decoders are expensive
// to create and hold one utterance at a time, so they are pooled: a stream leases one for its
// lifetime and gives it back, reset, when it ends. Streams run on the decoder threads, never on the
// network thread.
#include <pocketsphinx.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <vector>

#include "Engine.h"

namespace rasr_emulator {

namespace {

// pocketsphinx's own voice-activity detector ends speech after this many 10 ms frames of
// silence; the rest of vad_tail is counted here.
const int kPostSpeechFrames = 20;
// 20 frames of 10 ms make 200 ms, the part of the tail that the detector has already waited out
// when it reports silence.
const int kPostSpeechMs = kPostSpeechFrames * 10;

// What a decoder carries from one utterance to the next besides its search: the live cepstral
// mean and the gain estimate of the feature stage (the front end's noise estimate is reset by
// ps_start_stream). Left alone, the text of a clip would depend on what the pooled decoder heard
// before it; restoring the state the decoder had when it was made gives the same audio the same
// text on every decoder, in any order.
class ChannelState {
  public:
    explicit ChannelState(ps_decoder_t* d) {
        const feat_t* f = ps_get_feat(d);
        const cmn_t* c = f->cmn_struct;
        if (c != nullptr) {
            const size_t n = size_t(c->veclen);
            mMean.assign(c->cmn_mean, c->cmn_mean + n);
            mVar.assign(c->cmn_var, c->cmn_var + n);
            mSum.assign(c->sum, c->sum + n);
            mFrames = c->nframe;
        }
        if (f->agc_struct != nullptr) mAgc = *f->agc_struct;
    }

    // Puts `d` back where it was made and opens a new stream on it.
    void restore(ps_decoder_t* d) const {
        feat_t* f = ps_get_feat(d);
        cmn_t* c = f->cmn_struct;
        if (c != nullptr && size_t(c->veclen) == mMean.size()) {
            std::copy(mMean.begin(), mMean.end(), c->cmn_mean);
            std::copy(mVar.begin(), mVar.end(), c->cmn_var);
            std::copy(mSum.begin(), mSum.end(), c->sum);
            c->nframe = mFrames;
        }
        if (f->agc_struct != nullptr) *f->agc_struct = mAgc;
        ps_start_stream(d);
    }

  private:
    std::vector<mfcc_t> mMean, mVar, mSum;
    int32 mFrames = 0;
    agc_t mAgc{};
};

class DecoderPool : public std::enable_shared_from_this<DecoderPool> {
  public:
    explicit DecoderPool(std::string modelDir) : mModelDir(std::move(modelDir)) {}
    ~DecoderPool() {
        for (ps_decoder_t* d : mFree) ps_free(d);
    }

    // A decoder in the state it was made in.
    ps_decoder_t* acquire(std::string* error) {
        ps_decoder_t* d = nullptr;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (!mFree.empty()) {
                d = mFree.back();
                mFree.pop_back();
            }
        }
        if (d == nullptr) d = create(error);
        if (d != nullptr && mFresh != nullptr) mFresh->restore(d);
        return d;
    }

    // The decoder must have no open utterance here, since the next stream starts one on it
    // straight away.
    void release(ps_decoder_t* d) {
        std::lock_guard<std::mutex> lock(mMutex);
        mFree.push_back(d);
    }

    ps_decoder_t* create(std::string* error) {
        ps_decoder_t* d = load(error);
        // Every decoder is made from the same model and configuration, so the first one's state
        // is every one's; it is taken before any audio reaches it.
        std::call_once(mFreshOnce, [&] {
            if (d != nullptr) mFresh = std::make_unique<ChannelState>(d);
        });
        return d;
    }

  private:
    ps_decoder_t* load(std::string* error) {
        const std::string hmm = mModelDir + "/en-us";
        const std::string lm = mModelDir + "/en-us.lm.bin";
        const std::string dict = mModelDir + "/cmudict-en-us.dict";
        for (const std::string& p : {hmm, lm, dict}) {
            if (!std::filesystem::exists(p)) {
                if (error != nullptr) *error = "pocketsphinx model file missing: " + p;
                return nullptr;
            }
        }
        const std::string post = std::to_string(kPostSpeechFrames);
        // cmd_ln_init takes ownership of nothing; the decoder retains the config it is given.
        cmd_ln_t* config =
            cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                        dict.c_str(), "-logfn", "/dev/null", "-vad_postspeech", post.c_str(),
                        static_cast<const char*>(nullptr));
        if (config == nullptr) {
            if (error != nullptr) *error = "pocketsphinx rejected its configuration";
            return nullptr;
        }
        ps_decoder_t* d = ps_init(config);
        cmd_ln_free_r(config);
        if (d == nullptr && error != nullptr) {
            *error = "pocketsphinx could not load the model in " + mModelDir;
        }
        return d;
    }

    const std::string mModelDir;
    std::mutex mMutex;
    std::vector<ps_decoder_t*> mFree;
    std::once_flag mFreshOnce;
    std::unique_ptr<const ChannelState> mFresh;
};

// Empty text stays empty rather than becoming a lone full stop, as callers drop segments by
// testing for empty text. "hello world" becomes "Hello world."
std::string punctuate(std::string text) {
    if (text.empty()) return text;
    // toupper is undefined for negative values, which a plain char may hold.
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text + ".";
}

// One recognition on one leased decoder. An utterance is open from construction until finish(),
// and is closed and reopened at each sentence end in between. Positions are counted in samples
// from the start of the stream, and dividing by 16 gives milliseconds at 16 kHz.
class SphinxStream : public EngineStream {
  public:
    SphinxStream(std::shared_ptr<DecoderPool> pool, ps_decoder_t* d, const Settings& s)
        : mPool(std::move(pool)),
          mDecoder(d),
          mSettings(s),
          mSplit(s.mode != Mode::Short),
          mExtraTailSamples(std::max(0, s.vadTailMs - kPostSpeechMs) * 16) {
        ps_start_utt(mDecoder);
        mInUtt = true;
    }

    ~SphinxStream() override {
        // A stream dropped without finish() still has its utterance open, and it must be ended
        // before the decoder goes back to the pool.
        if (mInUtt) ps_end_utt(mDecoder);
        mPool->release(mDecoder);
    }

    void feed(const char* data, size_t len, std::vector<Segment>& out) override {
        std::vector<int16_t> samples = toLinear(data, len);
        // Feed in slices of 100 ms so that a sentence end is noticed close to where it is.
        const size_t slice = 1600;
        for (size_t at = 0; at < samples.size(); at += slice) {
            const size_t n = std::min(slice, samples.size() - at);
            // The two FALSE arguments ask for the search to run now and say that this is not the
            // whole utterance.
            ps_process_raw(mDecoder, samples.data() + at, n, FALSE, FALSE);
            mSamples += int64_t(n);
            const bool inSpeech = ps_get_in_speech(mDecoder) != 0;
            if (inSpeech) {
                // Speech is dated from the start of the slice in which it was noticed: if that
                // slice covers samples 1600 to 3200, the start is 1600, or 100 ms.
                if (!mHasSpeech) mSpeechStart = mSamples - int64_t(n);
                if (mFirstSpeech < 0) mFirstSpeech = mSamples - int64_t(n);
                mHasSpeech = true;
                mSilentSamples = 0;
            } else if (mHasSpeech && mSplit) {
                mSilentSamples += int64_t(n);
                if (mSilentSamples >= mExtraTailSamples) {
                    Segment seg = closeUtterance();
                    // Sound that was taken for speech but gave no words yields no segment, yet the
                    // utterance is restarted all the same.
                    if (!seg.text.empty()) out.push_back(seg);
                    ps_start_utt(mDecoder);
                    mInUtt = true;
                }
            }
        }
        // At most one interim result per call, and only when the words have changed. The
        // comparison uses the text before punctuation. If a sentence has just closed, mHasSpeech
        // is false and nothing is repeated.
        if (mSettings.interim && mHasSpeech && !samples.empty()) {
            int32 score = 0;
            const char* hyp = ps_get_hyp(mDecoder, &score);
            const std::string text = hyp != nullptr ? hyp : "";
            if (!text.empty() && text != mLastInterim) {
                mLastInterim = text;
                Segment seg;
                seg.startMs = mSpeechStart / 16;
                seg.endMs = mSamples / 16;
                seg.text = mSettings.addPunc ? punctuate(text) : text;
                out.push_back(seg);
            }
        }
    }

    void finish(std::vector<Segment>& out) override {
        // A second call does nothing. No new utterance is started after this one, so the
        // destructor has none to end.
        if (!mInUtt) return;
        Segment seg = closeUtterance();
        if (!seg.text.empty()) out.push_back(seg);
    }

    int64_t firstSpeechMs() const override { return mFirstSpeech < 0 ? -1 : mFirstSpeech / 16; }

  private:
    std::vector<int16_t> toLinear(const char* data, size_t len) {
        std::vector<int16_t> out;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
        switch (mSettings.format.coding) {
            case AudioFormat::Coding::Pcm16: {
                out.reserve((len + 1) / 2);
                size_t i = 0;
                // A 16-bit sample may be split between two calls. The low byte waits in mOdd and
                // is joined to the first byte of the next data: 0x34 followed by 0x12 gives
                // 0x1234.
                if (mHaveOdd && len > 0) {
                    out.push_back(static_cast<int16_t>(mOdd | (p[0] << 8)));
                    mHaveOdd = false;
                    i = 1;
                }
                for (; i + 1 < len; i += 2)
                    out.push_back(static_cast<int16_t>(p[i] | (p[i + 1] << 8)));
                // With no byte carried in, 5 bytes give two samples and leave p[4] for the next
                // call; with one carried in they give three samples and leave nothing.
                if (i < len) {
                    mOdd = p[i];
                    mHaveOdd = true;
                }
                break;
            }
            case AudioFormat::Coding::Ulaw:
                for (size_t i = 0; i < len; ++i) out.push_back(ulawToLinear(p[i]));
                break;
            case AudioFormat::Coding::Alaw:
                for (size_t i = 0; i < len; ++i) out.push_back(alawToLinear(p[i]));
                break;
        }
        return out;
    }

    // Ends the open utterance and turns it into a final segment. The hypothesis is read after
    // ps_end_utt, which completes the search. The decoder is left without an utterance, so a
    // caller that wants to feed more must start one.
    Segment closeUtterance() {
        ps_end_utt(mDecoder);
        mInUtt = false;
        int32 score = 0;
        const char* hyp = ps_get_hyp(mDecoder, &score);
        Segment seg;
        seg.isFinal = true;
        seg.startMs = mSpeechStart / 16;
        // The end includes the silence that closed the sentence.
        seg.endMs = mSamples / 16;
        seg.text = hyp != nullptr ? hyp : "";
        if (mSettings.addPunc) seg.text = punctuate(seg.text);
        if (!seg.text.empty()) {
            // The decoder gives a log probability; it is converted to a plain one and held within
            // 0 to 1, with 0 for a value that is not finite.
            const double p = logmath_exp(ps_get_logmath(mDecoder), ps_get_prob(mDecoder));
            seg.score = std::isfinite(p) ? std::min(1.0, std::max(0.0, p)) : 0.0;
        }
        // Only the state of the sentence is cleared. mSamples and mFirstSpeech run on, so later
        // segments keep their place in the stream.
        mHasSpeech = false;
        mSilentSamples = 0;
        mLastInterim.clear();
        return seg;
    }

    std::shared_ptr<DecoderPool> mPool;
    ps_decoder_t* mDecoder;
    const Settings mSettings;
    const bool mSplit;
    // Silence to count after the detector's own 200 ms. A vadTailMs of 800 gives 600 * 16 = 9600
    // samples, six full slices; 200 or less gives 0, and the first slice without speech closes the
    // sentence.
    const int64_t mExtraTailSamples;
    bool mInUtt = false;
    bool mHasSpeech = false;
    int64_t mSamples = 0;
    int64_t mFirstSpeech = -1;
    int64_t mSpeechStart = 0;
    int64_t mSilentSamples = 0;
    std::string mLastInterim;
    unsigned char mOdd = 0;
    bool mHaveOdd = false;
};

class SphinxFactory : public EngineFactory {
  public:
    explicit SphinxFactory(std::shared_ptr<DecoderPool> pool) : mPool(std::move(pool)) {}

    std::unique_ptr<EngineStream> open(const Settings& s, std::string* error) override {
        // The slice length and the division by 16 in SphinxStream hold only at this rate.
        if (s.format.sampleRate != 16000) {
            if (error != nullptr) {
                *error = "audio_format " + s.format.name +
                         " is not supported by the pocketsphinx engine, which recognises 16 kHz "
                         "audio only (pcm16k16bit, ulaw16k8bit, alaw16k8bit)";
            }
            return nullptr;
        }
        // From here the stream owns the lease, and its destructor returns the decoder.
        ps_decoder_t* d = mPool->acquire(error);
        if (d == nullptr) return nullptr;
        return std::make_unique<SphinxStream>(mPool, d, s);
    }
    bool slow() const override { return true; }

  private:
    std::shared_ptr<DecoderPool> mPool;
};

}  // namespace

std::shared_ptr<EngineFactory> makePocketsphinxEngine(const std::string& modelDir,
                                                      std::string* error) {
    auto pool = std::make_shared<DecoderPool>(modelDir);
    // Load one decoder now so that a broken model shows at start, not at the first request.
    ps_decoder_t* first = pool->create(error);
    if (first == nullptr) return nullptr;
    // The test decoder goes into the pool, so the first stream need not wait for a load.
    pool->release(first);
    return std::make_shared<SphinxFactory>(pool);
}

}  // namespace rasr_emulator
