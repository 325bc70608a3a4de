// An engine of the C interface: the protocol core with its tags, the order of the exchange's
// calls kept (a call out of turn is refused, not followed), and one caller at a time in the
// exchange.
#ifndef KAVREL_CAPI_ENGINE_HANDLE_H
#define KAVREL_CAPI_ENGINE_HANDLE_H

#include "boundary.h"

#include <atomic>
#include <deque>
#include <mutex>

namespace kavrel::capi {

struct EngineHandle {
    enum class Phase { idle, requested, waiting };

    engine::Engine engine;
    engine::Settings settings;

    mutable std::mutex tagsMutex;  // the tags: added on the exchange thread, looked up by any
    std::deque<TagEntry> tags;  // never moves an entry it keeps: labels handed out stay valid
    std::unordered_map<std::string, std::int32_t> tagIndex;

    std::mutex reportsMutex;
    std::deque<engine::Report> reports;  // final reports taken from the engine, not yet handed out

    std::mutex exchange;  // set-up, begin and end, and every step of the exchange
    Phase phase = Phase::idle;
    std::atomic<bool> running{false};  // changed under `exchange`; read by any thread

    // A tag checked against the settings and the tags already there; under `exchange`.
    int addTag(const TagEntry& tag, std::int32_t* index);
    // A copy of the tag of that label, or the refusal.
    int lookUp(const char* label, TagEntry* tag, std::int32_t* index) const;
};

}  // namespace kavrel::capi

#endif
