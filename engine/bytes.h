// Value bytes that a request carries: shared when a record is copied (queue entry, pending
// request, result), copied only when one of them changes its own.
#ifndef KAVREL_ENGINE_BYTES_H
#define KAVREL_ENGINE_BYTES_H

#include "wire/bytes.h"

#include <cstring>
#include <memory>
#include <vector>

namespace kavrel::engine {

class Bytes {
public:
    Bytes() = default;
    Bytes(const std::uint8_t* bytes, std::size_t n) {
        if (n) p_ = std::make_shared<const std::vector<std::uint8_t>>(bytes, bytes + n);
    }
    explicit Bytes(wire::ByteView v) : Bytes(v.data, v.size) {}
    static Bytes zeros(std::size_t n) {
        Bytes b;
        if (n) b.p_ = std::make_shared<const std::vector<std::uint8_t>>(n, std::uint8_t(0));
        return b;
    }

    std::size_t size() const { return p_ ? p_->size() : 0; }
    bool empty() const { return size() == 0; }
    const std::uint8_t* data() const { return p_ ? p_->data() : nullptr; }
    wire::ByteView view() const { return {data(), size()}; }
    std::uint8_t at(std::size_t i) const { return i < size() ? (*p_)[i] : 0; }
    bool sharesWith(const Bytes& other) const { return p_ == other.p_; }

    // Exactly n bytes: cut, or lengthened with zero bytes.
    void resize(std::size_t n) {
        const std::size_t old = size();
        if (old == n) return;
        if (n == 0) {
            p_.reset();
            return;
        }
        auto v = std::make_shared<std::vector<std::uint8_t>>(n, std::uint8_t(0));
        if (old) std::memcpy(v->data(), p_->data(), old < n ? old : n);
        p_ = std::move(v);
    }

    friend bool operator==(const Bytes& a, const Bytes& b) {
        return a.size() == b.size() && (a.p_ == b.p_ || std::memcmp(a.data(), b.data(), a.size()) == 0);
    }

private:
    std::shared_ptr<const std::vector<std::uint8_t>> p_;
};

}  // namespace kavrel::engine

#endif
