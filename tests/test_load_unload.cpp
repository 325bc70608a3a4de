// The library loaded, used and unloaded a few hundred times in one process, as a host that
// reloads it would: each load starts from the state right after load, whatever the last one
// left behind (queued requests, a frame waiting for its reply, cells of the addressed model),
// each unload really unloads it and frees what it held (in the sanitizer build the leak check
// at exit fails the test for anything that an unload leaves behind).
#include "support/frames.h"
#include "support/library.h"
#include "support/peer.h"

#include <gtest/gtest.h>

#include <dlfcn.h>


namespace {

using namespace testhost;

constexpr int loads = 300;

int callbacks = 0;
void countCallback(qint32, qint32, qint32, qint32) { ++callbacks; }

class Loaded : public Api {
public:
    Loaded() {
        handle_ = dlopen(KAVREL_LINK_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!handle_) throw std::runtime_error(std::string("dlopen: ") + dlerror());
        if (const char* missing = resolveExports(handle_, *this))
            throw std::runtime_error(std::string("missing export ") + missing);
    }
    // True when the library is gone from the process afterwards.
    bool unload() {
        dlclose(handle_);
        void* still = dlopen(KAVREL_LINK_PATH, RTLD_NOW | RTLD_NOLOAD);
        if (still) dlclose(still);
        return still == nullptr;
    }

private:
    void* handle_ = nullptr;
};

// One life of the library: checks that it starts afresh, then runs exchanges in one of the
// four setups and leaves work behind for the unload.
void oneLoad(int n) {
    Loaded lib;
    const bool descriptor = n % 2, addressed = (n / 2) % 2;
    ComInfo info;
    info.frameFormat = descriptor ? kavrel::frameFormatDescriptor : kavrel::frameFormatBlock;
    info.addressedMode = addressed ? kavrel::modelAddressed : kavrel::modelFixed;
    info.maxRequestWords = 29;
    info.retryLimit = 1;
    info.defaultStation = 1;
    info.writeMode = kavrel::writeModeQueued;
    lib.SetComInfo(&info);
    lib.RegistCallBackFuncIntf(&countCallback, 0);

    // As right after load: nothing queued, the image all zero.
    ASSERT_EQ(lib.ComCommunication(), nullptr) << "load " << n;
    QString zero = QStringLiteral("0");
    QByteArray image;
    ASSERT_EQ(lib.GetRegisterData(nullptr, 12, &zero, 1, &image, 29), 1);
    ASSERT_EQ(image, QByteArray(58, '\0')) << "load " << n << " starts with the values of an earlier one";

    PlcVar cyclic;
    cyclic.area = 12;
    cyclic.station = 1;
    cyclic.count = 29;
    lib.AddListReadVar(&cyclic);
    QString label = QStringLiteral("w"), at = QStringLiteral("3");
    QByteArray values = bytes("11 22 33 44");
    ASSERT_GE(lib.SetRegisterData(&label, 13, &at, 1, &values, 2, 0, 0), 1);
    auto queueOnceRead = [&] {
        PlcVar once;  // a group of three words; the call changes the record
        once.varId = 4;
        once.area = 14;
        once.station = 1;
        once.addressText = QStringLiteral("10");
        once.count = 3;
        return lib.AddListOnceReadVar(&once, kavrel::appendChecked);
    };
    ASSERT_EQ(queueOnceRead(), 3);

    Peer peer;
    peer.plant.blockStation = 1;
    peer.setWords(1, 12, 0, rampPayload());
    const int before = callbacks;
    for (int turn = 0; turn < 12; ++turn) {
        PendingFrame* p = lib.ComCommunication();
        ASSERT_NE(p, nullptr) << "load " << n << " turn " << turn;
        const QByteArray reply = peer.answer(p->frameBytes);
        ASSERT_TRUE(kavrel::isGoodResult(lib.DataCom(&reply, reply.size())->status)) << "load " << n << " turn " << turn;
    }
    EXPECT_EQ(callbacks, before + 1) << "the one-shot group is reported once";
    ASSERT_EQ(lib.GetRegisterData(nullptr, 12, &zero, 1, &image, 29), 1);
    EXPECT_EQ(image, rampPayload()) << "load " << n;

    // Left for the unload: queued work and a frame that waits for its reply.
    ASSERT_GE(lib.SetRegisterData(&label, 15, &zero, 1, &values, 2, 0, 0), 1);
    ASSERT_EQ(queueOnceRead(), 3);
    ASSERT_NE(lib.ComCommunication(), nullptr);
    EXPECT_TRUE(lib.unload()) << "load " << n << ": the library stays loaded after dlclose";
}

TEST(LoadUnload, EveryLoadStartsAfreshAndEveryUnloadFreesWhatItHeld) {
    for (int n = 0; n < loads; ++n) {
        oneLoad(n);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
