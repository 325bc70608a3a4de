// The protocol core's reports in the host library's types.
#include "link_private.h"

namespace kavrel {

namespace {

// Translates enums and records between the protocol core and the host library. reportOf() builds a
// host Report field by field, with outcomeOf() and causeOf() for two of the enums and the paired
// refusal arrays for the third; refusalOf() searches the same arrays the other way round. The
// switches have no default, so a value outside their cases reaches the return after them. Nothing
// here keeps state between calls.
Outcome outcomeOf(engine::Outcome o) {
    switch (o) {
    case engine::Outcome::pending: return Outcome::Pending;
    case engine::Outcome::done: return Outcome::Done;
    case engine::Outcome::replaced: return Outcome::Replaced;
    case engine::Outcome::givenUp: return Outcome::GivenUp;
    case engine::Outcome::dropped: return Outcome::Dropped;
    case engine::Outcome::refused: return Outcome::Refused;
    case engine::Outcome::expired: return Outcome::Expired;
    }
    return Outcome::Pending;
}

DropCause causeOf(engine::DropCause c) {
    switch (c) {
    case engine::DropCause::none: return DropCause::None;
    case engine::DropCause::giveUp: return DropCause::GiveUp;
    case engine::DropCause::queueFull: return DropCause::QueueFull;
    case engine::DropCause::stopped: return DropCause::Stopped;
    case engine::DropCause::unsendable: return DropCause::Unsendable;
    }
    return DropCause::None;
}

// The two lists name the same refusals in the same order.
constexpr Refusal refusals[] = {Refusal::None,           Refusal::NotConfigured,   Refusal::UnknownTag,
                                Refusal::UnwritableArea, Refusal::ValueDoesNotFit, Refusal::BeyondBlockFrame,
                                Refusal::CountRefused,   Refusal::NoTags,          Refusal::OutsideLimits};
// Entry i pairs with refusals[i], because a search finds its index in one array and uses it in the
// other. A new refusal must go into both at the same position; with more entries here, reportOf()
// would index past the end of refusals.
constexpr engine::Refusal coreRefusals[] = {
    engine::Refusal::none,           engine::Refusal::notConfigured,   engine::Refusal::unknownTag,
    engine::Refusal::unwritableArea, engine::Refusal::valueDoesNotFit, engine::Refusal::beyondBlockFrame,
    engine::Refusal::countRefused,   engine::Refusal::noTags,          engine::Refusal::outsideLimits};

}  // namespace

Quality qualityOf(engine::Quality q) {
    switch (q) {
    case engine::Quality::good: return Quality::Good;
    case engine::Quality::uncertain: return Quality::Uncertain;
    case engine::Quality::bad: return Quality::Bad;
    }
    // An unlisted quality counts as bad, so that its value is not taken for a good one.
    return Quality::Bad;
}

QualityReason reasonOf(engine::QualityReason r) {
    switch (r) {
    case engine::QualityReason::none: return QualityReason::None;
    case engine::QualityReason::neverRead: return QualityReason::NeverRead;
    case engine::QualityReason::givenUp: return QualityReason::GivenUp;
    case engine::QualityReason::linkDown: return QualityReason::LinkDown;
    case engine::QualityReason::reconnecting: return QualityReason::Reconnecting;
    case engine::QualityReason::stale: return QualityReason::Stale;
    }
    return QualityReason::None;
}

engine::Refusal refusalOf(Refusal r) {
    for (std::size_t i = 0; i < std::size(refusals); ++i)
        if (refusals[i] == r) return coreRefusals[i];
    // Reached only by a refusal that is not in the table; the result is then the same as for
    // Refusal::None.
    return engine::Refusal::none;
}

Report reportOf(const engine::Report& e) {
    Report r;
    r.id = e.id;
    // Every kind other than write becomes ReadGroup.
    r.kind = e.kind == engine::RequestKind::write ? RequestKind::Write : RequestKind::ReadGroup;
    r.outcome = outcomeOf(e.outcome);
    r.code = e.code;
    r.replacedBy = e.replacedBy;
    r.dropCause = causeOf(e.dropCause);
    r.giveUp.number = e.giveUp.number;
    r.giveUp.code = e.giveUp.code;
    r.giveUp.id = e.giveUp.id;
    r.giveUp.what = QString::fromStdString(e.giveUp.what);
    // Without a match r.refusal keeps what a new Report starts with.
    for (std::size_t i = 0; i < std::size(coreRefusals); ++i)
        if (coreRefusals[i] == e.refusal) r.refusal = refusals[i];
    r.reason = QString::fromStdString(e.reason);
    r.sharedWith = e.sharedWith;
    r.target = QString::fromStdString(e.target);
    // Copies the bytes by length, so zero bytes inside the value survive and the Report does not
    // depend on the core's buffer.
    r.value = QByteArray(reinterpret_cast<const char*>(e.value.data()), int(e.value.size()));
    r.sequence = e.sequence;
    r.sent = e.sent;
    return r;
}

}  // namespace kavrel
