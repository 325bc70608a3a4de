// The operations of the boundary target's inputs, in the order of their numbers; shared
// with the seed writer (fuzz/seeds.cpp). Each input is a sequence of operation bytes, each
// followed by the arguments that its operation reads (fuzz_boundary.cpp).
#ifndef KAVREL_FUZZ_BOUNDARY_H
#define KAVREL_FUZZ_BOUNDARY_H

namespace boundary {

enum Op {
    opSetComInfo,       // which record: first, second, none
    opSetting,          // one word of a settings record
    opPreset,           // a working set of settings
    opCallback,         // register the callback (plain, queuing from inside) or none
    opSmallCalls,       // FlashLocalRegister, PLCAddressChangeIntef, QueryFinishFlag
    opComCommunication,
    opScribble,         // the host changes a field of the pending frame
    opDataCom,          // a reply: sealed, arbitrary, empty, null, sealed then spoilt
    opAddRead,
    opAddWrite,
    opAddOnceRead,
    opRebuild,
    opGet,
    opSet,
    opExchanges,        // turns of the loop against a controller that always answers
    opCount
};

// Calls in one input, so that no input runs for long.
constexpr int maxOps = 200;

}  // namespace boundary

#endif
