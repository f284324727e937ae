/*
 * Keeps records of connections and HTTP requests in two deques within a count cap and a shared
 * byte cap. An id is firstId plus the position in its ring, so removal happens only at the front.
 * Each entry stores its own charge and mBytes holds their sum; the two must change together.
 * Public calls take mMutex, and the private helpers rely on it being held.
 */
#include "Records.h"

#include <algorithm>
#include <utility>

namespace rasr_emulator {

namespace {

// Sizes as the records hold them in memory, near enough for a cap: each string's own bytes plus
// its object.
constexpr size_t kStringCost = sizeof(std::string);

size_t headerBytes(const std::vector<std::pair<std::string, std::string>>& headers) {
    size_t n = 0;
    for (const auto& h : headers) n += h.first.size() + h.second.size() + 2 * kStringCost;
    return n;
}

// The cost per text and per binary size must match what addText() and addBinary() charge later, or
// the cap would treat the same content differently.
size_t sizeOf(const ConnectionRecord& r) {
    size_t n = sizeof(ConnectionRecord) + r.requestLine.size() + r.closeReason.size() +
               headerBytes(r.headers) + r.binarySizes.size() * sizeof(size_t);
    for (const std::string& t : r.texts) n += t.size() + kStringCost;
    return n;
}

size_t sizeOf(const HttpRecord& r) {
    return sizeof(HttpRecord) + r.method.size() + r.target.size() + headerBytes(r.headers) +
           r.body.size();
}

}  // namespace

RecordBook::RecordBook(size_t maxCount, size_t maxBytes)
    : mMaxCount(std::max<size_t>(1, maxCount)), mMaxBytes(maxBytes) {}

template <typename Record>
RecordBook::Entry<Record>* RecordBook::Ring<Record>::find(uint64_t id) {
    // With firstId 5 and three entries, ids 5 to 7 are found, 4 has been evicted and 8 is not yet
    // given out. The first test also keeps the unsigned subtraction from wrapping.
    if (id < firstId || id - firstId >= entries.size()) return nullptr;
    return &entries[size_t(id - firstId)];
}

template <typename Record>
uint64_t RecordBook::addTo(Ring<Record>& ring, Record record, size_t bytes) {
    const uint64_t id = ring.firstId + ring.entries.size();
    ring.entries.push_back({mNextOrder++, bytes, std::move(record)});
    mBytes += bytes;
    // One entry was added, so removing one is enough. The cap is at least 1, so the new entry is
    // not the one removed.
    if (ring.entries.size() > mMaxCount) {
        mBytes -= ring.entries.front().bytes;
        ring.entries.pop_front();
        ++ring.firstId;
    }
    evict();
    return id;
}

uint64_t RecordBook::add(ConnectionRecord record) {
    std::lock_guard<std::mutex> lock(mMutex);
    const size_t bytes = sizeOf(record);
    return addTo(mConnections, std::move(record), bytes);
}

uint64_t RecordBook::add(HttpRecord record) {
    std::lock_guard<std::mutex> lock(mMutex);
    // The full size is noted before the body is cut: a body of 5000 bytes leaves bodySize at 5000
    // or more and 1024 bytes of text.
    record.bodySize = std::max(record.bodySize, record.body.size());
    if (record.body.size() > kRefusedBodyKept) {
        record.body.resize(kRefusedBodyKept);
        record.body.shrink_to_fit();
    }
    const size_t bytes = sizeOf(record);
    return addTo(mHttp, std::move(record), bytes);
}

// evict() may remove the very entry that grew, if it is the oldest, so callers must not use their
// entry pointer after this call.
void RecordBook::grow(size_t& entryBytes, size_t extra) {
    entryBytes += extra;
    mBytes += extra;
    evict();
}

void RecordBook::addText(uint64_t id, const std::string& text) {
    std::lock_guard<std::mutex> lock(mMutex);
    Entry<ConnectionRecord>* e = mConnections.find(id);
    if (e == nullptr) return;
    const size_t extra = text.size() + kStringCost;
    // Only this record's own size is tested; if the total passes the cap, older records make way
    // in grow().
    if (!fits(e->bytes, extra)) {
        ++e->record.messagesNotKept;
        return;
    }
    e->record.texts.push_back(text);
    grow(e->bytes, extra);
}

void RecordBook::addBinary(uint64_t id, size_t size) {
    std::lock_guard<std::mutex> lock(mMutex);
    Entry<ConnectionRecord>* e = mConnections.find(id);
    if (e == nullptr) return;
    if (!fits(e->bytes, sizeof(size_t))) {
        ++e->record.messagesNotKept;
        return;
    }
    e->record.binarySizes.push_back(size);
    grow(e->bytes, sizeof(size_t));
}

void RecordBook::closed(uint64_t id, int code, const std::string& reason) {
    std::lock_guard<std::mutex> lock(mMutex);
    Entry<ConnectionRecord>* e = mConnections.find(id);
    if (e == nullptr) return;
    e->record.closed = true;
    e->record.closeCode = code;
    // A close reason is at most 123 bytes (one control frame): always kept.
    e->record.closeReason = reason;
    grow(e->bytes, reason.size());
}

void RecordBook::replied(uint64_t id, int status, const std::string& body) {
    std::lock_guard<std::mutex> lock(mMutex);
    Entry<HttpRecord>* e = mHttp.find(id);
    if (e == nullptr) return;
    e->record.status = status;
    const size_t old = e->record.body.size();
    // Everything but the body. With a cap of 10000 and an entry of 1500 that holds 1024 of body,
    // rest is 476 and room 9524; a reply for a 20000-byte body keeps 9524 and grows the entry by
    // 8500 to exactly the cap.
    const size_t rest = e->bytes - old;
    const size_t room = mMaxBytes > rest ? mMaxBytes - rest : 0;
    const size_t keep = std::min(body.size(), room);
    // The status is already set; a refused request, or one whose body would not get longer, keeps
    // its recorded start.
    if (status >= 400 || keep <= old) return;
    e->record.body.assign(body, 0, keep);
    grow(e->bytes, keep - old);
}

// Oldest first across both rings, while over the byte cap; the newest record always stays.
void RecordBook::evict() {
    while (mBytes > mMaxBytes && mConnections.entries.size() + mHttp.entries.size() > 1) {
        // Each front is the oldest of its ring, so comparing the two finds the oldest of all. The
        // empty tests come first because front() on an empty deque is undefined.
        const bool fromConnections = mHttp.entries.empty() || (!mConnections.entries.empty() &&
                                                               mConnections.entries.front().order <
                                                                   mHttp.entries.front().order);
        if (fromConnections) {
            mBytes -= mConnections.entries.front().bytes;
            mConnections.entries.pop_front();
            // Moves with the removal, so that the ids of the remaining records still lead to them.
            ++mConnections.firstId;
        } else {
            mBytes -= mHttp.entries.front().bytes;
            mHttp.entries.pop_front();
            ++mHttp.firstId;
        }
    }
}

// Returns copies made under the lock, which later messages and evictions do not touch.
std::vector<ConnectionRecord> RecordBook::connections() const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<ConnectionRecord> out;
    out.reserve(mConnections.entries.size());
    for (const auto& e : mConnections.entries) out.push_back(e.record);
    return out;
}

std::vector<HttpRecord> RecordBook::httpRequests() const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<HttpRecord> out;
    out.reserve(mHttp.entries.size());
    for (const auto& e : mHttp.entries) out.push_back(e.record);
    return out;
}

size_t RecordBook::bytes() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mBytes;
}

}  // namespace rasr_emulator
