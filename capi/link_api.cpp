// The link part of the C interface, on the host library (kavrel::Link): its exchange loop on a
// thread of its own, and its deliveries turned into events in a queue the caller drains. Qt
// stays inside: the host library delivers through a handler here instead of its signals, so
// the caller needs no Qt event loop. Also the tag-file reader of the engine part.
#include "engine_handle.h"

#include "kavrel_host.h"
#include "simulated_link.h"

#include <QtCore/QDateTime>

#include <algorithm>
#include <condition_variable>
#include <deque>

namespace kavrel::capi {

namespace {

// entryOf() and tagOf() turn one Kind into the other by casting its number through int, so both
// enums must number their members alike. A member moved in one of them would still compile and
// would silently give tags another type; these checks pin three of the values.
static_assert(int(values::Kind::Ascii) == int(Kind::ascii) && int(values::Kind::F32) == int(Kind::f32) &&
              int(values::Kind::Hex) == int(Kind::hex));
// read() casts the link's quality and reason by number into the engine's enums, under the same
// condition as the kinds above.
static_assert(int(Quality::Uncertain) == int(engine::Quality::uncertain) && int(Quality::Bad) == int(engine::Quality::bad) &&
              int(QualityReason::LinkDown) == int(engine::QualityReason::linkDown) &&
              int(QualityReason::Stale) == int(engine::QualityReason::stale));

std::string text(const QString& s) { return s.toStdString(); }

// Turns a tag of the host library into the form that the engine part and the value coding work
// with. The tag's line in its file is not carried over, so whoever needs it for a message must
// take it from the Tag.
TagEntry entryOf(const Tag& t) {
    TagEntry e;
    e.label = text(t.label);
    e.area = t.area;
    e.station = t.station;
    e.address = t.address;
    e.count = t.count;
    e.type.kind = Kind(int(t.type.kind));
    e.type.highFirst = t.type.order == values::WordOrder::HighFirst;
    return e;
}

// The reverse of entryOf(), for tags the caller adds one by one. Word order shrinks to a single
// flag in TagEntry, so a field added to one of the two functions belongs in the other as well.
Tag tagOf(const TagEntry& e) {
    Tag t;
    t.label = QString::fromStdString(e.label);
    t.area = e.area;
    t.station = e.station;
    t.address = e.address;
    t.count = e.count;
    t.type.kind = values::Kind(int(e.type.kind));
    t.type.order = e.type.highFirst ? values::WordOrder::HighFirst : values::WordOrder::LowFirst;
    return t;
}

// Brings a link's report into the engine's form, so that giveReport() fills the C structure for
// links and engines alike. A kind other than Write comes out as readGroup; outcome, drop cause and
// refusal go over by their numbers.
engine::Report engineReport(const Report& r) {
    engine::Report e;
    e.id = r.id;
    e.kind = r.kind == RequestKind::Write ? engine::RequestKind::write : engine::RequestKind::readGroup;
    e.outcome = engine::Outcome(int(r.outcome));
    e.code = r.code;
    e.replacedBy = r.replacedBy;
    e.dropCause = engine::DropCause(int(r.dropCause));
    e.giveUp.number = r.giveUp.number;
    e.giveUp.code = r.giveUp.code;
    e.giveUp.id = r.giveUp.id;
    e.giveUp.what = text(r.giveUp.what);
    e.refusal = engine::Refusal(int(r.refusal));
    e.reason = text(r.reason);
    e.sharedWith = r.sharedWith;
    e.target = text(r.target);
    e.sequence = r.sequence;
    e.sent = r.sent;
    return e;
}

// The switch has no default, so a compiler that checks enum switches can point at a state added
// later. The return after it serves a value outside the enum.
std::int32_t stateCode(LinkState s) {
    switch (s) {
    case LinkState::Stopped: return KAVREL_STATE_STOPPED;
    case LinkState::Connecting: return KAVREL_STATE_CONNECTING;
    case LinkState::Up: return KAVREL_STATE_UP;
    case LinkState::Down: return KAVREL_STATE_DOWN;
    }
    return KAVREL_STATE_STOPPED;
}

// One event as it waits for the caller.
struct Pending {
    // The kind tells which fields count: state and text for a state event; tag, status and text
    // (the label) for a tag event; the report for a report event; lost for the count of events not
    // kept. The rest stay at their defaults.
    std::int32_t kind = KAVREL_EVENT_STATE;
    // Tag starts at -1 because 0 is the index of the first tag.
    std::int32_t state = 0, tag = -1, status = 0;
    std::int64_t lost = 0;
    std::string text;
    Report report;
};

}  // namespace

// What a link handle of the C interface stands for. The Link delivers through take(), which fills
// the queue under `events`; nextEvent() empties it under the same lock. Starting, stopping and the
// tag lists go under `control`. Where both locks are needed, `control` comes first, and take()
// must never ask for `control`, since stop and free hold it while they wait for the exchange
// thread.
struct LinkHandle {
    LinkConfig config;
    std::string simulatorFaults;
    std::shared_ptr<kavsim::Simulator> simulator;  // made at the first start, kept across starts
    // Used only without a tag file. These tags reach the Link, and the list below, at the next
    // start, not when they are added.
    std::vector<Tag> added;  // kavrel_link_add_tag()

    std::mutex control;  // start, stop, the tags
    // Rebuilt by configure() in the Link's own order, so a position here is also the index that
    // Link::value() takes and that tag events carry.
    std::vector<TagEntry> tags;  // those the link polls, from its last configuration
    std::unordered_map<std::string, std::int32_t> tagIndex;

    // The events. Lock order: `events` before the Link's own lock (takeDelivery).
    std::mutex events;
    std::condition_variable arrived;
    std::deque<Pending> queue;
    // The element at position i has the number frontSequence + i: with 5 here and three events
    // waiting, they are 5, 6 and 7. Each pop must raise it by one, or the numbers in tagEventAt
    // point at the wrong events.
    std::int64_t frontSequence = 0;            // the sequence number of queue.front()
    // An entry is not cleared when its event is taken. It then lies below frontSequence, which
    // marks it as no longer waiting, and -1 lies below every sequence number.
    std::vector<std::int64_t> tagEventAt;      // by tag: sequence of its waiting event, -1: none
    std::size_t capacity = 65536;

    // Last, so that it goes first: its destructor waits for the exchange thread, which may
    // still deliver into the queue above.
    Link link;

    // Locks `events` itself, so the caller must not hold it.
    void take();
    // The caller holds `events`.
    void push(Pending p);
    // Locks `control` itself, so it must not be called with that lock held. Either output pointer
    // may be null when the caller has no use for it.
    int lookUp(const char* label, TagEntry* tag, std::int32_t* index);
};

// Past the capacity one more event waits: the count of those not kept, in their place.
void LinkHandle::push(Pending p) {
    // With room for 3 and 3 waiting, the fourth event becomes a lost event with count 1, and the
    // fifth raises it to 2. New events are kept again once fewer than 3 entries wait, and they
    // queue behind the lost event, so the caller sees where the gap was. The queue thus never
    // holds more than capacity + 1 entries.
    if (queue.size() < capacity) {
        queue.push_back(std::move(p));
        return;
    }
    // The queue cannot be empty here: kavrel_link_create() takes no capacity below 16. A lost
    // event further forward is left as it is, and a new gap gets its own.
    if (queue.back().kind != KAVREL_EVENT_LOST) {
        Pending lost;
        lost.kind = KAVREL_EVENT_LOST;
        queue.push_back(std::move(lost));
    }
    ++queue.back().lost;
}

// What the Link delivers, into the queue: called on the thread that has something.
void LinkHandle::take() {
    // Held across takeDelivery() as well as the queueing. Were the delivery taken first, two
    // threads could each take one and queue them in the wrong order.
    std::lock_guard<std::mutex> l(events);
    Link::Delivery d = link.takeDelivery();
    // Within one delivery the states are queued first, then the tag updates, then the reports,
    // whatever order they arose in.
    for (const auto& s : d.states) {
        Pending p;
        p.kind = KAVREL_EVENT_STATE;
        p.state = stateCode(s.first);
        p.text = text(s.second);
        push(std::move(p));
    }
    for (const TagUpdate& u : d.updates) {
        if (u.tag < 0) continue;
        // An index past the table's end makes it grow, with -1 for the new entries. This must come
        // before the reference below is taken, since a resize can move the elements.
        if (std::size_t(u.tag) >= tagEventAt.size()) tagEventAt.resize(std::size_t(u.tag) + 1, -1);
        std::int64_t& at = tagEventAt[std::size_t(u.tag)];
        // With frontSequence 10 and the tag's event at 12, that event is queue[2]. It keeps its
        // place and only its status is renewed, so a tag that changes quickly fills one entry and
        // not the whole queue. The caller gets the values themselves from the read functions.
        if (at >= frontSequence) {  // its change waits still: the latest status with it
            queue[std::size_t(at - frontSequence)].status = u.status;
            continue;
        }
        Pending p;
        p.kind = KAVREL_EVENT_TAG;
        p.tag = u.tag;
        p.status = u.status;
        p.text = text(u.label);
        push(std::move(p));
        // Worked out after the push: with frontSequence 10 and 4 entries now waiting, the new one
        // is 13. If push() only counted the event as lost, the last entry is a lost event; the
        // tag's entry then stays as it was and its next update tries again.
        if (queue.back().kind == KAVREL_EVENT_TAG) at = frontSequence + std::int64_t(queue.size()) - 1;
    }
    // Reports are not merged as tag updates are: each one tells the end of a different request.
    for (const Report& r : d.reports) {
        Pending p;
        p.kind = KAVREL_EVENT_REPORT;
        p.report = r;
        push(std::move(p));
    }
    // Wakes every waiting caller; each looks at the queue again under the lock, so one that finds
    // it empty goes on waiting.
    arrived.notify_all();
}

int LinkHandle::lookUp(const char* label, TagEntry* tag, std::int32_t* index) {
    std::string name;
    if (const int r = takeText(label, maxLabelBytes, "the label", &name)) return r;
    std::lock_guard<std::mutex> l(control);
    auto it = tagIndex.find(name);
    // Tags added one by one are not in the index before a start, so for a stopped link without any
    // tags the message says when they become known.
    if (it == tagIndex.end())
        return fail(KAVREL_E_UNKNOWN_TAG, tags.empty() && !link.isRunning() ? "no tag '" + name + "' (the tags are known once the link has started or was made with a tag file)"
                                                                              : "no tag '" + name + "'");
    if (tag) *tag = tags[std::size_t(it->second)];
    if (index) *index = it->second;
    return KAVREL_OK;
}

namespace {

// The shared pointer keeps the LinkHandle alive for the length of a call, even if another thread
// frees the handle meanwhile.
std::shared_ptr<LinkHandle> linkOf(const kavrel_link* l) { return find<LinkHandle>(l, HandleKind::link); }

// The common frame of the link functions: it finds the handle, fails with KAVREL_E_HANDLE if there
// is none, and runs the body with the handle held until the body has returned.
template <typename Body>
int withLink(const kavrel_link* handle, Body body) {
    return guarded([&]() -> int {
        const std::shared_ptr<LinkHandle> l = linkOf(handle);
        if (!l) return fail(KAVREL_E_HANDLE, "the link handle is not a live link");
        return body(*l);
    });
}

// The host library's defaults.
kavrel_link_config defaultConfig() {
    // Most values come from a default-made LinkConfig, so they follow the host library. The port
    // stays 0, which kavrel_link_create() refuses for a TCP link: the caller has to name one.
    const LinkConfig d;
    kavrel_link_config c{};
    c.size = sizeof c;
    c.kind = KAVREL_LINK_TCP;
    c.host = "127.0.0.1";
    c.connect_timeout_ms = d.connectTimeoutMs;
    c.baud = d.serial.baud;
    c.data_bits = d.serial.dataBits;
    c.pass_pause_ms = d.passPauseMs;
    c.reconnect_min_ms = d.reconnectMinMs;
    c.reconnect_max_ms = d.reconnectMaxMs;
    c.event_capacity = 65536;
    return c;
}

// The configuration of the host library's Link, checked as that Link checks it; the error as a
// result code of ours.
// With `starting`, the simulator of a simulated link is made (at the first start, for the
// stations of its tags) and set as its transport.
int configure(LinkHandle& h, bool starting, QString* error) {
    // Works on a copy, so the tags and the transport of one start do not stay in the handle's own
    // configuration. The caller holds `control`.
    LinkConfig c = h.config;
    if (c.tagFile.isEmpty()) c.tags = QVector<Tag>(h.added.begin(), h.added.end());
    if (c.link == LinkKind::Custom && starting) {
        if (!h.simulator) {
            h.simulator = kavsim::simulate(&c, QString::fromStdString(h.simulatorFaults), 100, error);
            // The host library gives only a text, so the code is chosen by whether that text names
            // the tag file. The check for an empty name is needed because every text contains the
            // empty one.
            if (!h.simulator) return !c.tagFile.isEmpty() && error->contains(c.tagFile) ? KAVREL_E_TAG_FILE : KAVREL_E_LINK;
        } else {
            // A later start keeps the simulator and only needs a transport to it. The lambda holds
            // a shared pointer of its own, so the simulator lives as long as the transport can
            // still be asked for.
            const std::shared_ptr<kavsim::Simulator> sim = h.simulator;
            c.transport = [sim](QString*) { return kavsim::inProcessTransport(sim); };
        }
    }
    if (!h.link.setConfig(c, error)) {
        if (!c.tagFile.isEmpty() && error->contains(c.tagFile)) return KAVREL_E_TAG_FILE;
        // This goes by how the host library's message begins; if its wording changes, a tag's
        // error comes out as a settings error.
        return error->startsWith(QStringLiteral("tag '")) ? KAVREL_E_TAG : KAVREL_E_SETTINGS;
    }
    // Replaced only after setConfig() has accepted the configuration, so a refused one leaves the
    // earlier list in place.
    h.tags.clear();
    h.tagIndex.clear();
    for (const Tag& t : h.link.tags()) {
        // The index is the list's size before the tag is appended: 0 for the first tag, 1 for the
        // second.
        h.tagIndex.emplace(text(t.label), std::int32_t(h.tags.size()));
        h.tags.push_back(entryOf(t));
    }
    return KAVREL_OK;
}

int read(const kavrel_link* handle, const char* label, ReadAs as, void* out, std::int32_t capacity, std::int32_t* count,
         kavrel_value_info* info) {
    return withLink(handle, [&](LinkHandle& h) -> int {
        TagEntry t;
        std::int32_t index = 0;
        if (const int r = h.lookUp(label, &t, &index)) return r;
        ValueSource s;
        // What is known of the tag first, its bytes after: they are at least as new.
        const LinkStatistics st = h.link.statistics();
        const QByteArray bytes = h.link.value(index);
        s.bytes.assign(bytes.begin(), bytes.end());
        // Without statistics for the tag, or before it has any bytes, the source keeps its
        // defaults, and readValue() decides from those what to tell the caller.
        if (index < st.tags.size() && !bytes.isEmpty()) {
            const TagStatistics& ts = st.tags[index];
            s.read = ts.fullyRead;
            s.status = ts.lastStatus;
            // Milliseconds to nanoseconds: 1500 becomes 1500000000.
            s.timeNs = ts.lastGoodReadMs * 1000000;
            s.quality = engine::Quality(int(ts.quality));
            s.reason = engine::QualityReason(int(ts.reason));
        }
        s.polled = h.link.isRunning();
        return readValue(t, s, as, out, capacity, count, info);
    });
}

int write(const kavrel_link* handle, const char* label, const WriteValues& values, const kavrel_write_options* options,
          std::int64_t* id) {
    return withLink(handle, [&](LinkHandle& h) -> int {
        // Checked before anything is queued, so that no write goes out whose id the caller could
        // not learn.
        if (!id) return fail(KAVREL_E_NULL, "the pointer for the id is null");
        std::int32_t first = 0, deadlineMs = -1;
        if (const int r = takeWriteOptions(options, &first, &deadlineMs)) return r;
        TagEntry t;
        if (const int r = h.lookUp(label, &t, nullptr)) return r;
        std::vector<std::uint8_t> bytes;
        if (const int r = encodeWrite(t, first, values, &bytes)) return r;
        // The caller counts elements, the link counts registers. With two words per element,
        // element 3 begins at register 6; for text, `first` is already a register, so 3 stays 3.
        const std::int32_t firstRegister = first * (t.type.kind == Kind::ascii ? 1 : wordsPerElement(t.type.kind));
        const qint64 written = h.link.write(QString::fromStdString(t.label),
                                             QByteArray(reinterpret_cast<const char*>(bytes.data()), int(bytes.size())),
                                             firstRegister, deadlineMs);
        *id = written;
        // Only a refusal is known at once and becomes the result of the call. How any other write
        // ends, the caller learns from a report event or from kavrel_link_report().
        const Report r = h.link.report(written);
        // It has its id and its refused report.
        if (r.outcome == Outcome::Refused) return fail(KAVREL_E_REFUSED, "write to '" + t.label + "': " + text(r.reason));
        return KAVREL_OK;
    });
}

void giveEvent(const Pending& p, kavrel_event* out) {
    kavrel_event e{};
    e.kind = p.kind;
    e.state = p.state;
    e.tag = p.tag;
    e.status = p.status;
    e.lost = p.lost;
    copyField(e.text, sizeof e.text, p.text);
    // Set for every kind of event, so the report inside has its size even where the rest of it is
    // zero.
    e.report.size = sizeof e.report;
    if (p.kind == KAVREL_EVENT_REPORT) giveReport(engineReport(p.report), &e.report);
    giveStruct(out, e);
}

// The next event, waiting up to `timeoutMs` for one.
int nextEvent(LinkHandle& h, kavrel_event* event, std::int32_t timeoutMs) {
    std::unique_lock<std::mutex> l(h.events);
    // The wait gives up `events` while it sleeps, so take() can fill the queue. The condition also
    // covers a wake-up without cause and an event that another caller took first.
    if (timeoutMs > 0) h.arrived.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return !h.queue.empty(); });
    if (h.queue.empty()) return KAVREL_NOTHING;
    giveEvent(h.queue.front(), event);
    // The pop and the count belong together under the lock. If event 10 was a tag's, frontSequence
    // is now 11, and that tag's next update queues a new event.
    h.queue.pop_front();
    ++h.frontSequence;
    return KAVREL_OK;
}

// How long a stop may take: the loop ends within a reply time-out, a connect within its own.
int stopWaitMs(const LinkConfig& c) { return 2 * (replyTimeoutMs(c) + c.connectTimeoutMs) + 5000; }

}  // namespace

}  // namespace kavrel::capi

using namespace kavrel;
using namespace kavrel::capi;

extern "C" {

int kavrel_engine_add_tag_file(kavrel_engine* handle, const char* path) {
    return guarded([&]() -> int {
        const std::shared_ptr<EngineHandle> e = find<EngineHandle>(handle, HandleKind::engine);
        if (!e) return fail(KAVREL_E_HANDLE, "the engine handle is not a live engine");
        std::string file;
        if (const int r = takeText(path, maxPathBytes, "the path", &file)) return r;
        QVector<Tag> tags;
        QString error;
        if (!readTagFile(QString::fromStdString(file), &tags, &error)) return fail(KAVREL_E_TAG_FILE, text(error));
        // Taken only after the file has been read, so the engine's exchange does not wait for the
        // disk. The running check and the adding share the lock, so the engine cannot begin
        // between them.
        std::lock_guard<std::mutex> l(e->exchange);
        if (e->running) return fail(KAVREL_E_STATE, "tags are added before kavrel_engine_begin() or after kavrel_engine_end()");
        for (const Tag& t : tags) {
            // The fixed model polls one controller: a link leaves the tags of the others out too.
            if (e->settings.format == wire::Format::block && t.station != e->settings.station) continue;
            // The message of addTag() is read before fail() sets the new one, which puts the file
            // and line in front of it. Tags added before the bad one stay in the engine.
            if (const int r = e->addTag(entryOf(t), nullptr)) return fail(r, file + ":" + std::to_string(t.line) + ": " + kavrel_last_error());
        }
        return KAVREL_OK;
    });
}

int kavrel_link_config_init(kavrel_link_config* config, int32_t size) {
    return guarded([&]() -> int {
        if (!config) return fail(KAVREL_E_NULL, "the configuration is null");
        // A negative size is taken as 0; converted directly to unsigned, it would become a huge
        // one.
        if (const int r = takeStructSize(std::uint32_t(std::max(size, 0)), sizeof(kavrel_link_config), "the configuration"))
            return r;
        const kavrel_link_config d = defaultConfig();
        std::memcpy(config, &d, sizeof d);
        // The copy has put this library's own size there; the caller's goes back in.
        config->size = std::uint32_t(size);
        return KAVREL_OK;
    });
}

int kavrel_link_create(const kavrel_settings* settings, const kavrel_link_config* config, kavrel_link** handle) {
    return guarded([&]() -> int {
        if (!handle) return fail(KAVREL_E_NULL, "the pointer for the link is null");
        if (const int r = takeStruct(config, "the configuration")) return r;
        kavrel_settings s;
        if (const int r = takeSettings(settings, &s)) return r;
        const kavrel_link_config& c = *config;
        auto h = std::make_shared<LinkHandle>();
        LinkConfig& lc = h->config;
        const bool block = s.frame_format == KAVREL_FORMAT_BLOCK;
        // Block frames name no station or address: only the fixed image files their replies right.
        lc.format = block ? frameFormatBlock : frameFormatDescriptor;
        lc.model = block ? modelFixed : modelAddressed;
        lc.station = s.station;
        lc.retryLimit = s.retry_limit;
        lc.wordsPerRequest = s.words_per_request;
        lc.replyTimeoutMs = s.reply_timeout_ms;
        lc.retryCounting = s.retry_per_request ? RetryCounting::PerRequest : RetryCounting::LinkWide;
        lc.readBeforeBlockWrite = s.read_before_block_write != 0;
        lc.echoCheck = s.echo_check != 0;
        lc.writeDeadlineMs = s.write_deadline_ms;
        // The host library's defaults go by the link's kind (the simulator's time-out is fixed).
        lc.adaptiveReplyTimeout = s.adaptive_timeout != 0;
        lc.minReplyTimeoutMs = s.min_reply_timeout_ms;
        lc.silentAfterTimeouts = s.silent_after_timeouts;
        lc.staleAfterPasses = s.stale_after_passes;
        std::string host, device, tagFile;
        if (const int r = takeOptionalText(c.host, 1024, "the host", &host)) return r;
        if (const int r = takeOptionalText(c.device, maxPathBytes, "the device", &device)) return r;
        if (const int r = takeOptionalText(c.tag_file, maxPathBytes, "the tag file", &tagFile)) return r;
        if (const int r = takeOptionalText(c.simulator_faults, 4096, "the simulator's fault switches", &h->simulatorFaults)) return r;
        switch (c.kind) {
        case KAVREL_LINK_TCP:
            // Checked before the narrowing to 16 bits below, where 65537 would turn into port 1.
            if (c.port < 1 || c.port > 65535) return fail(KAVREL_E_SETTINGS, "a TCP link needs a port from 1 to 65535, not " + std::to_string(c.port));
            lc.link = LinkKind::Tcp;
            lc.host = QString::fromStdString(host);
            lc.port = quint16(c.port);
            lc.connectTimeoutMs = c.connect_timeout_ms;
            break;
        case KAVREL_LINK_SERIAL:
            // The three ranges are checked before the casts below, which take the C constants'
            // numbers as those of the host library's enums.
            if (c.parity < KAVREL_PARITY_NONE || c.parity > KAVREL_PARITY_MARK) return fail(KAVREL_E_SETTINGS, "parity " + std::to_string(c.parity) + " is no KAVREL_PARITY_ constant");
            if (c.stop_bits < KAVREL_STOP_ONE || c.stop_bits > KAVREL_STOP_TWO) return fail(KAVREL_E_SETTINGS, "stop bits " + std::to_string(c.stop_bits) + " is no KAVREL_STOP_ constant");
            if (c.flow_control < KAVREL_FLOW_NONE || c.flow_control > KAVREL_FLOW_SOFTWARE) return fail(KAVREL_E_SETTINGS, "flow control " + std::to_string(c.flow_control) + " is no KAVREL_FLOW_ constant");
            lc.link = LinkKind::Serial;
            lc.serial.device = QString::fromStdString(device);
            lc.serial.baud = c.baud;
            lc.serial.dataBits = c.data_bits;
            lc.serial.parity = Parity(c.parity);
            lc.serial.stopBits = StopBits(c.stop_bits);
            lc.serial.flowControl = FlowControl(c.flow_control);
            break;
        case KAVREL_LINK_SIMULATOR:
            // The simulator's transport is made at each start, for the tags of that start.
            lc.link = LinkKind::Custom;
            lc.transport = [](QString* error) -> std::unique_ptr<Transport> {
                *error = QStringLiteral("the simulator is made at start");
                return nullptr;
            };  // stands in until then, so that the configuration is checked whole
            break;
        default: return fail(KAVREL_E_SETTINGS, "link kind " + std::to_string(c.kind) + " is no KAVREL_LINK_ constant");
        }
        // The lower bound also matters to push(), which looks at the last entry of a full queue
        // and so needs a capacity above 0.
        if (c.event_capacity < 16 || c.event_capacity > (1 << 20))
            return fail(KAVREL_E_SETTINGS, "the event capacity takes 16 to 1048576, not " + std::to_string(c.event_capacity));
        h->capacity = std::size_t(c.event_capacity);
        lc.tagFile = QString::fromStdString(tagFile);
        lc.passPauseMs = c.pass_pause_ms;
        lc.reconnectMinMs = c.reconnect_min_ms;
        lc.reconnectMaxMs = c.reconnect_max_ms;
        lc.statisticsIntervalMs = 0;
        // Checked now as the Link checks it at start: a bad tag file fails here, with its line.
        QString error;
        // configure() expects this lock. It is declared after `h`, so on a failure it is released
        // before the handle and its mutex are destroyed.
        std::lock_guard<std::mutex> l(h->control);
        if (const int r = configure(*h, false, &error)) return fail(r, text(error));
        // A plain pointer, because the Link is a member of the handle: a shared pointer in its
        // handler would make the handle own itself, and it would never be destroyed. The pointer
        // stays good because the Link goes before the members that take() uses.
        LinkHandle* raw = h.get();
        h->link.setDeliveryHandler([raw] { raw->take(); });
        *handle = static_cast<kavrel_link*>(addHandle(HandleKind::link, h));
        return KAVREL_OK;
    });
}

int kavrel_link_free(kavrel_link* handle) {
    return guarded([&]() -> int {
        // Taken out of the table first, so new calls no longer find it, while those under way keep
        // their own shared pointer. If this is the last one, the handle is destroyed on return,
        // after the lock below is released.
        const std::shared_ptr<LinkHandle> h = std::static_pointer_cast<LinkHandle>(removeHandle(handle, HandleKind::link));
        if (!h) return fail(KAVREL_E_HANDLE, "the link handle is not a live link");
        std::lock_guard<std::mutex> l(h->control);
        h->link.stop();
        h->link.wait(stopWaitMs(h->config));
        return KAVREL_OK;
    });
}

int kavrel_link_add_tag(kavrel_link* handle, const kavrel_tag* tag) {
    return withLink(handle, [&](LinkHandle& h) -> int {
        TagEntry t;
        if (const int r = takeTag(tag, &t)) return r;
        std::lock_guard<std::mutex> l(h.control);
        if (!h.config.tagFile.isEmpty()) return fail(KAVREL_E_STATE, "the tags of this link come from its tag file");
        // Looked at under `control`, which kavrel_link_start() holds too, so no start can slip in
        // before the tag is in the list.
        if (h.link.isRunning()) return fail(KAVREL_E_STATE, "tags are added while the link is stopped");
        // Only a repeated label is looked for here; the Link checks the tags as a whole at the
        // next start.
        for (const Tag& a : h.added)
            if (a.label == QString::fromStdString(t.label)) return fail(KAVREL_E_TAG, "tag '" + t.label + "' is there twice");
        h.added.push_back(tagOf(t));
        return KAVREL_OK;
    });
}

int kavrel_link_tag_count(kavrel_link* handle, int32_t* count) {
    return withLink(handle, [&](LinkHandle& h) -> int {
        if (!count) return fail(KAVREL_E_NULL, "the pointer for the count is null");
        // Counts the tags of the last accepted configuration; tags added since then are not in it
        // before the next start.
        std::lock_guard<std::mutex> l(h.control);
        *count = std::int32_t(h.tags.size());
        return KAVREL_OK;
    });
}

int kavrel_link_tag(kavrel_link* handle, int32_t index, kavrel_tag* tag) {
    return withLink(handle, [&](LinkHandle& h) -> int {
        if (!tag) return fail(KAVREL_E_NULL, "the tag is null");
        std::lock_guard<std::mutex> l(h.control);
        if (index < 0 || std::size_t(index) >= h.tags.size())
            return fail(KAVREL_E_ARGUMENT, "tag index " + std::to_string(index) + " is outside 0 to " + std::to_string(h.tags.size()) + " (exclusive)");
        giveTag(h.tags[std::size_t(index)], tag);
        return KAVREL_OK;
    });
}

int kavrel_link_tag_index(kavrel_link* handle, const char* label, int32_t* index) {
    return withLink(handle, [&](LinkHandle& h) -> int {
        if (!index) return fail(KAVREL_E_NULL, "the pointer for the index is null");
        return h.lookUp(label, nullptr, index);
    });
}

int kavrel_link_start(kavrel_link* handle) {
    return withLink(handle, [&](LinkHandle& h) -> int {
        std::lock_guard<std::mutex> l(h.control);
        if (h.link.isRunning()) return fail(KAVREL_E_STATE, "the link runs already");
        QString error;
        // Configured anew at each start, which is how tags added while the link was stopped reach
        // it.
        if (const int r = configure(h, true, &error)) return fail(r, text(error));
        {
            std::lock_guard<std::mutex> e(h.events);
            // Done before start(), after which the exchange thread may deliver. The indexes may
            // now mean other tags, so updates must not be merged into events of the earlier run.
            // Those events stay in the queue for the caller, and the sequence numbers go on.
            h.tagEventAt.assign(h.tags.size(), -1);
        }
        if (!h.link.start(&error)) return fail(KAVREL_E_LINK, text(error));
        return KAVREL_OK;
    });
}

int kavrel_link_stop(kavrel_link* handle) {
    return withLink(handle, [&](LinkHandle& h) -> int {
        std::lock_guard<std::mutex> l(h.control);
        // Stopping a link that does not run counts as success, so a caller may stop twice.
        if (!h.link.isRunning()) return KAVREL_OK;
        h.link.stop();
        // Waits with `control` held, which keeps a new start out until the loop has ended. The
        // loop's last deliveries still get through, as take() needs only `events`.
        if (!h.link.wait(stopWaitMs(h.config))) return fail(KAVREL_E_INTERNAL, "the link's loop did not end in time");
        return KAVREL_OK;
    });
}

int kavrel_link_state(kavrel_link* handle, int32_t* state, char* reason, int32_t capacity) {
    return withLink(handle, [&](LinkHandle& h) -> int {
        if (!state) return fail(KAVREL_E_NULL, "the pointer for the state is null");
        if (const int r = takeLength(capacity, INT32_MAX, "the room for the reason")) return r;
        // A null reason with capacity 0 is accepted, for a caller that wants the state alone.
        if (!reason && capacity > 0) return fail(KAVREL_E_NULL, "the room for the reason is null");
        *state = stateCode(h.link.state());
        if (reason && capacity > 0) copyField(reason, std::size_t(capacity), text(h.link.stateReason()));
        return KAVREL_OK;
    });
}

// The four readers differ only in the ReadAs they pass. It tells readValue() what the untyped
// pointer points to, so it must match the array's type: the compiler cannot check it.
int kavrel_link_read_int(kavrel_link* h, const char* label, int64_t* values, int32_t capacity, int32_t* count,
                         kavrel_value_info* info) {
    return read(h, label, ReadAs::integers, values, capacity, count, info);
}
int kavrel_link_read_float(kavrel_link* h, const char* label, double* values, int32_t capacity, int32_t* count,
                           kavrel_value_info* info) {
    return read(h, label, ReadAs::floats, values, capacity, count, info);
}
int kavrel_link_read_text(kavrel_link* h, const char* label, char* text, int32_t capacity, int32_t* length,
                          kavrel_value_info* info) {
    return read(h, label, ReadAs::text, text, capacity, length, info);
}
int kavrel_link_read_bytes(kavrel_link* h, const char* label, uint8_t* bytes, int32_t capacity, int32_t* length,
                           kavrel_value_info* info) {
    return read(h, label, ReadAs::bytes, bytes, capacity, length, info);
}

// As with the readers, the ReadAs must match the type of the array beside it.
int kavrel_link_write_int(kavrel_link* h, const char* label, const int64_t* values, int32_t count,
                          const kavrel_write_options* options, int64_t* id) {
    return write(h, label, {ReadAs::integers, values, count}, options, id);
}
int kavrel_link_write_float(kavrel_link* h, const char* label, const double* values, int32_t count,
                            const kavrel_write_options* options, int64_t* id) {
    return write(h, label, {ReadAs::floats, values, count}, options, id);
}
int kavrel_link_write_text(kavrel_link* h, const char* label, const char* text, int32_t length,
                           const kavrel_write_options* options, int64_t* id) {
    return guarded([&]() -> int {
        if (!text) return fail(KAVREL_E_NULL, "the text is null");
        // A length of -1 means that the text ends at its null character. The search stops one byte
        // past the limit, so a text that is too long yields maxValueLength + 1 and is told apart
        // from one that just fits, without being read to its end.
        const std::int64_t n = length == -1 ? std::int64_t(strnlen(text, std::size_t(maxValueLength) + 1)) : length;
        if (const int r = takeLength(n, maxValueLength, "the length of the text")) return r;
        return write(h, label, {ReadAs::text, text, std::int32_t(n)}, options, id);
    });
}
int kavrel_link_write_bytes(kavrel_link* h, const char* label, const uint8_t* bytes, int32_t length,
                            const kavrel_write_options* options, int64_t* id) {
    return write(h, label, {ReadAs::bytes, bytes, length}, options, id);
}

int kavrel_link_report(kavrel_link* handle, int64_t id, kavrel_report* report) {
    return withLink(handle, [&](LinkHandle& h) -> int {
        if (const int r = takeStruct(report, "the report")) return r;
        const Report r = h.link.report(id);
        // An id of 0 in the returned report means that the Link has none for the id asked.
        if (r.id == 0) return fail(KAVREL_E_NOT_FOUND, "no report of id " + std::to_string(id) + ": unknown, or forgotten");
        giveReport(engineReport(r), report);
        return KAVREL_OK;
    });
}

int kavrel_link_statistics(kavrel_link* handle, kavrel_statistics* statistics) {
    return withLink(handle, [&](LinkHandle& h) -> int {
        if (const int r = takeStruct(statistics, "the statistics")) return r;
        const LinkStatistics s = h.link.statistics();
        engine::Statistics e;
        e.exchanges = s.exchanges;
        e.good = s.good;
        e.retried = s.retried;
        e.givenUp = s.givenUp;
        e.timeouts = s.timeouts;
        e.discardedBytes = s.discardedBytes;
        e.echoDropped = s.echoDropped;
        e.passes = s.passes;
        e.reply.count = s.reply.count;
        e.reply.meanMs = s.reply.meanMs;
        e.reply.medianMs = s.reply.medianMs;
        e.reply.p99Ms = s.reply.p99Ms;
        e.reply.worstMs = s.reply.worstMs;
        // Filled by position, so the order here must be that of the members in the engine's
        // structure; two swapped counts would still compile.
        e.writes = {s.writes.asked,   s.writes.done,    s.writes.replaced, s.writes.givenUp,
                    s.writes.dropped, s.writes.refused, s.writes.expired};
        giveStatistics(e, statistics);
        // These four are not among the engine's figures, so they go straight into the caller's
        // structure, after giveStatistics() has filled the rest.
        statistics->link_losses = s.linkLosses;
        statistics->connects = s.connects;
        statistics->elapsed_ns = s.elapsedNs;
        statistics->loop_cpu_ns = s.loopCpuNs;
        return KAVREL_OK;
    });
}

int kavrel_link_next_event(kavrel_link* handle, kavrel_event* event) {
    return withLink(handle, [&](LinkHandle& h) -> int {
        if (const int r = takeStruct(event, "the event")) return r;
        return nextEvent(h, event, 0);
    });
}

int kavrel_link_wait_event(kavrel_link* handle, kavrel_event* event, int32_t timeout_ms) {
    return withLink(handle, [&](LinkHandle& h) -> int {
        if (const int r = takeStruct(event, "the event")) return r;
        // The longest wait is one hour. With 0 the call does not wait and acts as
        // kavrel_link_next_event() does.
        if (timeout_ms < 0 || timeout_ms > 3600000)
            return fail(KAVREL_E_ARGUMENT, "the time-out takes 0 to 3600000 ms, not " + std::to_string(timeout_ms));
        return nextEvent(h, event, timeout_ms);
    });
}

}  // extern "C"
