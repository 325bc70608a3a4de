/*
 * Checks what a C caller passes in, turns it into C++ values, and turns the engine's results back
 * into C structs. Objects go out as opaque numbers that a locked registry maps to shared pointers,
 * so a stale or wrong-kind handle is caught by lookup, not by dereferencing it. Tags, settings and
 * options are checked first; readValue and encodeWrite then convert between a tag's raw bytes and
 * the caller's numbers or text. A refused check goes through fail, which keeps a message per
 * thread for kavrel_last_error and returns the code. KAVREL_OK must stay zero, because results are
 * tested with a plain if.
 */
#include "boundary.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace kavrel::capi {

namespace {

// One message per thread: a failure on one thread neither overwrites nor shows up in the message
// another thread reads.
thread_local std::string lastError;

// The mutex guards both the map and the serial, so a new value and its entry appear together.
struct Registry {
    std::mutex m;
    // The pointers are type-erased, so the kind in the low bits of the key is the only record here
    // of what an entry points to. The shared_ptr still runs the deleter it was created with.
    std::unordered_map<std::uintptr_t, std::shared_ptr<void>> live;
    // Incremented before use, so the first handle carries serial 1 and a null pointer does not
    // match a live entry.
    std::uintptr_t serial = 0;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: handles may be freed during exit
    return *r;
}

// Each HandleKind value must fit in these bits, 0 to 15; a larger one would spill into the serial
// and make handles of different kinds collide.
constexpr int kindBits = 4;

}  // namespace

// Returns the code it was given, so a caller can write "return fail(...)". Copying the message can
// run out of memory; the message is then left empty and the code still gets through.
int fail(int code, const std::string& detail) {
    try {
        lastError = detail;
    } catch (...) {
        lastError.clear();
    }
    return code;
}

void clearError() { lastError.clear(); }

// The registry holds its own reference until removeHandle, so the object lives at least that long.
// The result is a number in pointer form and must not be dereferenced.
void* addHandle(HandleKind kind, std::shared_ptr<void> object) {
    Registry& r = registry();
    std::lock_guard<std::mutex> l(r.m);
    // The serial sits above the kind: serial 5 with kind 2 gives (5 << 4) | 2 = 82. Serials are
    // not handed out again after a removal, so an old handle does not come to mean a newer object.
    const std::uintptr_t value = (++r.serial << kindBits) | std::uintptr_t(kind);
    r.live.emplace(value, std::move(object));
    return reinterpret_cast<void*>(value);
}

// Returns a new reference, taken under the lock, so the object stays alive for the caller even if
// another thread removes the handle meanwhile. An unknown or removed handle, or one of another
// kind, gives null and sets no error message.
std::shared_ptr<void> findHandle(const void* handle, HandleKind kind) {
    const std::uintptr_t value = reinterpret_cast<std::uintptr_t>(handle);
    // The mask is 15. Handle 82 has low bits 2, so asking for it as kind 3 ends here without
    // taking the lock. This check is what makes it sound for a caller to cast the void pointer
    // back to the kind's type.
    if ((value & ((1u << kindBits) - 1)) != std::uintptr_t(kind)) return nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> l(r.m);
    auto it = r.live.find(value);
    return it == r.live.end() ? nullptr : it->second;
}

// Lookup and erase happen under one lock, so of two threads freeing the same handle just one gets
// the object and the other gets null.
std::shared_ptr<void> removeHandle(const void* handle, HandleKind kind) {
    const std::uintptr_t value = reinterpret_cast<std::uintptr_t>(handle);
    if ((value & ((1u << kindBits) - 1)) != std::uintptr_t(kind)) return nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> l(r.m);
    auto it = r.live.find(value);
    if (it == r.live.end()) return nullptr;
    // Moved out rather than dropped in place: if this is the last reference, the destructor runs
    // in the caller after the lock is released, so it may use the registry itself without
    // deadlock.
    std::shared_ptr<void> object = std::move(it->second);
    r.live.erase(it);
    return object;
}

// On failure *out is left as it was. The limit counts bytes, not characters, and leaves out the
// closing 0.
int takeText(const char* text, std::size_t limit, const char* what, std::string* out) {
    if (!text) return fail(KAVREL_E_NULL, std::string(what) + " is null");
    // Looks at no more than limit + 1 bytes, so an unterminated text is not scanned without end.
    // With limit 4, "abcd" gives 4 and passes, while "abcde" and anything longer give 5 and are
    // refused.
    const std::size_t n = strnlen(text, limit + 1);
    if (n > limit) return fail(KAVREL_E_LENGTH, std::string(what) + " is longer than " + std::to_string(limit) + " bytes");
    out->assign(text, n);
    return KAVREL_OK;
}

// Null means "not given" and yields an empty string, so afterwards null and "" cannot be told
// apart.
int takeOptionalText(const char* text, std::size_t limit, const char* what, std::string* out) {
    if (!text) {
        out->clear();
        return KAVREL_OK;
    }
    return takeText(text, limit, what, out);
}

int takeLength(std::int64_t length, std::int64_t limit, const char* what) {
    if (length < 0) return fail(KAVREL_E_LENGTH, std::string(what) + " is negative (" + std::to_string(length) + ")");
    if (length > limit)
        return fail(KAVREL_E_LENGTH, std::string(what) + " " + std::to_string(length) + " is beyond its limit " +
                                         std::to_string(limit));
    return KAVREL_OK;
}

// Only a size smaller than this library's struct is refused, because reading it would run past the
// caller's memory. A larger one passes, and the extra tail is not looked at here.
int takeStructSize(std::uint32_t size, std::size_t own, const char* what) {
    if (size < own)
        return fail(KAVREL_E_LENGTH, std::string(what) + "'s size is " + std::to_string(size) + "; this library's is " +
                                         std::to_string(own) + " (set size to sizeof the struct)");
    return KAVREL_OK;
}

// The room must be at least 1, as room - 1 would wrap at 0. The text is cut to fit and the field
// always ends in a 0.
void copyField(char* field, std::size_t room, const std::string& text) {
    std::size_t n = std::min(text.size(), room - 1);
    // Not in the middle of a UTF-8 sequence: back to the start of the character cut.
    if (n < text.size())
        while (n > 0 && (std::uint8_t(text[n]) & 0xC0) == 0x80) --n;
    // With room 3, the text "a" plus a two-byte character (61 C3 A9) starts at n = 2; byte 2 is a
    // continuation byte, so n drops to 1 and just "a" is copied.
    std::memcpy(field, text.data(), n);
    // Clears the whole rest of the field, not just one byte, so no earlier content is left behind
    // the text.
    std::memset(field + n, 0, room - n);
}

// ---- Settings ---------------------------------------------------------------------------

namespace {

// The values of 0 and -1 for time-outs and switches mean "not chosen by the caller";
// engineSettings replaces them with real ones. The defaults must lie within the ranges in
// takeSettings, which also checks them when the caller gives no settings.
kavrel_settings defaultSettings() {
    kavrel_settings s{};
    s.size = sizeof s;
    s.frame_format = KAVREL_FORMAT_BLOCK;
    s.station = 1;
    s.retry_limit = 2;
    s.words_per_request = 29;
    s.reply_timeout_ms = 0;
    s.retry_per_request = 1;
    s.read_before_block_write = 1;
    s.echo_check = 1;
    s.write_deadline_ms = 10000;
    s.adaptive_timeout = -1;
    s.min_reply_timeout_ms = 0;
    s.silent_after_timeouts = -1;
    s.stale_after_passes = 3;
    return s;
}

// The longest deadline of a write, a day; an engine's reply time-out and the floor of its
// adaptive one when the caller sets none; the largest time of the caller's clock.
constexpr std::int32_t maxDeadlineMs = 86400000;
constexpr std::int32_t engineReplyTimeoutMs = 300;
constexpr std::int32_t engineLeastTimeoutMs = 50;
constexpr std::int64_t maxClockNs = std::int64_t(1) << 62;

int outside(const char* name, std::int64_t value, std::int64_t low, std::int64_t high) {
    return fail(KAVREL_E_SETTINGS, std::string("the ") + name + " takes " + std::to_string(low) + " to " +
                                       std::to_string(high) + ", not " + std::to_string(value));
}

}  // namespace

// Works on a local copy, so the values checked are the values handed over, and *out changes only
// once all ranges hold. Null settings mean the defaults.
int takeSettings(const kavrel_settings* given, kavrel_settings* out) {
    kavrel_settings s = defaultSettings();
    if (given) {
        if (const int r = takeStruct(given, "the settings")) return r;
        s = *given;
    }
    struct Range {
        const char* name;
        std::int32_t value, low, high;
    };
    // The upper end of the least reply time-out depends on the reply time-out: with 200 ms set it
    // takes 0 to 200, and with 0 it takes up to 600000.
    const Range ranges[] = {
        {"frame format", s.frame_format, KAVREL_FORMAT_BLOCK, KAVREL_FORMAT_DESCRIPTOR},
        {"station", s.station, 0, 255},
        {"retry limit", s.retry_limit, 0, 1000},
        {"words per request", s.words_per_request, 1, blockSliceBytes / 2},
        {"reply time-out (ms)", s.reply_timeout_ms, 0, 600000},
        {"retry_per_request switch", s.retry_per_request, 0, 1},
        {"read_before_block_write switch", s.read_before_block_write, 0, 1},
        {"echo_check switch", s.echo_check, 0, 1},
        {"write deadline (ms)", s.write_deadline_ms, 0, maxDeadlineMs},
        {"adaptive_timeout switch", s.adaptive_timeout, -1, 1},
        {"least reply time-out (ms)", s.min_reply_timeout_ms, 0, s.reply_timeout_ms > 0 ? s.reply_timeout_ms : 600000},
        {"time-outs in a row before the link counts as lost", s.silent_after_timeouts, -1, 1001},
        {"passes before a value counts as stale", s.stale_after_passes, 0, 1000000},
    };
    // Both ends are inclusive, and the first entry out of range is the one reported.
    for (const Range& r : ranges)
        if (r.value < r.low || r.value > r.high) return outside(r.name, r.value, r.low, r.high);
    *out = s;
    return KAVREL_OK;
}

// Does no checking of its own, so the settings must have passed takeSettings first.
engine::Settings engineSettings(const kavrel_settings& s) {
    engine::Settings e;
    e.format = s.frame_format == KAVREL_FORMAT_BLOCK ? wire::Format::block : wire::Format::descriptor;
    // Block frames name no station or address: only the fixed image files their replies right.
    e.addressed = e.format == wire::Format::descriptor;
    e.station = s.station;
    e.retryLimit = s.retry_limit;
    e.wordsPerRequest = s.words_per_request;
    // Widened to 64 bits before the multiplication: the default 300 ms is 300000000 ns, but 3000
    // ms would already overflow 32 bits.
    e.replyTimeoutNs = std::int64_t(s.reply_timeout_ms > 0 ? s.reply_timeout_ms : engineReplyTimeoutMs) * 1000000;
    e.retryCounting = s.retry_per_request ? engine::RetryCounting::perRequest : engine::RetryCounting::linkWide;
    e.readBeforeBlockWrite = s.read_before_block_write != 0;
    e.echoCheck = s.echo_check != 0;
    // The engine's line is the caller's, which it cannot see: a fixed time-out unless asked for,
    // and a floor as on TCP.
    e.adaptiveTimeout = s.adaptive_timeout == 1;
    e.minReplyTimeoutNs = std::int64_t(s.min_reply_timeout_ms > 0 ? s.min_reply_timeout_ms : engineLeastTimeoutMs) * 1000000;
    // When left at -1, the count follows the retry limit but is at least 3: limit 2 gives 3, limit
    // 5 gives 6. A single request that uses up its retries therefore does not pass the count
    // before its last try.
    e.silentAfterTimeouts = s.silent_after_timeouts >= 0 ? s.silent_after_timeouts : std::max(3, s.retry_limit + 1);
    e.staleAfterPasses = s.stale_after_passes;
    e.writeDeadlineNs = std::int64_t(s.write_deadline_ms) * 1000000;
    return e;
}

// The cap leaves another 2^62 ns below the int64 maximum, so adding even the longest write
// deadline, 8.64e13 ns, to an accepted time cannot overflow.
int takeClock(std::int64_t nowNs) {
    if (nowNs < 0 || nowNs > maxClockNs)
        return fail(KAVREL_E_ARGUMENT, "now_ns takes 0 to 2^62 ns of a monotonic clock, not " + std::to_string(nowNs));
    return KAVREL_OK;
}

// ---- Tags -------------------------------------------------------------------------------

int takeTag(const kavrel_tag* tag, TagEntry* out) {
    // The entry is built in a local and moved to *out after the last check, so a refused tag
    // leaves *out untouched.
    if (!tag) return fail(KAVREL_E_NULL, "the tag is null");
    TagEntry t;
    // The label has to come first, since the refusals below quote it.
    if (const int r = takeText(tag->label, maxLabelBytes, "the tag's label", &t.label)) return r;
    auto refuse = [&](const std::string& why) { return fail(KAVREL_E_TAG, "tag '" + t.label + "': " + why); };
    if (t.label.empty()) return fail(KAVREL_E_TAG, "a tag's label is empty");
    // The cast to unsigned matters: where char is signed, bytes from 0x80 up would be negative and
    // UTF-8 labels would be refused as control characters.
    for (char c : t.label)
        if (std::uint8_t(c) < 0x20 || c == 0x7F) return refuse("its label holds a control character");
    if (!isFixedArea(tag->area)) return refuse("area " + std::to_string(tag->area) + " is no register area (0 to 17)");
    if (tag->station < 0 || tag->station > 255) return refuse("station " + std::to_string(tag->station) + " is outside 0 to 255");
    if (tag->address < 0) return refuse("address " + std::to_string(tag->address) + " is negative");
    if (tag->type < KAVREL_TYPE_DEFAULT || tag->type > KAVREL_TYPE_ASCII)
        return refuse("type " + std::to_string(tag->type) + " is no KAVREL_TYPE_ constant");
    if (tag->word_order != KAVREL_LOW_FIRST && tag->word_order != KAVREL_HIGH_FIRST)
        return refuse("word order " + std::to_string(tag->word_order) + " is neither KAVREL_LOW_FIRST nor KAVREL_HIGH_FIRST");
    t.area = tag->area;
    t.station = tag->station;
    t.address = tag->address;
    t.count = tag->count;
    // The default type becomes bit in a bit area and u16 elsewhere. Other types are cast, so Kind
    // must number its members as the KAVREL_TYPE_ constants do.
    t.type.kind = tag->type == KAVREL_TYPE_DEFAULT ? (isBitArea(tag->area) ? Kind::bit : Kind::u16) : Kind(tag->type);
    t.type.highFirst = tag->word_order == KAVREL_HIGH_FIRST;
    std::string why;
    // Runs after the default type is resolved, as the count is judged against the actual type and
    // area.
    if (!checkTag(t.type, isBitArea(t.area), t.count, &why)) return refuse(why);
    *out = std::move(t);
    return KAVREL_OK;
}

// The label is lent, not copied: out->label is good only while t lives and its label is unchanged.
// The type is the resolved one, so a u16-area tag given with the default type comes back as u16.
void giveTag(const TagEntry& t, kavrel_tag* out) {
    out->label = t.label.c_str();
    out->area = t.area;
    out->station = t.station;
    out->address = t.address;
    out->count = t.count;
    out->type = std::int32_t(t.type.kind);
    out->word_order = t.type.highFirst ? KAVREL_HIGH_FIRST : KAVREL_LOW_FIRST;
}

// ---- Values -----------------------------------------------------------------------------

namespace {

// infoOf passes the reason on by a plain cast, so the two numberings must agree; a mismatch stops
// the build.
static_assert(int(engine::QualityReason::neverRead) == KAVREL_REASON_NEVER_READ &&
              int(engine::QualityReason::linkDown) == KAVREL_REASON_LINK_DOWN &&
              int(engine::QualityReason::stale) == KAVREL_REASON_STALE);

// The protocol core's quality of the value; a value that no run polls is not current.
kavrel_value_info infoOf(const ValueSource& s) {
    kavrel_value_info i{};
    i.size = sizeof i;
    engine::Quality q = s.quality;
    engine::QualityReason why = s.reason;
    // Never having been read outranks not being polled, so a tag with neither reports neverRead.
    // Both override whatever quality the source carries.
    if (!s.read) {
        q = engine::Quality::bad;
        why = engine::QualityReason::neverRead;
    } else if (!s.polled) {
        q = engine::Quality::bad;
        why = engine::QualityReason::linkDown;
    }
    i.quality = q == engine::Quality::good        ? KAVREL_QUALITY_GOOD
                : q == engine::Quality::uncertain ? KAVREL_QUALITY_UNCERTAIN
                                                  : KAVREL_QUALITY_BAD;
    i.reason = std::int32_t(why);
    i.status = s.status;
    i.read_time_ns = s.read ? s.timeNs : 0;
    return i;
}

const char* asName(ReadAs as) {
    switch (as) {
    case ReadAs::integers: return "whole numbers";
    case ReadAs::floats: return "floating-point numbers";
    case ReadAs::text: return "text";
    case ReadAs::bytes: return "bytes";
    }
    return "?";
}

// Whether values of the tag's type are read and written as `as`.
bool typeTakes(Kind kind, ReadAs as) {
    switch (as) {
    case ReadAs::integers: return isInteger(kind);
    case ReadAs::floats: return kind == Kind::f32;
    case ReadAs::text: return kind == Kind::ascii;
    // Raw bytes fit any type, since they are not interpreted.
    case ReadAs::bytes: return true;
    }
    return false;
}

int wrongType(const TagEntry& t, ReadAs as) {
    return fail(KAVREL_E_TYPE, "tag '" + t.label + "' is of type " + kindName(t.type.kind) + ", which takes no " + asName(as) +
                                   " (integer types: _int, f32: _float, ascii: _text; any: _bytes)");
}

}  // namespace

// Capacity and *count are in elements of the requested form: int64, double or byte. *count is set
// once the needed size is known, so it is also right when KAVREL_E_BUFFER comes back; earlier
// failures leave it alone.
int readValue(const TagEntry& t, const ValueSource& s, ReadAs as, void* out, std::int32_t capacity, std::int32_t* count,
              kavrel_value_info* info) {
    // A null room is allowed with capacity 0, which lets a caller ask for the needed size first.
    if (!out && capacity != 0) return fail(KAVREL_E_NULL, "the room for the value is null");
    if (const int r = takeLength(capacity, INT32_MAX, "the room for the value")) return r;
    if (!count) return fail(KAVREL_E_NULL, "the pointer for the value's length is null");
    if (info)
        if (const int r = takeStructSize(info->size, sizeof *info, "the value's info")) return r;
    if (!typeTakes(t.type.kind, as)) return wrongType(t, as);
    // Filled in before the test for a value, so a caller that gets KAVREL_E_NO_VALUE still learns
    // the quality and the reason.
    if (info) giveStruct(info, infoOf(s));
    if (!s.read) return fail(KAVREL_E_NO_VALUE, "tag '" + t.label + "' has no value: no reply has carried it whole yet");
    const std::uint8_t* b = s.bytes.data();
    const std::size_t n = s.bytes.size();
    std::int32_t need = 0;
    switch (as) {
    case ReadAs::integers:
    case ReadAs::floats: need = elementCount(t.type, t.count); break;
    case ReadAs::bytes: need = byteCount(t.type, t.count); break;
    case ReadAs::text: {
        const std::string text = asciiText(b, n, t.count);
        *count = std::int32_t(text.size());
        // The closing 0 needs room but is not counted: "PUMP" sets *count to 4 and needs a
        // capacity of 5. A text is written whole or not at all.
        if (std::int64_t(text.size()) + 1 > capacity)
            return fail(KAVREL_E_BUFFER, "the text of '" + t.label + "' takes " + std::to_string(text.size() + 1) +
                                             " bytes with its closing 0; room for " + std::to_string(capacity));
        std::memcpy(out, text.c_str(), text.size() + 1);
        return KAVREL_OK;
    }
    }
    *count = need;
    // Tested before the loop, so a room that is too small receives nothing rather than a part of
    // the value.
    if (need > capacity)
        return fail(KAVREL_E_BUFFER, "tag '" + t.label + "' holds " + std::to_string(need) + " element(s); room for " +
                                         std::to_string(capacity));
    for (std::int32_t k = 0; k < need; ++k) {
        switch (as) {
        case ReadAs::integers: static_cast<std::int64_t*>(out)[k] = integerAt(t.type, b, n, k); break;
        case ReadAs::floats: static_cast<double*>(out)[k] = double(floatAt(t.type, b, n, k)); break;
        // Where the source holds fewer bytes than the type and count call for, the rest reads as 0
        // instead of running past its end.
        case ReadAs::bytes: static_cast<std::uint8_t*>(out)[k] = std::size_t(k) < n ? b[k] : 0; break;
        case ReadAs::text: break;
        }
    }
    return KAVREL_OK;
}

// Gives the deadline in its internal form: -1 for the default, 0 for none, otherwise milliseconds,
// so 2500 stays 2500. Both outputs are set before any check, so null options mean element 0 and
// the default deadline. The first element is not checked here; encodeWrite does that against the
// tag.
int takeWriteOptions(const kavrel_write_options* options, std::int32_t* first, std::int32_t* deadlineMs) {
    *first = 0;
    *deadlineMs = -1;
    if (!options) return KAVREL_OK;
    if (const int r = takeStruct(options, "the write options")) return r;
    const std::int32_t d = options->deadline_ms;
    if (d < KAVREL_DEADLINE_NONE || d > maxDeadlineMs)
        return fail(KAVREL_E_ARGUMENT, "a write's deadline takes 1 to " + std::to_string(maxDeadlineMs) +
                                           " ms, KAVREL_DEADLINE_DEFAULT or KAVREL_DEADLINE_NONE, not " + std::to_string(d));
    *first = options->first_element;
    *deadlineMs = d == KAVREL_DEADLINE_DEFAULT ? -1 : d == KAVREL_DEADLINE_NONE ? 0 : d;
    return KAVREL_OK;
}

// The bytes are of use only on KAVREL_OK: a refusal before the clear leaves the old content, and
// one in the loop may leave the values encoded before it. The first element is checked but not
// stored, so the caller must pass it on beside the bytes.
int encodeWrite(const TagEntry& t, std::int32_t first, const WriteValues& in, std::vector<std::uint8_t>* bytes) {
    auto refuse = [&](const std::string& why) { return fail(KAVREL_E_VALUE, "write to '" + t.label + "': " + why); };
    if (!typeTakes(t.type.kind, in.as)) return wrongType(t, in.as);
    // The sign and limit are settled before the count is used as a size below, where a negative
    // one would turn into a huge number.
    if (in.count < 0) return fail(KAVREL_E_LENGTH, "the count of values is negative (" + std::to_string(in.count) + ")");
    if (in.count > maxValueLength)
        return fail(KAVREL_E_LENGTH, "the count of values " + std::to_string(in.count) + " is beyond its limit " +
                                         std::to_string(maxValueLength));
    if (!in.values && in.count > 0) return fail(KAVREL_E_NULL, "the values are null");
    const std::int32_t elements = elementCount(t.type, t.count);
    // With 10 elements, 0 to 9 are accepted.
    if (first < 0 || first >= elements)
        return refuse("element " + std::to_string(first) + " lies outside the tag (0 to " + std::to_string(elements - 1) + ")");
    std::string why;
    bytes->clear();
    switch (in.as) {
    case ReadAs::text: {
        if (first != 0) return refuse("a text is written whole, from element 0");
        if (!putAscii(t.count, static_cast<const char*>(in.values), std::size_t(in.count), bytes, &why)) return refuse(why);
        return KAVREL_OK;
    }
    case ReadAs::bytes: {
        const std::uint8_t* b = static_cast<const std::uint8_t*>(in.values);
        bytes->assign(b, b + in.count);
        return KAVREL_OK;  // the link's or the engine's own checks judge raw bytes
    }
    case ReadAs::integers:
    case ReadAs::floats: break;
    }
    if (in.count == 0) return refuse("no value given");
    // With 10 elements and first 8, two values end at 10 and pass; three reach 11 and are refused.
    // The sum is taken in 64 bits so it cannot overflow.
    if (std::int64_t(first) + in.count > elements)
        return refuse(std::to_string(in.count) + " value(s) from element " + std::to_string(first) + " run past the end (" +
                      std::to_string(elements) + " " + kindName(t.type.kind) + " value(s))");
    for (std::int32_t k = 0; k < in.count; ++k) {
        const bool ok = in.as == ReadAs::integers
                            ? putInteger(t.type, static_cast<const std::int64_t*>(in.values)[k], bytes, &why)
                            : putFloat(t.type, static_cast<const double*>(in.values)[k], bytes, &why);
        // The position is counted from 1 among the values given, not among the tag's elements: k =
        // 2 reads "value 3". It is left out when there is just one value.
        if (!ok) return refuse(in.count > 1 ? "value " + std::to_string(k + 1) + ": " + why : why);
    }
    return KAVREL_OK;
}

// ---- Reports and statistics -------------------------------------------------------------

static_assert(int(engine::Outcome::refused) == KAVREL_OUTCOME_REFUSED && int(engine::Outcome::givenUp) == KAVREL_OUTCOME_GIVEN_UP);
// giveReport casts these enums straight to the C constants, so renumbering either side at a
// checked member has to break the build.
static_assert(int(engine::DropCause::unsendable) == KAVREL_DROP_UNSENDABLE && int(engine::DropCause::stopped) == KAVREL_DROP_STOPPED);
static_assert(int(engine::Refusal::outsideLimits) == KAVREL_REFUSAL_OUTSIDE_LIMITS && int(engine::Refusal::beyondBlockFrame) == KAVREL_REFUSAL_BEYOND_BLOCK);
static_assert(int(engine::Outcome::expired) == KAVREL_OUTCOME_EXPIRED);

// Built in a zeroed local first, so what is not set here goes out as 0. Target and reason are cut
// to their fields by copyField.
void giveReport(const engine::Report& r, kavrel_report* out) {
    kavrel_report c{};
    c.kind = r.kind == engine::RequestKind::write ? KAVREL_KIND_WRITE : KAVREL_KIND_READ_GROUP;
    c.id = r.id;
    c.outcome = std::int32_t(r.outcome);  // pending, done, replaced, givenUp, dropped, refused, expired: 0 to 6
    c.code = r.code;
    c.replaced_by = r.replacedBy;
    c.drop_cause = std::int32_t(r.dropCause);
    c.refusal = std::int32_t(r.refusal);
    c.sent = r.sent ? 1 : 0;
    c.given_up_code = r.giveUp.code;
    c.given_up_id = r.giveUp.id;
    c.sequence = r.sequence;
    copyField(c.target, sizeof c.target, r.target);
    // A request dropped because another was given up takes its text from that give-up, which
    // given_up_code and given_up_id also describe; other outcomes use the request's own reason.
    copyField(c.reason, sizeof c.reason, r.outcome == engine::Outcome::dropped && r.dropCause == engine::DropCause::giveUp
                                             ? r.giveUp.what
                                             : r.reason);
    giveStruct(out, c);
}

// Copied by name, so the engine's struct can be rearranged without touching the layout C callers
// rely on.
void giveStatistics(const engine::Statistics& s, kavrel_statistics* out) {
    kavrel_statistics c{};
    c.exchanges = s.exchanges;
    c.good = s.good;
    c.retried = s.retried;
    c.given_up = s.givenUp;
    c.timeouts = s.timeouts;
    c.discarded_bytes = s.discardedBytes;
    c.echo_dropped = s.echoDropped;
    c.passes = s.passes;
    c.replies = s.reply.count;
    c.reply_mean_ms = s.reply.meanMs;
    c.reply_median_ms = s.reply.medianMs;
    c.reply_p99_ms = s.reply.p99Ms;
    c.reply_worst_ms = s.reply.worstMs;
    c.writes_asked = s.writes.asked;
    c.writes_done = s.writes.done;
    c.writes_replaced = s.writes.replaced;
    c.writes_given_up = s.writes.givenUp;
    c.writes_dropped = s.writes.dropped;
    c.writes_refused = s.writes.refused;
    c.writes_expired = s.writes.expired;
    giveStruct(out, c);
}

}  // namespace kavrel::capi

using namespace kavrel::capi;

extern "C" {

const char* kavrel_version(void) { return KAVREL_VERSION_TEXT; }

// Returns string literals: never null, good for the whole run and not to be freed. It leaves the
// thread's last error alone.
const char* kavrel_result_text(int code) {
    switch (code) {
    case KAVREL_OK: return "done";
    case KAVREL_NOTHING: return "nothing waits";
    case KAVREL_E_NULL: return "a pointer that must be given is null";
    case KAVREL_E_HANDLE: return "not a live handle of this kind";
    case KAVREL_E_ARGUMENT: return "a number outside its range";
    case KAVREL_E_LENGTH: return "a length that is negative or beyond its limit";
    case KAVREL_E_BUFFER: return "the room for the output is too small";
    case KAVREL_E_STATE: return "not in this state";
    case KAVREL_E_SETTINGS: return "settings refused";
    case KAVREL_E_TAG: return "tag refused";
    case KAVREL_E_TAG_FILE: return "tag file cannot be read or does not parse";
    case KAVREL_E_UNKNOWN_TAG: return "no tag of that label";
    case KAVREL_E_TYPE: return "the tag's data type takes other values";
    case KAVREL_E_VALUE: return "value does not fit the tag or its type";
    case KAVREL_E_REFUSED: return "write refused";
    case KAVREL_E_NOT_FOUND: return "unknown or forgotten id";
    case KAVREL_E_NO_VALUE: return "no value yet";
    case KAVREL_E_UNSUPPORTED: return "not supported by this build";
    case KAVREL_E_LINK: return "the link cannot be made";
    case KAVREL_E_MEMORY: return "out of memory";
    case KAVREL_E_INTERNAL: return "a fault inside the library";
    default: return "unknown result code";
    }
}

// Points into this thread's own string, so the next failure or clearing on the same thread may
// invalidate it, as does the thread's end. A caller that wants to keep the text must copy it.
const char* kavrel_last_error(void) { return lastError.c_str(); }

int kavrel_type_info(int32_t type, const char** name, int32_t* words, double* low, double* high) {
    return guarded([&]() -> int {
        // All four pointers are checked before the first is written, so a refusal leaves no
        // partial answer.
        if (!name || !words || !low || !high) return fail(KAVREL_E_NULL, "a pointer for the answer is null");
        // The range starts at KAVREL_TYPE_BIT, not at KAVREL_TYPE_DEFAULT as in takeTag, because
        // the default has no size or limits until an area is known.
        if (type < KAVREL_TYPE_BIT || type > KAVREL_TYPE_ASCII)
            return fail(KAVREL_E_ARGUMENT, "type " + std::to_string(type) + " is no KAVREL_TYPE_ constant");
        const Kind kind = Kind(type);
        const Range r = rangeOf(kind);
        *name = kindName(kind);
        *words = wordsPerElement(kind);
        *low = r.low;
        *high = r.high;
        return KAVREL_OK;
    });
}

int kavrel_settings_init(kavrel_settings* settings, int32_t size) {
    return guarded([&]() -> int {
        if (!settings) return fail(KAVREL_E_NULL, "the settings are null");
        // A negative size is raised to 0 and so refused; cast directly, -1 would become 4294967295
        // and pass.
        if (const int r = takeStructSize(std::uint32_t(std::max(size, 0)), sizeof(kavrel_settings), "the settings")) return r;
        const kavrel_settings d = defaultSettings();
        // Writes just the bytes this library knows; if the caller's struct is longer, its tail
        // stays as it was.
        std::memcpy(settings, &d, sizeof d);
        // Has to follow the copy, which has just put this library's own size there. The caller's
        // size is kept in its place.
        settings->size = std::uint32_t(size);
        return KAVREL_OK;
    });
}

}  // extern "C"
