// The library as a host sees it right after loading it: the driver object's first values,
// the settings entry points and the address-text conversion.
#include "support/frames.h"
#include "support/library.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>

using testhost::Library;

namespace {

// A host-side copy of the driver class, built by the library's exported constructor.
struct ConstructedDriver {
    alignas(KAVREL_LINK) unsigned char storage[sizeof(KAVREL_LINK)];
    KAVREL_LINK* obj;
    explicit ConstructedDriver(Library& lib) {
        std::memset(storage, 0xA5, sizeof storage);  // the constructor must set what counts
        lib.construct(storage);
        obj = std::launder(reinterpret_cast<KAVREL_LINK*>(storage));
    }
    ~ConstructedDriver() { obj->~KAVREL_LINK(); }
};

void expectEmptyRecord(const PlcVar& v) {
    EXPECT_EQ(v.varId, 0);
    EXPECT_EQ(v.groupId, 0);
    EXPECT_EQ(v.accessKind, 0);
    EXPECT_EQ(v.hostTagA, 0);
    EXPECT_EQ(v.devKind, 0);
    EXPECT_EQ(v.status, 0);
    EXPECT_TRUE(v.label.isEmpty());
    EXPECT_TRUE(v.addressText.isEmpty());
    EXPECT_EQ(v.area, 0);
    EXPECT_EQ(v.address, 0);
    EXPECT_EQ(v.station, 0);
    EXPECT_EQ(v.count, 0);
    EXPECT_EQ(v.extParam1, 0);
    EXPECT_EQ(v.extParam2, 0);
    EXPECT_TRUE(v.data.isEmpty());
}

}  // namespace

TEST(Constructor, BuildsTheFirstValues) {
    Library lib;
    ConstructedDriver d(lib);
    const KAVREL_LINK& o = *d.obj;
    EXPECT_EQ(o.comInfo, nullptr);
    EXPECT_TRUE(o.readList.isEmpty());
    EXPECT_TRUE(o.writeList.isEmpty());
    EXPECT_TRUE(o.onceReadList.isEmpty());
    EXPECT_TRUE(o.spareList.isEmpty());
    EXPECT_TRUE(o.pendingList.isEmpty());
    EXPECT_TRUE(o.cellTable.isEmpty());
    EXPECT_EQ(o.callback, nullptr);
    EXPECT_EQ(o.lastSource, 100);
    EXPECT_EQ(o.writeRun, 0);
    EXPECT_EQ(o.onceReadRun, 0);
    EXPECT_EQ(o.readPassCount, 0);
    EXPECT_EQ(o.lastFailed, 0);
    EXPECT_EQ(o.spareFlag, 0);
    EXPECT_EQ(o.frameSeq, 0);
    expectEmptyRecord(o.resultVar);
    const unsigned char* image = reinterpret_cast<const unsigned char*>(&o.registerImage);
    for (size_t i = 0; i < sizeof o.registerImage; ++i) ASSERT_EQ(image[i], 0) << "image byte " << i;
    // The locks are unlocked.
    EXPECT_TRUE(d.obj->writeLock.tryLock());
    d.obj->writeLock.unlock();
    EXPECT_TRUE(d.obj->onceReadLock.tryLock());
    d.obj->onceReadLock.unlock();
}

TEST(AfterLoad, TheDriverHasNothingToDoAndAZeroImage) {
    Library lib;
    EXPECT_EQ(lib.ComCommunication(), nullptr);  // no settings record yet
    ComInfo info;
    info.maxRequestWords = 29;
    lib.SetComInfo(&info);
    EXPECT_EQ(lib.ComCommunication(), nullptr);
    EXPECT_EQ(info.cycleDone, 1);

    const PlcVar* result = lib.DataCom(nullptr, 0);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->status, 1);
    PlcVar copy = *result;
    copy.status = 0;
    expectEmptyRecord(copy);

    QString start = QStringLiteral("0");
    for (int area = 0; area < 18; ++area) {
        QByteArray out;
        const int count = area < 2 ? 800 : 100;
        ASSERT_EQ(lib.GetRegisterData(nullptr, area, &start, 0, &out, count), 1);
        EXPECT_EQ(out, QByteArray(area < 2 ? count : 2 * count, '\0')) << "area " << area;
    }

    // The first block frame carries sequence number 0.
    PlcVar read;
    read.area = 0;
    lib.AddListReadVar(&read);
    const PendingFrame* frame = lib.ComCommunication();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(testhost::hex(frame->frameBytes), "0A 05 00 30 3F 00");
}

TEST(SetComInfo, ClearsOnlyItsTwoWords) {
    Library lib;
    ComInfo info;
    qint32* words = reinterpret_cast<qint32*>(&info);
    for (int i = 0; i < 19; ++i) words[i] = 100 + i;
    info.resetWordA = 5;
    info.resetWordB = 9;
    ComInfo before = info;
    lib.SetComInfo(&info);
    before.resetWordA = 0;
    before.resetWordB = 0;
    EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);
}

TEST(SetComInfo, ANewRecordIsUsedFromTheNextCall) {
    Library lib;
    ComInfo first, second;
    first.maxRequestWords = second.maxRequestWords = 29;
    lib.SetComInfo(&first);
    EXPECT_EQ(lib.ComCommunication(), nullptr);
    EXPECT_EQ(first.cycleDone, 1);
    lib.SetComInfo(&second);
    EXPECT_EQ(lib.ComCommunication(), nullptr);
    EXPECT_EQ(second.cycleDone, 1);

    // A null record takes the library back to refusing what needs one.
    lib.SetComInfo(nullptr);
    PlcVar read;
    lib.AddListReadVar(&read);
    EXPECT_EQ(lib.ComCommunication(), nullptr);
}

TEST(SettingsEntryPoints, ChangeNothingThatOtherEntryPointsReturn) {
    Library lib;
    EXPECT_EQ(lib.QueryFinishFlag(), 1);  // before SetComInfo
    lib.FlashLocalRegister(1, 2, 3);
    int calls = 0;
    static int* counter;
    counter = &calls;
    lib.RegistCallBackFuncIntf([](qint32, qint32, qint32, qint32) { ++*counter; }, 77);

    ComInfo info;
    info.maxRequestWords = 29;
    lib.SetComInfo(&info);
    EXPECT_EQ(lib.QueryFinishFlag(), 1);
    EXPECT_EQ(lib.ComCommunication(), nullptr);
    QString start = QStringLiteral("0");
    QByteArray out;
    EXPECT_EQ(lib.GetRegisterData(nullptr, 2, &start, 0, &out, 3), 1);
    EXPECT_EQ(out, QByteArray(6, '\0'));
    EXPECT_EQ(calls, 0);
}

TEST(AddressText, ConvertsInBase10OrGivesZero) {
    Library lib;
    struct Row {
        const char* text;
        int expected;
    } rows[] = {
        {"123", 123},           {"-7", -7},
        {"", 0},                {"12a", 0},
        {"0x10", 0},            {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN}, {"2147483648", 0},
        {"-2147483649", 0},     {"99999999999", 0},
        {"+5", 5},              {"0042", 42},
        {" 42 ", 42},           {"1 2", 0},
        {"1.0", 0},             {"1,000", 0},
        {"abc", 0},             {"0", 0},
    };
    for (const Row& r : rows) {
        const QString text = QString::fromUtf8(r.text);
        EXPECT_EQ(lib.PLCAddressChangeIntef(0, text), r.expected) << '"' << r.text << '"';
        EXPECT_EQ(lib.PLCAddressChangeIntef(-99, text), r.expected) << "first argument plays no part";
    }
    EXPECT_EQ(lib.PLCAddressChangeIntef(0, QString()), 0);
}

TEST(NullArguments, AreRefusedWithoutHarm) {
    Library lib;
    ComInfo info;
    info.maxRequestWords = 29;
    lib.SetComInfo(&info);
    EXPECT_EQ(lib.AddListReadVar(nullptr), 0);
    EXPECT_EQ(lib.AddListWriteVar(nullptr, 0), 0);
    EXPECT_EQ(lib.AddListOnceReadVar(nullptr, 0), 0);
    EXPECT_EQ(lib.ReCreatReadVarList(nullptr), 0);
    EXPECT_EQ(lib.GetRegisterData(nullptr, 0, nullptr, 0, nullptr, 4), 0);
    EXPECT_EQ(lib.DataCom(nullptr, 64)->status, 1);
    EXPECT_EQ(lib.ComCommunication(), nullptr);
}
