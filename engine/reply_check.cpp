#include "engine/reply_check.h"

#include "wire/checksum.h"

namespace kavrel::engine {

namespace {

enum class FrameTest : std::uint8_t { bad, read, write };

FrameTest testFrame(const JudgedRequest& request, wire::ByteView reply, std::int32_t length) {
    // Lengths below 2 leave no room for a checksum.
    if (length < 2 || reply.size < std::size_t(length)) return FrameTest::bad;
    if (!wire::sealedBySum16(reply.first(std::size_t(length)))) return FrameTest::bad;
    switch (request.accessKind) {
    case accessRead: return FrameTest::read;
    case accessWrite: return FrameTest::write;
    default: return FrameTest::bad;
    }
}

Verdict failed(std::int32_t band, const JudgedRequest& request) {
    Verdict v;
    v.code = failureCode(band, request.varId);
    return v;
}

Verdict good(GoodReply rule) {
    Verdict v;
    v.code = rule == GoodReply::acknowledged ? resultAcknowledged : resultGood;
    v.decode = rule == GoodReply::decoded || rule == GoodReply::decodedOnceThenAcknowledged;
    v.acknowledgedWhenRepeated = rule == GoodReply::decodedOnceThenAcknowledged;
    return v;
}

}  // namespace

Verdict judgeReply(const JudgedRequest& request, wire::ByteView reply, std::int32_t length, const CheckKind& kind) {
    const std::int32_t expected = request.expectedLength;
    if (length == 0 && expected != 0) return failed(kind.noReply, request);
    if (length != expected && expected != -1) return failed(kind.wrongLength, request);
    const FrameTest test = testFrame(request, reply, length);
    if (test == FrameTest::bad) return failed(kind.frameBad, request);
    const bool asked = request.extParam1 == -1;
    if (test == FrameTest::read) return good(asked ? kind.askedRead : kind.read);
    return good(asked ? kind.askedWrite : kind.write);
}

}  // namespace kavrel::engine
