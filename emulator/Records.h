#pragma once
// What the emulator keeps of each connection and HTTP request, for tests to inspect: two rings
// (connections, HTTP requests) under one count cap each and one byte cap for both, so that a
// long-running emulator or a hostile peer cannot make it hold more than the caps allow. The
// oldest records go first; a record that alone reaches the byte cap stops growing and only
// counts what it could not keep. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "Emulator.h"

namespace rasr_emulator {

class RecordBook {
  public:
    // How much of a request's body is kept until it is answered, and after a refusal.
    static constexpr size_t kRefusedBodyKept = 1024;

    RecordBook(size_t maxCount, size_t maxBytes);

    // Each returns the record's id; later calls with an id whose record is gone do nothing.
    uint64_t add(ConnectionRecord record);
    uint64_t add(HttpRecord record);

    void addText(uint64_t id, const std::string& text);
    void addBinary(uint64_t id, size_t size);
    void closed(uint64_t id, int code, const std::string& reason);
    // Sets the reply's status; an accepted request (below 400) now keeps `body` whole (as far as
    // the byte cap allows), a refused one only the start it was recorded with.
    void replied(uint64_t id, int status, const std::string& body);

    std::vector<ConnectionRecord> connections() const;
    std::vector<HttpRecord> httpRequests() const;
    size_t bytes() const;

  private:
    template <typename Record>
    struct Entry {
        uint64_t order;  // across both rings, for evicting the oldest first
        size_t bytes;
        Record record;
    };
    template <typename Record>
    struct Ring {
        std::deque<Entry<Record>> entries;
        uint64_t firstId = 0;  // id of entries.front()
        Entry<Record>* find(uint64_t id);
    };

    template <typename Record>
    uint64_t addTo(Ring<Record>& ring, Record record, size_t bytes);
    // Whether `extra` more bytes fit into `entry` without the record alone passing the cap.
    bool fits(size_t entryBytes, size_t extra) const { return entryBytes + extra <= mMaxBytes; }
    void grow(size_t& entryBytes, size_t extra);
    void evict();

    const size_t mMaxCount, mMaxBytes;
    mutable std::mutex mMutex;
    Ring<ConnectionRecord> mConnections;
    Ring<HttpRecord> mHttp;
    uint64_t mNextOrder = 0;
    size_t mBytes = 0;
};

}  // namespace rasr_emulator
