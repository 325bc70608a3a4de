// The engine part of the C interface: the protocol core without I/O.
#include "engine_handle.h"

#include "wire/block/block.h"

namespace kavrel::capi {

int EngineHandle::addTag(const TagEntry& t, std::int32_t* index) {
    if (running) return fail(KAVREL_E_STATE, "tags are added before kavrel_engine_begin() or after kavrel_engine_end()");
    auto refuse = [&](const std::string& why) { return fail(KAVREL_E_TAG, "tag '" + t.label + "': " + why); };
    if (settings.format == wire::Format::block) {
        if (t.station != settings.station)
            return refuse("block frames reach one controller, station " + std::to_string(settings.station) + ", not station " +
                          std::to_string(t.station) + " (descriptor frames reach every station)");
        const std::int32_t reach = wire::block::reach(t.area);
        if (std::int64_t(t.address) + t.count > reach)
            return refuse("it lies beyond what block frames carry (" + std::string(isBitArea(t.area) ? "bits" : "words") +
                          " 0 to " + std::to_string(reach - 1) + " of an area); use descriptor frames");
    }
    std::lock_guard<std::mutex> l(tagsMutex);
    if (tagIndex.count(t.label)) return refuse("it is there twice");
    const std::int32_t i = std::int32_t(tags.size());
    tags.push_back(t);
    tagIndex.emplace(t.label, i);
    if (index) *index = i;
    return KAVREL_OK;
}

int EngineHandle::lookUp(const char* label, TagEntry* tag, std::int32_t* index) const {
    std::string name;
    if (const int r = takeText(label, maxLabelBytes, "the label", &name)) return r;
    std::lock_guard<std::mutex> l(tagsMutex);
    auto it = tagIndex.find(name);
    if (it == tagIndex.end()) return fail(KAVREL_E_UNKNOWN_TAG, "no tag '" + name + "'");
    if (tag) *tag = tags[std::size_t(it->second)];
    if (index) *index = it->second;
    return KAVREL_OK;
}

namespace {

std::shared_ptr<EngineHandle> engineOf(const kavrel_engine* e) { return find<EngineHandle>(e, HandleKind::engine); }

int badHandle() { return fail(KAVREL_E_HANDLE, "the engine handle is not a live engine"); }

// Runs `body` on the live engine of `handle`.
template <typename Body>
int withEngine(const kavrel_engine* handle, Body body) {
    return guarded([&]() -> int {
        const std::shared_ptr<EngineHandle> e = engineOf(handle);
        if (!e) return badHandle();
        return body(*e);
    });
}

int outOfTurn(const char* what) {
    return fail(KAVREL_E_STATE, std::string(what) + " out of turn: the exchange goes next, sent, received or timed_out");
}

int read(const kavrel_engine* handle, const char* label, ReadAs as, void* out, std::int32_t capacity, std::int32_t* count,
         kavrel_value_info* info) {
    return withEngine(handle, [&](EngineHandle& e) -> int {
        TagEntry t;
        std::int32_t index = 0;
        if (const int r = e.lookUp(label, &t, &index)) return r;
        ValueSource s;
        s.polled = e.running.load();
        // What is known of the tag first, its bytes after: they are at least as new.
        const engine::Statistics st = e.engine.statistics();
        if (e.engine.read(t.station, t.area, t.address, t.count, &s.bytes)) {
            if (std::size_t(index) < st.tags.size()) {
                const engine::TagState& ts = st.tags[std::size_t(index)];
                s.read = ts.fullyRead;
                s.status = ts.lastStatus;
                s.timeNs = ts.lastGoodReadNs;
                s.quality = ts.quality;
                s.reason = ts.reason;
            }
        }
        return readValue(t, s, as, out, capacity, count, info);
    });
}

// The checks the host library makes of a write's bytes: whole elements, bits 0 or 1, inside the tag.
int checkBytes(const TagEntry& t, std::int32_t first, const std::vector<std::uint8_t>& bytes) {
    auto refuse = [&](const std::string& why) { return fail(KAVREL_E_VALUE, "write to '" + t.label + "': " + why); };
    const bool bits = isBitArea(t.area);
    if (bytes.empty()) return refuse("no value");
    if (!bits && bytes.size() % 2) return refuse("a word takes two bytes; " + std::to_string(bytes.size()) + " given");
    if (bits)
        for (std::uint8_t b : bytes)
            if (b > 1) return refuse("a bit takes 0 or 1, not " + std::to_string(b));
    const std::int64_t elements = std::int64_t(bytes.size()) / (bits ? 1 : 2);
    if (first < 0 || first + elements > t.count)
        return refuse(std::to_string(elements) + " element(s) from " + std::to_string(first) + " do not fit the tag's " +
                      std::to_string(t.count));
    return KAVREL_OK;
}

int write(const kavrel_engine* handle, const char* label, const WriteValues& values, const kavrel_write_options* options,
          std::int64_t nowNs, std::int64_t* id) {
    return withEngine(handle, [&](EngineHandle& e) -> int {
        if (!id) return fail(KAVREL_E_NULL, "the pointer for the id is null");
        if (const int r = takeClock(nowNs)) return r;
        std::int32_t first = 0, deadlineMs = -1;
        if (const int r = takeWriteOptions(options, &first, &deadlineMs)) return r;
        TagEntry t;
        if (const int r = e.lookUp(label, &t, nullptr)) return r;
        std::vector<std::uint8_t> bytes;
        if (const int r = encodeWrite(t, first, values, &bytes)) return r;
        // A first element counts the type's values; the registers count words (or bits).
        const std::int32_t firstRegister = first * (t.type.kind == Kind::ascii ? 1 : wordsPerElement(t.type.kind));
        if (const int r = checkBytes(t, firstRegister, bytes)) return r;
        const std::int32_t elements = std::int32_t(isBitArea(t.area) ? bytes.size() : bytes.size() / 2);
        const engine::Target target{t.station, t.area, t.address + firstRegister, elements};
        engine::Refusal refusal = engine::Refusal::none;
        std::string reason;
        if (!isWritableArea(t.area)) {
            refusal = engine::Refusal::unwritableArea;
            reason = "area " + std::to_string(t.area) + " takes no writes from the host (area 1 and areas 10 to 17 do)";
        }
        const std::int64_t written = e.engine.write(target, bytes, t.label, refusal, reason, nowNs,
                                                    deadlineMs < 0 ? -1 : std::int64_t(deadlineMs) * 1000000);
        *id = written;
        const engine::Report r = e.engine.report(written);
        if (r.outcome == engine::Outcome::refused) return fail(KAVREL_E_REFUSED, "write to '" + t.label + "': " + r.reason);
        return KAVREL_OK;
    });
}

}  // namespace

}  // namespace kavrel::capi

using namespace kavrel;
using namespace kavrel::capi;

extern "C" {

int kavrel_engine_create(const kavrel_settings* settings, kavrel_engine** handle) {
    return guarded([&]() -> int {
        if (!handle) return fail(KAVREL_E_NULL, "the pointer for the engine is null");
        kavrel_settings s;
        if (const int r = takeSettings(settings, &s)) return r;
        auto e = std::make_shared<EngineHandle>();
        e->settings = engineSettings(s);
        *handle = static_cast<kavrel_engine*>(addHandle(HandleKind::engine, e));
        return KAVREL_OK;
    });
}

int kavrel_engine_free(kavrel_engine* handle) {
    return guarded([&]() -> int {
        const std::shared_ptr<EngineHandle> e = std::static_pointer_cast<EngineHandle>(removeHandle(handle, HandleKind::engine));
        if (!e) return badHandle();
        std::lock_guard<std::mutex> l(e->exchange);
        if (e->running) e->engine.end();
        e->running = false;
        return KAVREL_OK;
    });
}

int kavrel_engine_add_tag(kavrel_engine* handle, const kavrel_tag* tag, int32_t* index) {
    return withEngine(handle, [&](EngineHandle& e) -> int {
        TagEntry t;
        if (const int r = takeTag(tag, &t)) return r;
        std::lock_guard<std::mutex> l(e.exchange);
        return e.addTag(t, index);
    });
}

int kavrel_engine_tag_count(kavrel_engine* handle, int32_t* count) {
    return withEngine(handle, [&](EngineHandle& e) -> int {
        if (!count) return fail(KAVREL_E_NULL, "the pointer for the count is null");
        std::lock_guard<std::mutex> l(e.tagsMutex);
        *count = std::int32_t(e.tags.size());
        return KAVREL_OK;
    });
}

int kavrel_engine_tag(kavrel_engine* handle, int32_t index, kavrel_tag* tag) {
    return withEngine(handle, [&](EngineHandle& e) -> int {
        if (!tag) return fail(KAVREL_E_NULL, "the tag is null");
        std::lock_guard<std::mutex> l(e.tagsMutex);
        if (index < 0 || std::size_t(index) >= e.tags.size())
            return fail(KAVREL_E_ARGUMENT, "tag index " + std::to_string(index) + " is outside 0 to " + std::to_string(e.tags.size()) + " (exclusive)");
        giveTag(e.tags[std::size_t(index)], tag);
        return KAVREL_OK;
    });
}

int kavrel_engine_tag_index(kavrel_engine* handle, const char* label, int32_t* index) {
    return withEngine(handle, [&](EngineHandle& e) -> int {
        if (!index) return fail(KAVREL_E_NULL, "the pointer for the index is null");
        return e.lookUp(label, nullptr, index);
    });
}

int kavrel_engine_begin(kavrel_engine* handle) {
    return withEngine(handle, [&](EngineHandle& e) -> int {
        std::lock_guard<std::mutex> l(e.exchange);
        if (e.running) return fail(KAVREL_E_STATE, "a run goes on: kavrel_engine_end() first");
        std::vector<engine::TagPlace> places;
        {
            std::lock_guard<std::mutex> t(e.tagsMutex);
            for (const TagEntry& tag : e.tags) places.push_back({tag.label, tag.station, tag.area, tag.address, tag.count});
        }
        e.engine.configure(e.settings, places);
        e.engine.begin();
        e.running = true;
        e.phase = EngineHandle::Phase::idle;
        return KAVREL_OK;
    });
}

int kavrel_engine_end(kavrel_engine* handle) {
    return withEngine(handle, [&](EngineHandle& e) -> int {
        std::lock_guard<std::mutex> l(e.exchange);
        if (!e.running) return fail(KAVREL_E_STATE, "no run goes on");
        e.engine.end();
        e.running = false;
        e.phase = EngineHandle::Phase::idle;
        return KAVREL_OK;
    });
}

int kavrel_engine_next(kavrel_engine* handle, int64_t now_ns, kavrel_request* request) {
    return withEngine(handle, [&](EngineHandle& e) -> int {
        if (const int r = takeStruct(request, "the request")) return r;
        if (const int r = takeClock(now_ns)) return r;
        std::lock_guard<std::mutex> l(e.exchange);
        if (!e.running) return fail(KAVREL_E_STATE, "no run goes on: kavrel_engine_begin() first");
        if (e.phase == EngineHandle::Phase::waiting) return outOfTurn("next");
        engine::Outgoing out;
        if (!e.engine.next(&out, now_ns)) {
            e.phase = EngineHandle::Phase::idle;
            return KAVREL_NOTHING;
        }
        kavrel_request c{};
        c.length = std::int32_t(out.frame.size);
        std::memcpy(c.frame, out.frame.data, out.frame.size);
        c.expected_length = out.expectedLength;
        c.discard_first = out.discardFirst ? 1 : 0;
        c.settle_until_ns = out.settleUntilNs;
        giveStruct(request, c);
        e.phase = EngineHandle::Phase::requested;
        return KAVREL_OK;
    });
}

int kavrel_engine_discarded(kavrel_engine* handle, int64_t bytes) {
    return withEngine(handle, [&](EngineHandle& e) -> int {
        if (bytes < 0) return fail(KAVREL_E_LENGTH, "the count of bytes is negative");
        std::lock_guard<std::mutex> l(e.exchange);
        if (e.phase != EngineHandle::Phase::requested) return outOfTurn("discarded");
        e.engine.discarded(bytes);
        return KAVREL_OK;
    });
}

// The most bytes that one call hands over: far beyond any reply and what came with it.
constexpr std::int32_t maxReceived = 1 << 20;

int kavrel_engine_settled(kavrel_engine* handle, const uint8_t* bytes, int32_t length, int64_t now_ns) {
    return withEngine(handle, [&](EngineHandle& e) -> int {
        if (const int r = takeLength(length, maxReceived, "the length of the bytes")) return r;
        if (const int r = takeClock(now_ns)) return r;
        if (!bytes && length > 0) return fail(KAVREL_E_NULL, "the bytes are null");
        std::lock_guard<std::mutex> l(e.exchange);
        if (e.phase != EngineHandle::Phase::requested) return outOfTurn("settled");
        e.engine.settled({bytes, std::size_t(length)}, now_ns);
        return KAVREL_OK;
    });
}

namespace {

void giveWant(const engine::Want& w, kavrel_want* out) {
    out->done = w.done ? 1 : 0;
    out->need = std::int32_t(w.need);
    out->room = std::int32_t(w.room);
    out->deadline_ns = w.deadlineNs;
}

}  // namespace

int kavrel_engine_sent(kavrel_engine* handle, int64_t now_ns, kavrel_want* want) {
    return withEngine(handle, [&](EngineHandle& e) -> int {
        if (!want) return fail(KAVREL_E_NULL, "the pointer for what to wait for is null");
        if (const int r = takeClock(now_ns)) return r;
        std::lock_guard<std::mutex> l(e.exchange);
        if (e.phase != EngineHandle::Phase::requested) return outOfTurn("sent");
        giveWant(e.engine.sent(now_ns), want);
        e.phase = EngineHandle::Phase::waiting;
        return KAVREL_OK;
    });
}

int kavrel_engine_received(kavrel_engine* handle, const uint8_t* bytes, int32_t length, int64_t now_ns, kavrel_want* want) {
    return withEngine(handle, [&](EngineHandle& e) -> int {
        if (const int r = takeLength(length, maxReceived, "the length of the bytes")) return r;
        if (!bytes && length > 0) return fail(KAVREL_E_NULL, "the bytes are null");
        if (!want) return fail(KAVREL_E_NULL, "the pointer for what to wait for is null");
        if (const int r = takeClock(now_ns)) return r;
        std::lock_guard<std::mutex> l(e.exchange);
        if (e.phase != EngineHandle::Phase::waiting) return outOfTurn("received");
        const engine::Want w = e.engine.received({bytes, std::size_t(length)}, now_ns);
        giveWant(w, want);
        if (w.done) e.phase = EngineHandle::Phase::idle;
        return KAVREL_OK;
    });
}

int kavrel_engine_timed_out(kavrel_engine* handle, int64_t now_ns) {
    return withEngine(handle, [&](EngineHandle& e) -> int {
        if (const int r = takeClock(now_ns)) return r;
        std::lock_guard<std::mutex> l(e.exchange);
        if (e.phase != EngineHandle::Phase::waiting) return outOfTurn("timed_out");
        e.engine.timedOut(now_ns);
        e.phase = EngineHandle::Phase::idle;
        return KAVREL_OK;
    });
}

int kavrel_engine_link_phase(kavrel_engine* handle, int32_t phase) {
    return withEngine(handle, [&](EngineHandle& e) -> int {
        if (phase < KAVREL_PHASE_CONNECTING || phase > KAVREL_PHASE_DOWN)
            return fail(KAVREL_E_ARGUMENT, "phase " + std::to_string(phase) + " is no KAVREL_PHASE_ constant");
        std::lock_guard<std::mutex> l(e.exchange);
        if (!e.running) return fail(KAVREL_E_STATE, "no run goes on: kavrel_engine_begin() first");
        e.engine.linkPhase(phase == KAVREL_PHASE_UP     ? engine::LinkPhase::up
                           : phase == KAVREL_PHASE_DOWN ? engine::LinkPhase::down
                                                        : engine::LinkPhase::connecting);
        // The exchange under way went with the old connection; its request goes out again.
        e.phase = EngineHandle::Phase::idle;
        return KAVREL_OK;
    });
}

int kavrel_engine_silent(kavrel_engine* handle, int32_t* silent) {
    return withEngine(handle, [&](EngineHandle& e) -> int {
        if (!silent) return fail(KAVREL_E_NULL, "the pointer for the answer is null");
        std::lock_guard<std::mutex> l(e.exchange);
        *silent = e.engine.silent() ? 1 : 0;
        return KAVREL_OK;
    });
}

int kavrel_engine_reply_timeout_ns(kavrel_engine* handle, int64_t* timeout_ns) {
    return withEngine(handle, [&](EngineHandle& e) -> int {
        if (!timeout_ns) return fail(KAVREL_E_NULL, "the pointer for the time-out is null");
        std::lock_guard<std::mutex> l(e.exchange);
        // A run starts with the settings' time-out.
        *timeout_ns = e.running ? e.engine.replyTimeoutNs() : e.settings.replyTimeoutNs;
        return KAVREL_OK;
    });
}

int kavrel_engine_next_deadline_ns(kavrel_engine* handle, int64_t* deadline_ns) {
    return withEngine(handle, [&](EngineHandle& e) -> int {
        if (!deadline_ns) return fail(KAVREL_E_NULL, "the pointer for the deadline is null");
        *deadline_ns = e.engine.nextDeadlineNs();
        return KAVREL_OK;
    });
}

int kavrel_engine_expire(kavrel_engine* handle, int64_t now_ns) {
    return withEngine(handle, [&](EngineHandle& e) -> int {
        if (const int r = takeClock(now_ns)) return r;
        e.engine.expire(now_ns);
        return KAVREL_OK;
    });
}

int kavrel_engine_read_int(kavrel_engine* h, const char* label, int64_t* values, int32_t capacity, int32_t* count,
                           kavrel_value_info* info) {
    return read(h, label, ReadAs::integers, values, capacity, count, info);
}
int kavrel_engine_read_float(kavrel_engine* h, const char* label, double* values, int32_t capacity, int32_t* count,
                             kavrel_value_info* info) {
    return read(h, label, ReadAs::floats, values, capacity, count, info);
}
int kavrel_engine_read_text(kavrel_engine* h, const char* label, char* text, int32_t capacity, int32_t* length,
                            kavrel_value_info* info) {
    return read(h, label, ReadAs::text, text, capacity, length, info);
}
int kavrel_engine_read_bytes(kavrel_engine* h, const char* label, uint8_t* bytes, int32_t capacity, int32_t* length,
                             kavrel_value_info* info) {
    return read(h, label, ReadAs::bytes, bytes, capacity, length, info);
}

int kavrel_engine_write_int(kavrel_engine* h, const char* label, const int64_t* values, int32_t count,
                            const kavrel_write_options* options, int64_t now_ns, int64_t* id) {
    return write(h, label, {ReadAs::integers, values, count}, options, now_ns, id);
}
int kavrel_engine_write_float(kavrel_engine* h, const char* label, const double* values, int32_t count,
                              const kavrel_write_options* options, int64_t now_ns, int64_t* id) {
    return write(h, label, {ReadAs::floats, values, count}, options, now_ns, id);
}
int kavrel_engine_write_text(kavrel_engine* h, const char* label, const char* text, int32_t length,
                             const kavrel_write_options* options, int64_t now_ns, int64_t* id) {
    return guarded([&]() -> int {
        if (!text) return fail(KAVREL_E_NULL, "the text is null");
        const std::int64_t n = length == -1 ? std::int64_t(strnlen(text, std::size_t(maxValueLength) + 1)) : length;
        if (const int r = takeLength(n, maxValueLength, "the length of the text")) return r;
        return write(h, label, {ReadAs::text, text, std::int32_t(n)}, options, now_ns, id);
    });
}
int kavrel_engine_write_bytes(kavrel_engine* h, const char* label, const uint8_t* bytes, int32_t length,
                              const kavrel_write_options* options, int64_t now_ns, int64_t* id) {
    return write(h, label, {ReadAs::bytes, bytes, length}, options, now_ns, id);
}

int kavrel_engine_next_report(kavrel_engine* handle, kavrel_report* report) {
    return withEngine(handle, [&](EngineHandle& e) -> int {
        if (const int r = takeStruct(report, "the report")) return r;
        std::lock_guard<std::mutex> l(e.reportsMutex);
        if (e.reports.empty()) {
            std::vector<engine::Report> taken = e.engine.takeReports();
            e.reports.insert(e.reports.end(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
        }
        if (e.reports.empty()) return KAVREL_NOTHING;
        giveReport(e.reports.front(), report);
        e.reports.pop_front();
        return KAVREL_OK;
    });
}

int kavrel_engine_report(kavrel_engine* handle, int64_t id, kavrel_report* report) {
    return withEngine(handle, [&](EngineHandle& e) -> int {
        if (const int r = takeStruct(report, "the report")) return r;
        const engine::Report r = e.engine.report(id);
        if (r.id == 0) return fail(KAVREL_E_NOT_FOUND, "no report of id " + std::to_string(id) + ": unknown, or forgotten");
        giveReport(r, report);
        return KAVREL_OK;
    });
}

int kavrel_engine_work_queued(kavrel_engine* handle, int32_t* queued) {
    return withEngine(handle, [&](EngineHandle& e) -> int {
        if (!queued) return fail(KAVREL_E_NULL, "the pointer for the answer is null");
        *queued = e.engine.workQueued() ? 1 : 0;
        return KAVREL_OK;
    });
}

int kavrel_engine_statistics(kavrel_engine* handle, kavrel_statistics* statistics) {
    return withEngine(handle, [&](EngineHandle& e) -> int {
        if (const int r = takeStruct(statistics, "the statistics")) return r;
        giveStatistics(e.engine.statistics(), statistics);
        return KAVREL_OK;
    });
}

}  // extern "C"
