// The words in which the host library names result codes, states and reports.
#include "kavrel_host.h"

namespace kavrel {

namespace {

// The meaning of a failure code, by its band; null for a code of no band.
const char* failureMeaning(qint32 code) {
    // base is compared with the result of resultBand(), so one entry serves its whole band.
    struct Band {
        qint32 base;
        const char* what;
    };
    // Failure codes: six bands of twelve, the position in the band being 1 + the varId (0-11).
    static const Band bands[] = {
        {resultSameFrameBad, "bad frame: checksum wrong or the request neither read nor write"},
        {resultSameNoReply, "no reply"},
        {resultSameWrongLength, "wrong reply length"},
        {resultOtherFrameBad, "bad frame (other-kind check)"},
        {resultOtherNoReply, "no reply (other-kind check)"},
        {resultOtherWrongLength, "wrong reply length (other-kind check)"},
    };
    const qint32 band = resultBand(code);
    for (const Band& b : bands)
        if (b.base == band) return b.what;
    // Null lets both callers tell a failure code from any other and choose their own wording.
    return nullptr;
}

}  // namespace

// The three codes that are no failures are tested first, and whatever is left goes through the
// bands. A code found nowhere still gets a text, so callers need not handle an empty one.
QString resultMeaning(qint32 code) {
    if (code == resultRetried) return QStringLiteral("failed, will be retried");
    if (code == resultGood) return QStringLiteral("good reply");
    if (code == resultAcknowledged) return QStringLiteral("good reply, taken as an acknowledgement");
    const char* failure = failureMeaning(code);
    return failure ? QLatin1String(failure) : QStringLiteral("unknown code");
}

// Asks failureMeaning() directly, because a failure gets the words "given up" before its meaning
// and other codes do not. The number comes first in both forms, which keeps an unknown code
// identifiable.
QString resultText(qint32 code) {
    const char* failure = failureMeaning(code);
    if (failure) return QStringLiteral("%1 (given up: %2)").arg(code).arg(QLatin1String(failure));
    return QStringLiteral("%1 (%2)").arg(code).arg(resultMeaning(code));
}

QString stateName(LinkState state) {
    switch (state) {
    case LinkState::Stopped: return QStringLiteral("stopped");
    case LinkState::Connecting: return QStringLiteral("connecting");
    case LinkState::Up: return QStringLiteral("up");
    case LinkState::Down: return QStringLiteral("down");
    }
    // Reached only by a value outside the cases above. The other name functions answer such a
    // value with an empty text too.
    return QString();
}

QString outcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::Pending: return QStringLiteral("pending");
    case Outcome::Done: return QStringLiteral("done");
    case Outcome::Replaced: return QStringLiteral("replaced");
    case Outcome::GivenUp: return QStringLiteral("given up");
    case Outcome::Dropped: return QStringLiteral("dropped");
    case Outcome::Refused: return QStringLiteral("refused");
    case Outcome::Expired: return QStringLiteral("expired");
    }
    return QString();
}

QString qualityName(Quality quality) {
    switch (quality) {
    case Quality::Good: return QStringLiteral("good");
    case Quality::Uncertain: return QStringLiteral("uncertain");
    case Quality::Bad: return QStringLiteral("bad");
    }
    return QString();
}

// The brackets appear only when the reason has a name: Good with None gives "good", Bad with
// LinkDown gives "bad (link down)".
QString qualityText(Quality quality, QualityReason reason) {
    const QString why = reasonName(reason);
    return why.isEmpty() ? qualityName(quality) : QStringLiteral("%1 (%2)").arg(qualityName(quality), why);
}

QString reasonName(QualityReason reason) {
    switch (reason) {
    // qualityText() relies on this empty text to leave the brackets out; a word here would show up
    // behind values that have no reason.
    case QualityReason::None: return QString();
    case QualityReason::NeverRead: return QStringLiteral("never read");
    case QualityReason::GivenUp: return QStringLiteral("given up");
    case QualityReason::LinkDown: return QStringLiteral("link down");
    case QualityReason::Reconnecting: return QStringLiteral("reconnecting");
    case QualityReason::Stale: return QStringLiteral("stale");
    }
    return QString();
}

// The outcome picks the sentence, and only the fields that belong to it are used: the code for a
// give-up, the cause for a drop, the reason for a refusal.
QString describe(const Report& r) {
    switch (r.outcome) {
    case Outcome::Pending:
        return QStringLiteral("pending");
    case Outcome::Done:
        // A finished request can carry a remark, which is shown when there is one.
        return r.reason.isEmpty() ? QStringLiteral("done") : QStringLiteral("done (%1)").arg(r.reason);
    case Outcome::Replaced:
        return QStringLiteral("replaced by %1").arg(r.replacedBy);
    case Outcome::GivenUp:
        // Uses resultMeaning() and not resultText(), whose text would say "given up" a second
        // time.
        return QStringLiteral("given up: %1 (%2)").arg(r.code).arg(resultMeaning(r.code));
    case Outcome::Dropped: {
        QString text = QStringLiteral("dropped");
        switch (r.dropCause) {
        case DropCause::GiveUp:
            // Names the give-up that caused the drop, not this request's own result. An id of 0 is
            // left out: number 3 with the text write and id 7 begins "dropped after give-up 3
            // (write, id 7:", and with id 0 "dropped after give-up 3 (write:".
            text = QStringLiteral("dropped after give-up %1 (%2%3: %4)")
                       .arg(r.giveUp.number)
                       .arg(r.giveUp.what)
                       .arg(r.giveUp.id ? QStringLiteral(", id %1").arg(r.giveUp.id) : QString())
                       .arg(resultText(r.giveUp.code));
            break;
        case DropCause::QueueFull:
            // The request's kind tells which of the two queues was full.
            text = r.kind == RequestKind::Write ? QStringLiteral("dropped: the write queue was full")
                                                : QStringLiteral("dropped: the one-shot read queue was full");
            break;
        case DropCause::Stopped:
            text = QStringLiteral("dropped: the link stopped with it queued");
            break;
        case DropCause::Unsendable:
            text = QStringLiteral("dropped: no frame of the link's format can carry it");
            break;
        // Leaves the plain word "dropped". The note about a write that had gone out can still
        // follow, as it is added after the switch for every cause.
        case DropCause::None:
            break;
        }
        // Only its reply was missing: the value may have reached the controller.
        if (r.kind == RequestKind::Write && r.sent) text += QStringLiteral("; it had gone out: the controller may hold it");
        return text;
    }
    case Outcome::Refused:
        // The reason is printed as it stands, so an empty one leaves nothing after the colon.
        return QStringLiteral("refused: %1").arg(r.reason);
    case Outcome::Expired:
        return QStringLiteral("expired: not sent by its deadline");
    }
    return QString();
}

}  // namespace kavrel
