// Drives a driver object with a sequence of operations decoded from arbitrary bytes: host
// settings, queue entries, exchanges with arbitrary or well-formed replies, register reads
// and writes, rebuilds. Shared by the fuzz target and the seeded robustness test; checks
// the invariants that every call must keep, whatever the input.
#ifndef KAVREL_FUZZ_OPS_H
#define KAVREL_FUZZ_OPS_H

#include "access/access.h"
#include "cycle/exchange.h"
#include "image/register_store.h"
#include "lists/lists.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace fuzzops {

// Reads the input front to back; past its end every read gives 0.
class Input {
public:
    Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    bool done() const { return p_ >= end_; }
    uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    // The first byte read is the lowest, so 01 02 00 00 gives 513. Bytes missing at the end of the
    // input count as 0.
    int32_t word() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(byte()) << (8 * i);
        return int32_t(v);
    }
    // Mostly small numbers, sometimes the edges of the 32-bit range.
    int32_t number() {
        // One byte picks the kind of number, then one more byte, or four for word(), gives the
        // value. At the end of the input the pick is 0 and word() finds only zeros, so the result
        // is 0 there as well.
        switch (byte() % 8) {
        case 0: return word();
        case 1: return INT32_MIN + (byte() % 4);
        case 2: return INT32_MAX - (byte() % 4);
        case 3: return -int32_t(byte() % 16);
        // Gives 65530 to 65541, on both sides of 65535, the largest unsigned 16-bit value.
        case 4: return 65530 + (byte() % 12);
        default: return byte() % 130;
        }
    }
    QByteArray bytes(int max) {
        // The length comes from a single byte, so no more than 255 bytes come back even for a
        // larger max. With max 240 a length byte of 250 gives 250 % 241 = 9 bytes. If the input
        // ends early, the rest are zero bytes.
        const int n = byte() % (max + 1);
        QByteArray b;
        for (int i = 0; i < n; ++i) b.append(char(byte()));
        return b;
    }
    QString text() {
        static const char* const texts[] = {"0", "1", "7", "12", "-1", "-7", "", "abc", "0x10",
                                            "2147483647", "2147483648", "-2147483648", "799", "100"};
        const uint8_t pick = byte();
        // Picks below 200 take entry pick % 14 of the table, so 13 gives "100" and 14 starts again
        // at "0"; the other 56 picks print a number().
        if (pick < 200) return QString::fromLatin1(texts[pick % (sizeof texts / sizeof *texts)]);
        return QString::number(number());
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

inline void check(bool ok) {
    // abort() rather than assert(), so that the checks also run in builds that define NDEBUG.
    if (!ok) std::abort();
}

// run() calls this after every operation, so a broken rule shows at the operation that broke it.
// The lengths and the cell index kept in extra must agree with the lists and the table in link.
inline void checkInvariants(kavrel::Driver& d) {
    check(d.link.pendingList.size() <= 1);
    check(size_t(d.link.cellTable.size()) == d.extra.cellIndex.size());
    check(d.extra.writeLength == d.link.writeList.size());
    check(d.extra.onceReadLength == d.link.onceReadList.size());
    check(d.link.frameSeq >= 0 && d.link.frameSeq <= 255);
    check(d.link.writeRun >= 0 && d.link.writeRun <= 5);
    check(d.link.onceReadRun >= 0 && d.link.onceReadRun <= 5);
}

// The order of the reads fixes what each input byte means; moving one changes the meaning of
// existing inputs. address and addressText are drawn separately and may name different addresses.
inline PlcVar plcVar(Input& in) {
    PlcVar v;
    v.varId = in.number();
    v.groupId = in.byte() % 4;
    v.accessKind = in.byte() % 4 == 3 ? in.number() : in.byte() % 2;
    v.devKind = in.byte() % 3;
    v.label = QStringLiteral("v");
    v.addressText = in.text();
    v.area = in.byte() % 5 == 0 ? in.number() : in.byte() % 20;
    v.address = in.number();
    v.station = in.byte() % 4;
    v.count = in.number();
    v.extParam1 = in.byte() % 2 ? -1 : in.number();
    v.data = in.bytes(240);
    return v;
}

// A well-formed 64-byte reply (so that decoding is reached), or arbitrary bytes.
inline QByteArray replyFor(Input& in) {
    if (in.byte() % 2) return in.bytes(80);
    QByteArray r(64, '\0');
    for (int i = 0; i < 62; ++i) r[i] = char(in.byte());
    // The sum of bytes 0 to 61 goes into byte 62 (low half) and byte 63 (high half). With 62 bytes
    // of 0xFF it is 15810, or 0x3DC2, stored as C2 3D, so 16 bits are enough for any content.
    uint32_t sum = 0;
    for (int i = 0; i < 62; ++i) sum += uint8_t(r[i]);
    r[62] = char(sum);
    r[63] = char(sum >> 8);
    return r;
}

// Operations 7 and 8 are skipped once the cell table is larger than this. The size is tested
// before the call, so one call can still carry the table past it.
constexpr int cellBudget = 200000;

// The operations of one input; at most `maxOps`, so no input runs for long.
inline void run(const uint8_t* data, size_t size, int maxOps = 96) {
    Input in(data, size);
    auto d = std::make_unique<kavrel::Driver>();
    ComInfo info;
    // Owns the items whose raw pointers operation 10 hands to the driver. Items are added but not
    // removed during a run, so those pointers stay valid until run() returns.
    std::vector<std::unique_ptr<ReadItem>> items;
    static int callbacks;
    d->link.callback = [](qint32, qint32, qint32, qint32) { ++callbacks; };

    for (int op = 0; op < maxOps && !in.done(); ++op) {
        switch (in.byte() % 12) {
        case 0:  // settings
            info.maxRequestWords = in.byte() % 8 == 0 ? in.number() : 1 + in.byte() % 40;
            info.defaultStation = in.byte() % 4;
            info.retryLimit = in.byte() % 8 == 0 ? in.number() : in.byte() % 3;
            info.addressedMode = in.byte() % 2;
            info.frameFormat = in.byte() % 2;
            info.replyCheckKind = in.byte() % 3;
            info.writeMode = in.byte() % 3;
            info.replyCount = in.byte() % 8 == 0 ? in.number() : info.replyCount;
            info.failCount = in.byte() % 8 == 0 ? in.number() : info.failCount;
            // The driver is given the address of the local info, so while it is set, later changes
            // to info reach the driver directly. After a null, it takes another settings operation
            // to set it again.
            d->link.comInfo = in.byte() % 16 == 0 ? nullptr : &info;
            break;
        case 1: {
            PlcVar v = plcVar(in);
            // The entry is decoded before the size is tested, so a full list uses up the same
            // input bytes as one with room.
            if (d->link.readList.size() < 4096) kavrel::addListReadVar(*d, v);
            break;
        }
        case 2: {
            PlcVar v = plcVar(in);
            kavrel::addListWriteVar(*d, v, in.byte() % 3);
            break;
        }
        case 3: {
            PlcVar v = plcVar(in);
            kavrel::addListOnceReadVar(*d, v, in.byte() % 3);
            break;
        }
        case 4:
        case 5:
        case 6: {  // one exchange
            PendingFrame* p = kavrel::comCommunication(*d);
            if (p) check(p->frameBytes.size() == p->frameLength && p->frameLength <= 255);
            const QByteArray reply = replyFor(in);
            // The length given to dataCom may differ from the size of the reply, be negative, or
            // come with a null reply. A reply is also passed in when comCommunication handed out
            // no frame.
            const int32_t length = in.byte() % 8 == 0 ? in.number() : reply.size();
            PlcVar* r = kavrel::dataCom(*d, in.byte() % 16 == 0 ? nullptr : &reply, length);
            check(r == &d->link.resultVar);
            break;
        }
        case 7: {
            if (d->link.cellTable.size() > cellBudget) break;  // keeps one input's memory small
            QByteArray out;
            const int32_t count = in.number();
            const int32_t area = in.byte() % 4 == 0 ? in.number() : in.byte() % 20;
            const int32_t r =
                kavrel::getRegisterData(*d, area, in.text(), in.byte() % 4, out, count);
            check(r == 0 || r == 1);
            check(out.size() <= 2 * 65535);
            break;
        }
        case 8: {
            if (d->link.cellTable.size() > cellBudget) break;
            const int32_t area = in.byte() % 4 == 0 ? in.number() : in.byte() % 20;
            const QString address = in.text();
            const int32_t station = in.byte() % 4;
            const QByteArray values = in.bytes(120);
            const int32_t count = in.number();
            kavrel::setRegisterData(*d, QStringLiteral("w"), area, address, station, values,
                                    count, in.number(), in.byte() % 4);
            break;
        }
        case 9: {
            auto item = std::make_unique<ReadItem>();
            item->area = in.byte() % 4 == 0 ? in.byte() : in.byte() % 18;
            item->station = in.byte() % 4;
            item->addressText = in.text();
            // Large counts either refused or cut to keep one rebuild's output small.
            const int32_t count = in.number();
            // Counts above 65535 or below 0 stay as they are; 5000 becomes 5000 % 2048 = 904.
            item->count = count > 65535 || count < 0 ? count : count % 2048;
            if (items.size() < 32) items.push_back(std::move(item));
            break;
        }
        case 10: {
            QList<ReadItem*> list;
            for (auto& i : items) list.append(i.get());
            if (in.byte() % 8 == 0) list.append(nullptr);
            kavrel::reCreatReadVarList(*d, &list);
            break;
        }
        case 11:
            // Up to 15 exchanges in a row, each with a reply that is present and given its own
            // size, which lets an input empty its queues with few bytes.
            for (int i = in.byte() % 16; i > 0; --i) {
                kavrel::comCommunication(*d);
                const QByteArray good = replyFor(in);
                kavrel::dataCom(*d, &good, good.size());
            }
            break;
        }
        checkInvariants(*d);
    }
}

}  // namespace fuzzops

#endif
