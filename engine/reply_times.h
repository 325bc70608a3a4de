// Reply times in a log-linear histogram: constant memory (8 KB) and constant time per reply,
// the median and the 99th percentile within 1/64 of their value from 1 us on.
#ifndef KAVREL_ENGINE_REPLY_TIMES_H
#define KAVREL_ENGINE_REPLY_TIMES_H

#include <algorithm>
#include <array>
#include <cstdint>

namespace kavrel::engine {

struct ReplyTimeSummary {
    std::int64_t count = 0;  // complete replies
    double meanMs = 0, medianMs = 0, p99Ms = 0, worstMs = 0;  // median and p99 within 2 %
};

class ReplyHistogram {
public:
    void add(std::int64_t ns) {
        if (ns < 0) ns = 0;
        ++buckets_[index(std::uint64_t(ns))];
        ++count_;
        totalNs_ += ns;
        worstNs_ = std::max(worstNs_, ns);
    }
    ReplyTimeSummary summary() const {
        ReplyTimeSummary t;
        t.count = count_;
        if (!count_) return t;
        t.meanMs = double(totalNs_) / count_ / 1e6;
        t.worstMs = worstNs_ / 1e6;
        t.medianMs = std::min(quantile(0.5), worstNs_) / 1e6;
        t.p99Ms = std::min(quantile(0.99), worstNs_) / 1e6;
        return t;
    }

private:
    // Below 2^minExponent ns (1 us) one bucket; above, `sub` buckets per power of two up to
    // 2^maxExponent ns (about 37 minutes), where the last bucket takes what is longer.
    static constexpr int sub = 32;
    static constexpr int subBits = 5;
    static constexpr int minExponent = 10;
    static constexpr int maxExponent = 41;
    static constexpr int bucketCount = 1 + (maxExponent - minExponent) * sub + 1;
    static int index(std::uint64_t v) {
        if (v < (std::uint64_t(1) << minExponent)) return 0;
        const int e = 63 - __builtin_clzll(v);  // 2^e <= v
        if (e >= maxExponent) return bucketCount - 1;
        return 1 + (e - minExponent) * sub + int((v >> (e - subBits)) & (sub - 1));
    }
    // The lowest value of bucket i.
    static double lower(int i) {
        if (i == 0) return 0;
        const int e = (i - 1) / sub + minExponent;
        const int s = (i - 1) % sub;
        return double(std::uint64_t(1) << e) + double(s) * double(std::uint64_t(1) << (e - subBits));
    }
    std::int64_t quantile(double q) const {
        const std::int64_t rank = std::max<std::int64_t>(1, std::int64_t(q * count_ + 0.5));
        std::int64_t seen = 0;
        for (int i = 0; i < int(buckets_.size()); ++i) {
            seen += buckets_[i];
            if (seen >= rank) return std::int64_t((lower(i) + lower(i + 1)) / 2);
        }
        return worstNs_;
    }
    std::array<std::int64_t, bucketCount> buckets_{};
    std::int64_t count_ = 0;
    std::int64_t totalNs_ = 0;
    std::int64_t worstNs_ = 0;
};

}  // namespace kavrel::engine

#endif
