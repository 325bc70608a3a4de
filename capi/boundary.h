// The edge of the C interface: result codes with the details of a failure for
// kavrel_last_error(), every call run under one guard (nothing thrown crosses it), live
// handles looked up by value (a freed or made-up handle is refused, never followed), the
// checks of pointers, lengths and texts, and what the engine and the links share: tags, values
// with their quality read into and written from the caller's arrays, reports and statistics in
// the C structs.
#ifndef KAVREL_CAPI_BOUNDARY_H
#define KAVREL_CAPI_BOUNDARY_H

#include "kavrel.h"
#include "values.h"

#include "engine/engine.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace kavrel::capi {

// ---- Results ----------------------------------------------------------------------------

// Keeps `detail` for kavrel_last_error() and returns `code`.
int fail(int code, const std::string& detail);
void clearError();

// Runs `body` with the last error cleared; whatever it throws becomes a result code.
template <typename Body>
int guarded(Body body) noexcept {
    try {
        clearError();
        return body();
    } catch (const std::bad_alloc&) {
        return fail(KAVREL_E_MEMORY, "out of memory");
    } catch (const std::exception& e) {
        return fail(KAVREL_E_INTERNAL, e.what());
    } catch (...) {
        return fail(KAVREL_E_INTERNAL, "an unknown fault");
    }
}

// ---- Handles ----------------------------------------------------------------------------

enum class HandleKind : std::uintptr_t { engine = 1, link = 2 };

// A handle is a number that names a live object, never its address: each is handed out once.
void* addHandle(HandleKind kind, std::shared_ptr<void> object);
std::shared_ptr<void> findHandle(const void* handle, HandleKind kind);
std::shared_ptr<void> removeHandle(const void* handle, HandleKind kind);

template <typename T>
std::shared_ptr<T> find(const void* handle, HandleKind kind) {
    return std::static_pointer_cast<T>(findHandle(handle, kind));
}

// ---- Arguments --------------------------------------------------------------------------

constexpr std::size_t maxLabelBytes = 255;
constexpr std::size_t maxPathBytes = 4096;
// The longest value a call takes: a tag's count of elements, or its ascii text.
constexpr std::int32_t maxValueLength = 2 * maxCount;

// A text argument of at most `limit` bytes: KAVREL_OK with it in *out, or the refusal.
int takeText(const char* text, std::size_t limit, const char* what, std::string* out);
// An optional text: null gives "".
int takeOptionalText(const char* text, std::size_t limit, const char* what, std::string* out);
// A length of the caller's: 0 to `limit`.
int takeLength(std::int64_t length, std::int64_t limit, const char* what);
// The size field of a caller's struct: at least this library's size of it.
int takeStructSize(std::uint32_t size, std::size_t own, const char* what);
// A struct of the caller's with its size field checked.
template <typename T>
int takeStruct(const T* s, const char* what) {
    if (!s) return fail(KAVREL_E_NULL, std::string(what) + " is null");
    return takeStructSize(s->size, sizeof(T), what);
}

// Copies `text` into a fixed field, cut at a whole UTF-8 character.
void copyField(char* field, std::size_t room, const std::string& text);

// ---- Settings, tags, values ----------------------------------------------------------

// The caller's settings (null: the defaults), checked.
int takeSettings(const kavrel_settings* settings, kavrel_settings* out);
// Checked settings in the terms of an engine of the caller's (links take theirs in the host
// library's, whose defaults go by the link's kind).
engine::Settings engineSettings(const kavrel_settings& s);
// A time of the caller's clock: 0 to 2^62 ns, so that a deadline or a time-out added to it
// stays in range.
int takeClock(std::int64_t nowNs);

struct TagEntry {
    std::string label;
    std::int32_t area = 0, station = 0, address = 0, count = 1;
    Type type;
};

// A tag of the caller's, checked alone (area, station, address, count, type, label).
int takeTag(const kavrel_tag* tag, TagEntry* out);
void giveTag(const TagEntry& t, kavrel_tag* out);

// What a tag's value is made of when it is read: the protocol core's account of it.
struct ValueSource {
    std::vector<std::uint8_t> bytes;
    bool read = false;            // the whole tag has come with a good reply
    std::int32_t status = -1;     // of the last request that carried it
    std::int64_t timeNs = 0;
    engine::Quality quality = engine::Quality::bad;
    engine::QualityReason reason = engine::QualityReason::neverRead;
    bool polled = false;          // a run goes on (a link that is not stopped)
};

enum class ReadAs { integers, floats, text, bytes };

// The read functions' tail: values of `source` into the caller's room. `out` is an int64_t,
// double, char or uint8_t array of `capacity` elements.
int readValue(const TagEntry& tag, const ValueSource& source, ReadAs as, void* out, std::int32_t capacity,
              std::int32_t* count, kavrel_value_info* info);

// The bytes of a write of `count` values (or `length` bytes, or a text) to `tag` from element
// `first` on; refusals of this interface, before the write is queued.
struct WriteValues {
    ReadAs as = ReadAs::integers;
    const void* values = nullptr;
    std::int32_t count = 0;  // elements; bytes for ReadAs::bytes and text
};
// The options of a write: its first element, and its deadline as the protocol core and the host
// library take it (-1: the settings'; 0: none; else ms).
int takeWriteOptions(const kavrel_write_options* options, std::int32_t* first, std::int32_t* deadlineMs);
int encodeWrite(const TagEntry& tag, std::int32_t first, const WriteValues& in, std::vector<std::uint8_t>* bytes);

void giveReport(const engine::Report& r, kavrel_report* out);
void giveStatistics(const engine::Statistics& s, kavrel_statistics* out);
// Fills the caller's struct up to this library's size of it.
template <typename T>
void giveStruct(T* to, const T& from) {
    const std::uint32_t size = to->size;
    std::memcpy(to, &from, sizeof(T));
    to->size = size;
}

}  // namespace kavrel::capi

#endif
