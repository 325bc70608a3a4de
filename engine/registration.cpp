// The queues of writes and one-shot reads: the duplicate rules and the limits.
#include "engine/driver.h"

#include "wire/block/block.h"

namespace kavrel::engine {

namespace {

// A block frame carries the first 58 bytes of one area, so a write to a writable area is
// carried whole only when every bit or word of it lies in that slice. (A write to an area that
// takes no block write is taken off its queue unsent when its turn comes.)
bool blockFrameCarries(const Var& v) {
    if (!isWritableArea(v.area)) return true;
    const std::int64_t last = std::int64_t(v.address) + (v.count > 1 ? v.count : 1);
    return v.address >= 0 && last <= wire::block::reach(v.area);
}

// The identity of a one-shot read: (varId, groupId, station, area, address, count).
bool sameOnceRead(const Var& a, const Var& b) {
    return a.varId == b.varId && a.groupId == b.groupId && a.station == b.station && a.area == b.area &&
           a.address == b.address && a.count == b.count;
}

bool queuedOnceRead(const std::deque<Var>& list, const Var& var) {
    for (const Var& e : list)
        if (sameOnceRead(e, var)) return true;
    return false;
}

}  // namespace

void Driver::appendWrite(const Var& var, Events* events) {
    writeList_.push_back(var);
    writeIndex_.appended(&writeList_.back());
    writeLength_.store(std::int32_t(writeList_.size()), std::memory_order_release);
    noteEvent(events, Event::queued, Event::writes, var);
}

std::int32_t Driver::addListWriteVar(const Info* info, const Var& var, std::int32_t mode, Events* events) {
    if (mode != appendUnchecked && info && wire::formatOf(info->frameFormat) == wire::Format::block &&
        !blockFrameCarries(var))
        return 0;
    std::lock_guard<std::mutex> lock(writeLock_);
    if (mode == appendUnchecked || writeList_.empty()) {
        appendWrite(var, events);
        return std::int32_t(writeList_.size());
    }
    // The latest value wins. The head may be on the wire (it is built from without the lock),
    // so it is never overwritten; behind it a target has one entry, which takes the new values
    // in its place in the queue. Only a target not queued behind the head is appended, so an
    // older value is never sent after a newer one.
    if (Var* queued = writeIndex_.firstBehind(var, &writeList_.front())) {
        noteEvent(events, Event::replaced, Event::writes, *queued, 0, var.ticket);
        copyVar(*queued, var);
        return std::int32_t(writeList_.size());
    }
    if (writeList_.size() < std::size_t(maxQueuedRequests))
        appendWrite(var, events);
    else
        noteEvent(events, Event::full, Event::writes, var);
    return std::int32_t(writeList_.size());
}

std::int32_t Driver::addListOnceReadVar(const Info* info, Var& var, std::int32_t mode, Events* events, bool* rewritten) {
    if (mode == appendUnchecked) {
        std::lock_guard<std::mutex> lock(onceReadLock_);
        onceReadList_.push_back(var);
        onceReadLength_.store(std::int32_t(onceReadList_.size()), std::memory_order_release);
        noteEvent(events, Event::queued, Event::onceReads, var);
        return std::int32_t(onceReadList_.size());
    }
    if (!info || var.count > maxCount) return 0;
    const std::int32_t start = var.address;
    if (start < 0) return 0;

    const std::int32_t n = var.count;
    if (rewritten) *rewritten = true;
    var.extParam1 = 0;
    var.extParam2 = 0;
    if (info->addressedMode == modelFixed) var.station = info->defaultStation;
    if (n <= 0) {
        std::lock_guard<std::mutex> lock(onceReadLock_);
        return std::int32_t(onceReadList_.size());
    }

    // In the addressed model a bit read is queued per byte of bits, at the aligned address
    // where decoding puts the reply and getRegisterData looks.
    const bool alignBits = info->addressedMode != modelFixed && isBitArea(var.area);
    Var item = var;
    item.count = 1;
    std::int32_t size;
    {
        std::lock_guard<std::mutex> lock(onceReadLock_);
        std::int64_t k = 0;
        for (; k < n && onceReadList_.size() < std::size_t(maxQueuedRequests); ++k) {
            const std::int64_t address = std::int64_t(start) + k;
            if (!fitsAddress(address)) break;
            item.address = alignBits ? std::int32_t(bitCellKey(address)) : std::int32_t(address);
            if (!queuedOnceRead(onceReadList_, item)) {
                onceReadList_.push_back(item);
                noteEvent(events, Event::queued, Event::onceReads, item);
            } else {
                noteEvent(events, Event::duplicate, Event::onceReads, item);
            }
            // The other bits of this byte would match the request just handled.
            if (alignBits) k = bitCellKey(address) + 7 - start;
        }
        if (k < n && onceReadList_.size() >= std::size_t(maxQueuedRequests)) noteEvent(events, Event::full, Event::onceReads, item);
        size = std::int32_t(onceReadList_.size());
        onceReadLength_.store(size, std::memory_order_release);
    }
    var.address = std::int32_t(std::min<std::int64_t>(std::int64_t(start) + n - 1, INT32_MAX));
    var.count = 1;
    return size;
}

std::int32_t Driver::withdrawWrites(Ticket ticket, Events* events) {
    std::lock_guard<std::mutex> lock(writeLock_);
    const bool headOut = hasPending_ && lastSource_ == fromWriteList;
    std::int32_t taken = 0;
    for (auto it = writeList_.begin(); it != writeList_.end();) {
        if (it->ticket != ticket || (headOut && it == writeList_.begin())) {
            ++it;
            continue;
        }
        noteEvent(events, Event::withdrawn, Event::writes, *it);
        it = writeList_.erase(it);
        ++taken;
    }
    if (taken) {
        writeIndex_.rebuild(writeList_);
        writeLength_.store(std::int32_t(writeList_.size()), std::memory_order_release);
    }
    return taken;
}

std::int32_t Driver::setRegisterData(const Info* info, const Var& request, std::int32_t start, wire::ByteView values,
                                     std::int32_t count, Events* events) {
    if (!info || count > maxCount) return 0;
    if (start < 0) return 0;

    Var v = request;
    v.accessKind = accessWrite;
    v.hostTagA = info->frameFormat;
    v.devKind = info->replyCheckKind;
    if (info->addressedMode == modelFixed) v.station = info->defaultStation;

    if (info->writeMode != writeModeQueued) {
        v.address = start;
        v.count = count;
        v.data = Bytes(values);
        store_.storeVar(info->addressedMode != modelFixed, v);
        return 1;
    }

    if (count <= 0) return 0;
    if (wire::formatOf(info->frameFormat) == wire::Format::block) {
        Var whole = v;
        whole.address = start;
        whole.count = count;
        if (!blockFrameCarries(whole)) return 0;  // refused whole
    }
    std::int32_t queued = 0;
    if (v.area == 1) {  // one request per bit
        v.count = 1;
        for (std::int32_t i = 0; i < count; ++i) {
            if (!fitsAddress(std::int64_t(start) + i)) break;
            v.address = start + i;
            const std::uint8_t bit = values.at(std::size_t(i));
            v.data = Bytes(&bit, 1);
            queued = addListWriteVar(info, v, appendChecked, events);
        }
        return queued;
    }
    if (!isWritableArea(v.area)) return 0;
    const std::int64_t w = info->maxRequestWords;
    if (w < 1) return 0;  // no chunk can be cut
    std::int64_t n = count / w;
    const std::int64_t r = count % w;
    if (r != 0) ++n;
    for (std::int64_t k = 0; k < n; ++k) {
        const std::int64_t address = start + k * w;
        if (!fitsAddress(address)) break;
        const std::int64_t words = k == n - 1 && r != 0 ? r : w;
        // Value bytes past the end of values are sent as 0.
        std::vector<std::uint8_t> chunk(std::size_t(2 * words), 0);
        const std::int64_t from = 2 * k * w;
        for (std::int64_t i = 0; i < 2 * words && from + i < std::int64_t(values.size); ++i)
            chunk[std::size_t(i)] = values[std::size_t(from + i)];
        v.address = std::int32_t(address);
        v.count = std::int32_t(words);
        v.data = Bytes(chunk.data(), chunk.size());
        queued = addListWriteVar(info, v, appendChecked, events);
    }
    return queued;
}

}  // namespace kavrel::engine
