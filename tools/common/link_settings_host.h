// The link settings of link_settings.h as the host library takes them, and back, for the
// tools on the host library (kavrel-poll, kavrel-workbench, kavrel-gateway).
#pragma once

#include "link_settings.h"

#include "kavrel_host.h"

namespace kavtools {

// Each value is mapped by name, not cast, so the two enums may number their values differently.
// The overloads are told apart by the argument's type; inside this namespace a bare Parity is the
// tools' own.
inline kavrel::Parity toHost(Parity p) {
    switch (p) {
    case Parity::None: return kavrel::Parity::None;
    case Parity::Even: return kavrel::Parity::Even;
    case Parity::Odd: return kavrel::Parity::Odd;
    case Parity::Space: return kavrel::Parity::Space;
    case Parity::Mark: return kavrel::Parity::Mark;
    }
    // Reached only by a value outside the five enumerators, such as an integer cast to Parity. A
    // new enumerator without a case would land here too and turn into None.
    return kavrel::Parity::None;
}

inline kavrel::StopBits toHost(StopBits s) {
    switch (s) {
    case StopBits::One: return kavrel::StopBits::One;
    case StopBits::OneAndHalf: return kavrel::StopBits::OneAndHalf;
    case StopBits::Two: return kavrel::StopBits::Two;
    }
    return kavrel::StopBits::One;
}

inline kavrel::FlowControl toHost(FlowControl f) {
    switch (f) {
    case FlowControl::None: return kavrel::FlowControl::None;
    case FlowControl::Hardware: return kavrel::FlowControl::Hardware;
    case FlowControl::Software: return kavrel::FlowControl::Software;
    }
    return kavrel::FlowControl::None;
}

// There is no list of cases here: whatever is not LinkWide becomes PerRequest, so a third way of
// counting would need a test of its own.
inline kavrel::RetryCounting toHost(RetryCounting r) {
    return r == RetryCounting::LinkWide ? kavrel::RetryCounting::LinkWide : kavrel::RetryCounting::PerRequest;
}

// The reverse of toHost(Parity): the five values come back unchanged from a trip through both, so
// a value added to one switch belongs in the other as well.
inline Parity fromHost(kavrel::Parity p) {
    switch (p) {
    case kavrel::Parity::None: return Parity::None;
    case kavrel::Parity::Even: return Parity::Even;
    case kavrel::Parity::Odd: return Parity::Odd;
    case kavrel::Parity::Space: return Parity::Space;
    case kavrel::Parity::Mark: return Parity::Mark;
    }
    return Parity::None;
}

inline StopBits fromHost(kavrel::StopBits s) {
    switch (s) {
    case kavrel::StopBits::One: return StopBits::One;
    case kavrel::StopBits::OneAndHalf: return StopBits::OneAndHalf;
    case kavrel::StopBits::Two: return StopBits::Two;
    }
    return StopBits::One;
}

inline FlowControl fromHost(kavrel::FlowControl f) {
    switch (f) {
    case kavrel::FlowControl::None: return FlowControl::None;
    case kavrel::FlowControl::Hardware: return FlowControl::Hardware;
    case kavrel::FlowControl::Software: return FlowControl::Software;
    }
    return FlowControl::None;
}

}  // namespace kavtools
