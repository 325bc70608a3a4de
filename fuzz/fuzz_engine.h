// The encoding of fuzz_engine's inputs, shared with the seed writer (seeds.cpp): the
// settings, the tags, then one operation a byte, each followed by its arguments.
#ifndef KAVREL_FUZZ_ENGINE_H
#define KAVREL_FUZZ_ENGINE_H

namespace engineops {

enum Op : int {
    opWrite,      // target (station, area, address), values, deadline
    opReadOnce,   // 1 to 4 entries
    opExchange,   // next, sent, then what the line brings (Reply)
    opPhase,      // the link connecting, up or down
    opClock,      // the clock moves on
    opExpire,
    opChanges,    // the tag changes are taken
    opRestart,    // end() and begin(): a new run
    opCount,
};

// What comes back for a request.
enum Reply : int {
    replyAnswer,   // the controller's answer
    replyCorrupt,  // the answer with one byte changed
    replyBytes,    // bytes of the input
    replyNothing,  // the time runs out
    replyPieces,   // the answer in two pieces
    replyLate,     // the answer after the time-out, before the next request's
    replyCount,
};

constexpr int maxOps = 400;
constexpr int maxTags = 8;

}  // namespace engineops

#endif
