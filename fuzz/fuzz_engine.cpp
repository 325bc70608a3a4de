// Fuzz target: the engine as a host with its own I/O drives it, with what the input holds:
// its settings and tags, writes and one-shot reads, the link's phases, the clock, and for each
// request what the line brings back (the controller's answer, a corrupted one, any bytes, the
// answer in pieces or late, nothing).
//
// Checks: every frame the engine builds parses back as a request of its format; what the
// engine waits for never asks for more than it keeps room for; a tag change with a value comes
// for a tag read whole; by the end of each run every write and one-shot group has exactly one
// final report, and no count is left in flight.
#include "fuzz_engine.h"
#include "support/alloc_meter.h"
#include "support/fail.h"
#include "support/input.h"

#include "engine/engine.h"
#include "wire/frames.h"

#include <algorithm>
#include <set>

using fuzzhost::fail;
using namespace kavrel;
using namespace kavrel::engine;

namespace {

constexpr std::int64_t ms = 1'000'000;

class Run {
public:
    Run(const uint8_t* data, size_t size) : in_(data, size) {}

    void go() {
        configure();
        engine_.begin();
        for (int op = 0; op < engineops::maxOps && !in_.done(); ++op) {
            switch (in_.below(engineops::opCount)) {
            case engineops::opWrite: write(); break;
            case engineops::opReadOnce: readOnce(); break;
            case engineops::opExchange: exchange(); break;
            case engineops::opPhase: engine_.linkPhase(LinkPhase(in_.below(3))); break;
            case engineops::opClock: now_ += std::int64_t(in_.byte()) * (in_.flag() ? 100 * ms : ms); break;
            case engineops::opExpire: engine_.expire(now_); break;
            case engineops::opChanges: changes(); break;
            case engineops::opRestart: endRun(); engine_.begin(); break;
            }
        }
        endRun();
    }

private:
    void configure() {
        Settings s;
        s.format = in_.flag() ? wire::Format::descriptor : wire::Format::block;
        s.addressed = in_.byte() % 4 == 0 ? s.format == wire::Format::block : s.format == wire::Format::descriptor;
        s.station = in_.byte();
        s.retryLimit = in_.below(4);
        s.wordsPerRequest = in_.below(8) == 0 ? in_.number() : 1 + in_.below(29);
        s.writeMode = in_.below(8) == 0 ? in_.byte() : writeModeQueued;
        s.replyTimeoutNs = (1 + in_.byte()) * ms;
        s.adaptiveTimeout = in_.flag();
        s.minReplyTimeoutNs = in_.byte() * ms / 4;
        s.retryCounting = in_.flag() ? RetryCounting::linkWide : RetryCounting::perRequest;
        s.readBeforeBlockWrite = !in_.flag();
        s.echoCheck = !in_.flag();
        s.distinctEchoes = !in_.flag();
        s.silentAfterTimeouts = in_.below(5);
        s.staleAfterPasses = in_.below(4);
        s.writeDeadlineNs = std::int64_t(in_.byte()) * 10 * ms;
        format_ = s.format;
        std::vector<TagPlace> tags(std::size_t(in_.below(engineops::maxTags + 1)));
        for (std::size_t i = 0; i < tags.size(); ++i) {
            TagPlace& t = tags[i];
            t.label = "t" + std::to_string(i);
            t.station = in_.byte();
            t.area = in_.below(20);
            t.address = in_.below(4) == 0 ? in_.number() : in_.byte();
            t.count = 1 + in_.below(64);
        }
        tags_ = int(tags.size());
        engine_.configure(s, tags);
    }

    Target target() {
        Target t;
        t.station = in_.byte();
        t.area = in_.below(20);
        t.address = in_.below(4) == 0 ? in_.number() : in_.byte();
        return t;
    }

    void write() {
        Target t = target();
        const QByteArray values = in_.bytes(300);
        t.count = isBitArea(t.area) ? int(values.size()) : int(values.size() / 2);
        const int pick = in_.byte();
        const std::int64_t deadline = pick < 128 ? -1 : (pick - 128) * 10 * ms;
        const std::vector<std::uint8_t> bytes(values.begin(), values.end());
        const std::int64_t id = fuzzhost::AllocMeter::measure("write", values.size(), [&] {
            return engine_.write(t, bytes, "w", Refusal::none, std::string(), now_, deadline);
        });
        ids_.insert(id);
    }

    void readOnce() {
        std::vector<Target> entries(std::size_t(1 + in_.below(4)));
        for (Target& t : entries) {
            t = target();
            t.count = 1;
        }
        ids_.insert(engine_.readOnce(entries, "g"));
    }

    void exchange() {
        Outgoing out;
        if (!engine_.next(&out, now_)) return;
        const std::vector<std::uint8_t> request(out.frame.data, out.frame.data + out.frame.size);
        wire::Parsed parsed;
        wire::ParseError error;
        if (!wire::parseRequest({request.data(), request.size()}, &parsed, &error))
            fail("the engine built a request that does not parse: %s", wire::describe(error).c_str());
        if (parsed.format != format_) fail("a request of the other format");
        if (out.settleUntilNs) {
            now_ = std::max(now_, out.settleUntilNs);
            if (!late_.empty()) engine_.settled({late_.data(), late_.size()}, now_);
            late_.clear();
        }
        if (out.discardFirst) {
            engine_.discarded(std::int64_t(late_.size()));
            late_.clear();
        }
        Want want = engine_.sent(now_);
        check(want);
        std::vector<std::uint8_t> reply = answer(parsed);
        std::vector<std::uint8_t> bytes = std::exchange(late_, {});
        switch (in_.below(engineops::replyCount)) {
        case engineops::replyAnswer: bytes.insert(bytes.end(), reply.begin(), reply.end()); break;
        case engineops::replyCorrupt:
            reply[std::size_t(in_.below(int(reply.size())))] ^= std::uint8_t(1 + in_.below(255));
            bytes.insert(bytes.end(), reply.begin(), reply.end());
            break;
        case engineops::replyBytes: {
            const QByteArray b = in_.bytes(300);
            bytes.insert(bytes.end(), b.begin(), b.end());
            break;
        }
        case engineops::replyNothing: break;
        case engineops::replyPieces: {
            bytes.insert(bytes.end(), reply.begin(), reply.end());
            const std::size_t cut = std::size_t(in_.below(int(bytes.size()) + 1));
            now_ += ms;
            want = engine_.received({bytes.data(), cut}, now_);
            check(want);
            if (want.done) return;
            bytes.erase(bytes.begin(), bytes.begin() + std::ptrdiff_t(cut));
            break;
        }
        case engineops::replyLate: late_ = reply; break;
        }
        if (!bytes.empty()) {
            now_ += std::int64_t(in_.byte()) * ms / 8;
            // What the host's receive keeps: up to the room the engine gave.
            const std::size_t kept = std::min(bytes.size(), want.room);
            want = engine_.received({bytes.data(), kept}, now_);
            check(want);
        }
        if (!want.done) {
            now_ = std::max(now_, want.deadlineNs);
            engine_.timedOut(now_);
        }
    }

    void check(const Want& want) {
        if (!want.done && want.need > want.room) fail("waits for %zu bytes with room for %zu", want.need, want.room);
    }

    // The controller's reply to a request: its head, and any bytes of the input as data.
    std::vector<std::uint8_t> answer(const wire::Parsed& p) {
        std::uint8_t head[wire::replyHeadLength];
        wire::rules(p.format).replyHead(p, head);
        const QByteArray data = in_.bytes(wire::replyDataLength);
        std::vector<std::uint8_t> reply(replyLength);
        wire::sealReply(reply.data(), head, {data.constData(), std::size_t(data.size())});
        return reply;
    }

    void changes() {
        std::vector<TagChange> list;
        engine_.takeTagChanges(&list);
        for (const TagChange& c : list) {
            if (c.tag < 0 || c.tag >= tags_) fail("a change of tag %d of %d", c.tag, tags_);
            if (c.hasValue && !engine_.tagRead(c.tag)) fail("a value for tag %d, not read whole", c.tag);
        }
    }

    // The end of a run: every request asked has its one final report.
    void endRun() {
        engine_.end();
        for (const Report& r : engine_.takeReports())
            if (!ids_.count(r.id) || !reported_.insert(r.id).second) fail("report %lld twice or of no request", (long long)r.id);
        for (std::int64_t id : ids_) {
            if (!reported_.count(id)) fail("request %lld has no final report", (long long)id);
        }
        const Statistics s = engine_.statistics();
        if (s.writes.inFlight() != 0 || s.groups.inFlight() != 0)
            fail("%lld writes and %lld groups in flight after the run", (long long)s.writes.inFlight(),
                 (long long)s.groups.inFlight());
        late_.clear();
    }

    fuzzhost::Input in_;
    Engine engine_;
    wire::Format format_ = wire::Format::block;
    int tags_ = 0;
    std::int64_t now_ = 1000 * ms;
    std::vector<std::uint8_t> late_;  // a reply on its way
    std::set<std::int64_t> ids_, reported_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzhost::AllocMeter::reset();
    Run(data, size).go();
    return 0;
}
