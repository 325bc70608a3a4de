// Reply times in a log-linear histogram: constant memory and constant time per reply, the
// median and the 99th percentile within 1/64 of their value.
#ifndef KAVREL_HOST_REPLY_TIMES_H
#define KAVREL_HOST_REPLY_TIMES_H

#include "kavrel_host.h"

#include <algorithm>
#include <array>

namespace kavrel {

// Counts reply times given in nanoseconds in buckets of growing width and turns the counts into
// milliseconds on request. add() files each time under index(). summary() takes the mean and the
// worst from exact running totals, the median and the 99th percentile from quantile(), which walks
// the buckets up to the wanted rank and asks lower() for their bounds. The class takes no lock, so
// threads that share one must guard it themselves.
class ReplyHistogram {
public:
    void add(qint64 ns) {
        if (ns < 0) ns = 0;
        ++buckets_[index(quint64(ns))];
        ++count_;
        totalNs_ += ns;
        worstNs_ = std::max(worstNs_, ns);
    }
    ReplyTimes summary() const {
        ReplyTimes t;
        t.count = count_;
        if (!count_) return t;
        t.meanMs = double(totalNs_) / count_ / 1e6;
        t.worstMs = worstNs_ / 1e6;
        // A bucket's midpoint can lie above the longest time seen, hence the cap: a lone 1000 ns
        // falls in bucket 1000 to 1007, and its midpoint 1004 becomes 1000.
        t.medianMs = std::min(quantile(0.5), worstNs_) / 1e6;
        t.p99Ms = std::min(quantile(0.99), worstNs_) / 1e6;
        return t;
    }

private:
    static constexpr int sub = 64;  // buckets per power of two
    static constexpr int maxExponent = 45;
    static int index(quint64 v) {
        if (v < 2 * sub) return int(v);
        int e = 63 - __builtin_clzll(v);  // 2^e <= v
        if (e > maxExponent) e = maxExponent, v = (quint64(1) << (e + 1)) - 1;
        // For 1000, e is 9 and (1000 >> 3) & 63 is 61: bucket 128 + 2 * 64 + 61 = 317.
        return 2 * sub + (e - 7) * sub + int((v >> (e - 6)) & (sub - 1));
    }
    static double lower(int i) {
        if (i < 2 * sub) return i;
        const int e = (i - 2 * sub) / sub + 7;
        const int s = (i - 2 * sub) % sub;
        return double(quint64(1) << e) + double(s) * double(quint64(1) << (e - 6));
    }
    qint64 quantile(double q) const {
        const qint64 rank = std::max<qint64>(1, qint64(q * count_ + 0.5));
        qint64 seen = 0;
        for (int i = 0; i < int(buckets_.size()); ++i) {
            seen += buckets_[i];
            if (seen >= rank) return qint64((lower(i) + lower(i + 1)) / 2);
        }
        return worstNs_;
    }
    std::array<qint64, 2 * sub + (maxExponent - 6) * sub + 1> buckets_{};
    qint64 count_ = 0;
    qint64 totalNs_ = 0;
    qint64 worstNs_ = 0;
};

}  // namespace kavrel

#endif
