/*
 * Turns configured faults into concrete replies and connection endings. Reply shapes and drop
 * kinds arrive as strings: the is... predicates tell whether a string is known, and the builders
 * then act on it. faultyReply either swallows a reply, passes its text on, or replaces a START
 * reply by a malformed one. planDrop derives its random choices from the seed and the connection
 * number alone, so no state is kept between calls.
 */
#include "FaultInjection.h"

#include <algorithm>

#include <random>
#include <sstream>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace rasr_emulator {

namespace {

// isBadReplyShape accepts exactly these names, and badStartReply needs a branch for each: a name
// without one would turn the START reply into an empty text.
const char* const kShapes[] = {"non-json", "root-array", "numeric-error-code",
                               "segment-without-result", "unknown-resp-type"};

// ["START","T"]: the right members, but not in an object.
std::string rootArray(const std::string& traceId) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.StartArray();
    w.String("START");
    w.String(traceId.c_str(), static_cast<rapidjson::SizeType>(traceId.size()));
    w.EndArray();
    return sb.GetString();
}

std::string badStartReply(const std::string& shape, const std::string& traceId) {
    if (shape == "non-json") return "this reply is not JSON";
    if (shape == "root-array") return rootArray(traceId);
    if (shape == "numeric-error-code") {
        return ReplyWriter("ERROR", traceId)
            .number("error_code", 401)
            .text("error_msg", "numeric error code")
            .done();
    }
    if (shape == "segment-without-result") {
        Segment empty;
        empty.isFinal = true;
        return ReplyWriter("RESULT", traceId).segment(empty, false).done();
    }
    if (shape == "unknown-resp-type") return ReplyWriter("SURPRISE", traceId).done();
    return std::string();
}

// An empty string gives no items, and a trailing comma adds none ("clean," gives one), but
// "clean,,reset" gives an empty middle item, which dropKindOf rejects.
std::vector<std::string> splitKinds(const std::string& kinds) {
    std::vector<std::string> out;
    std::stringstream in(kinds);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(item);
    return out;
}

bool dropKindOf(const std::string& name, DropPlan::Kind* kind) {
    static const std::pair<const char*, DropPlan::Kind> kKinds[] = {
        {"clean", DropPlan::Kind::Clean},
        {"reset", DropPlan::Kind::Reset},
        {"error", DropPlan::Kind::Error},
        {"silent", DropPlan::Kind::Silent}};
    for (const auto& k : kKinds) {
        if (name == k.first) {
            *kind = k.second;
            return true;
        }
    }
    return false;
}

}  // namespace

bool isDropKindList(const std::string& kinds) {
    const std::vector<std::string> names = splitKinds(kinds);
    DropPlan::Kind k;
    for (const std::string& n : names) {
        if (!dropKindOf(n, &k)) return false;
    }
    return !names.empty();
}

// The plan keeps its default of no drop when the maximum is not positive or no listed kind is
// known.
DropPlan planDrop(const Faults& faults, int connection) {
    DropPlan plan;
    if (faults.dropAfterMax <= 0) return plan;
    std::vector<DropPlan::Kind> kinds;
    for (const std::string& n : splitKinds(faults.dropKinds)) {
        DropPlan::Kind k;
        if (dropKindOf(n, &k)) kinds.push_back(k);
    }
    if (kinds.empty()) return plan;
    std::seed_seq seed{faults.dropSeed, static_cast<uint32_t>(connection)};
    std::mt19937 gen(seed);
    // Keeps the lower bound between 1 and the maximum, as the distribution requires: 0 and 5 draw
    // from 1 to 5, while 9 and 5 always give 5.
    const int lo = std::max(1, std::min(faults.dropAfterMin, faults.dropAfterMax));
    plan.audioMessages = std::uniform_int_distribution<int>(lo, faults.dropAfterMax)(gen);
    // Drawn after the message count from the same generator, so swapping the two draws would
    // change the plan of a given seed. A repeated kind weighs more: "reset,reset,clean" picks
    // reset two times in three.
    plan.kind = kinds[std::uniform_int_distribution<size_t>(0, kinds.size() - 1)(gen)];
    return plan;
}

bool isFloodShape(const std::string& shape) {
    return shape == "result" || shape == "unknown-resp-type";
}

std::string floodReply(const std::string& shape, const std::string& traceId, uint64_t seq) {
    if (shape == "result") {
        Segment interim;
        interim.text = "flood " + std::to_string(seq);
        interim.score = 1.0;
        return resultReply(traceId, interim);
    }
    return ReplyWriter("FLOOD", traceId).number("seq", static_cast<int64_t>(seq)).done();
}

bool isBadReplyShape(const std::string& shape) {
    for (const char* known : kShapes) {
        if (shape == known) return true;
    }
    return false;
}

// On false, `text` is left untouched.
bool faultyReply(const Faults& faults, const Reply& reply, std::string* text) {
    if (reply.answersEnd && faults.silentAfterEnd) return false;
    *text = reply.text;
    if (reply.kind == Reply::Kind::Start && isBadReplyShape(faults.badReplies)) {
        *text = badStartReply(faults.badReplies, reply.traceId);
    }
    return true;
}

}  // namespace rasr_emulator
