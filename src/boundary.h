// Every exported function runs its body through guarded(): nothing throws across the
// library boundary, whatever an allocation inside Qt does.
#ifndef KAVREL_CORE_BOUNDARY_H
#define KAVREL_CORE_BOUNDARY_H

#include <utility>

namespace kavrel {

template <typename R, typename F>
R guarded(R refusal, F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        return refusal;
    }
}

}  // namespace kavrel

#endif
