// The numbers of the KAVREL_LINK interface and its wire, named once: result codes, the values
// of the settings, the register areas and the limits. Standard C++ only: the specified header
// (KAVREL_LINK.h), the protocol core, the host library and the tools all take them from here.
// They cost nothing at run time.
#ifndef KAVREL_PROTOCOL_H
#define KAVREL_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace kavrel {

// Result codes that DataCom() leaves in PlcVar::status.
enum ResultCode : std::int32_t {
    resultRetried = 0,         // the exchange failed; the request goes out again
    resultGood = 1,            // good reply
    resultAcknowledged = 100,  // good reply taken as an acknowledgement, not decoded
    // A request given up gets the base of its band plus an offset: its varId when that
    // lies from 0 to 11, else 0. The first three bands come from the check for a request
    // whose devKind equals ComInfo::replyCheckKind ("same kind"), the last three from the
    // check for the other kind.
    resultSameFrameBad = 11,       // checksum wrong, reply too short, or neither read nor write
    resultSameNoReply = 41,        // nothing arrived
    resultSameWrongLength = 71,    // a reply of another length than expected
    resultOtherFrameBad = 111,
    resultOtherNoReply = 141,
    resultOtherWrongLength = 171,
};
constexpr std::int32_t resultBandWidth = 12;  // codes base .. base + 11
constexpr std::int32_t resultMaxOffset = 11;  // the largest varId that shifts a failure code

// True for the two codes that mean a good reply.
constexpr bool isGoodResult(std::int32_t code) {
    return code == resultGood || code == resultAcknowledged;
}
// The base of the failure band that holds `code` (11, 41, 71, 111, 141, 171), or 0 when the
// code is no failure code.
constexpr std::int32_t resultBand(std::int32_t code) {
    for (std::int32_t base : {resultSameFrameBad, resultSameNoReply, resultSameWrongLength,
                        resultOtherFrameBad, resultOtherNoReply, resultOtherWrongLength})
        if (code >= base && code < base + resultBandWidth) return base;
    return 0;
}
// The failure code of `band` for a request with `varId`.
constexpr std::int32_t failureCode(std::int32_t band, std::int32_t varId) {
    return band + (std::uint32_t(varId) <= std::uint32_t(resultMaxOffset) ? varId : 0);
}

// ComInfo::frameFormat: 0 block frames, any other value descriptor frames.
enum FrameFormat : std::int32_t { frameFormatBlock = 0, frameFormatDescriptor = 1 };
// ComInfo::addressedMode: 0 the fixed image of one controller, any other value cells keyed
// by station, area and address.
enum RegisterModel : std::int32_t { modelFixed = 0, modelAddressed = 1 };
// ComInfo::writeMode 2: SetRegisterData() queues writes for the controller; any other
// value writes the local image only.
constexpr std::int32_t writeModeQueued = 2;
constexpr std::int32_t writeModeLocal = 0;
// PlcVar::accessKind.
enum AccessKind : std::int32_t { accessRead = 0, accessWrite = 1 };
// The mode argument of AddListWriteVar() and AddListOnceReadVar(): 1 appends the record
// unchanged, with no duplicate search and no limit; any other value checks.
constexpr std::int32_t appendUnchecked = 1;
constexpr std::int32_t appendChecked = 0;
// The outcome argument of a HostCallback call.
enum GroupOutcome : std::int32_t { groupAnswered = 1, groupGivenUp = 2 };

// Register areas. 0 and 1 hold bits, 2 to 17 words; in the addressed model every number
// other than 0 and 1 is a word area. The host may write area 1 and areas 10 to 17 to the
// controller (writeMode 2); every area can be written locally.
constexpr std::int32_t areaCount = 18;
constexpr std::int32_t bitAreaBits = 800;     // bits of areas 0 and 1 in the fixed image
constexpr std::int32_t wordAreaWords = 100;   // words of areas 2 to 17 in the fixed image
constexpr bool isBitArea(std::int32_t area) { return std::uint32_t(area) <= 1; }
constexpr bool isWritableArea(std::int32_t area) { return area == 1 || (area >= 10 && area <= 17); }
constexpr bool isFixedArea(std::int32_t area) { return std::uint32_t(area) < std::uint32_t(areaCount); }

// Limits.
constexpr std::int32_t maxQueuedRequests = 1024;  // write and one-shot queues, checking path
constexpr std::int32_t maxCount = 65535;          // larger counts are refused
constexpr std::int32_t replyLength = 64;          // every reply, to every request
constexpr std::int32_t blockSliceBytes = 58;      // block frames carry bytes 0..57 of an area

// Where a reply's head echoes its request: (reply byte, request byte). Block replies echo
// the sequence byte and the area code; descriptor replies the varId, the access kind and the
// station.
struct EchoPosition {
    std::uint8_t reply, request;
};
constexpr EchoPosition blockEcho[] = {{2, 2}, {3, 3}};
constexpr EchoPosition descriptorEcho[] = {{1, 1}, {2, 2}, {3, 4}};

// True when `reply` echoes `request` in the frame format `format` (ComInfo::frameFormat: 0
// block frames, any other value descriptor frames). DataCom() judges a reply's length,
// checksum and result code, not whether it answers the request that was sent: a late reply
// to the request before passes it. A host checks the echo before it hands a reply over, and
// throws away one that fails (the wait goes on).
constexpr bool replyEchoes(std::int32_t format, const std::uint8_t* request, std::size_t requestSize,
                           const std::uint8_t* reply, std::size_t replySize) {
    const bool block = format == frameFormatBlock;
    const EchoPosition* p = block ? blockEcho : descriptorEcho;
    const std::size_t n = block ? sizeof blockEcho / sizeof *blockEcho : sizeof descriptorEcho / sizeof *descriptorEcho;
    for (std::size_t i = 0; i < n; ++i)
        if (p[i].reply >= replySize || p[i].request >= requestSize || reply[p[i].reply] != request[p[i].request])
            return false;
    return true;
}

}  // namespace kavrel

#endif  // KAVREL_PROTOCOL_H
