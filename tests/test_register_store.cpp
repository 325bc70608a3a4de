// The register store on a driver object of its own: storeVar into the fixed image and
// into the cell table, and the cell lookup.
#include "image/register_store.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <vector>

using namespace kavrel;

namespace {

struct Store : ::testing::Test {
    std::unique_ptr<Driver> d = std::make_unique<Driver>();
    ComInfo info;
    void SetUp() override { d->link.comInfo = &info; }

    void store(qint32 area, qint32 address, qint32 count, const QByteArray& data, qint32 station = 0) {
        PlcVar v;
        v.area = area;
        v.address = address;
        v.count = count;
        v.data = data;
        v.station = station;
        storeVar(*d, v);
    }
    std::vector<quint8> area(qint32 n) {
        const AreaRef a = fixedArea(d->link.registerImage, n);
        return std::vector<quint8>(a.bytes, a.bytes + a.size);
    }
    const RegisterCell* cell(qint32 station, qint32 area, qint32 address) const {
        for (const RegisterCell& c : d->link.cellTable)
            if (c.station == station && c.area == area && c.address == address) return &c;
        return nullptr;
    }
    bool imageIsZero() const {
        const quint8* p = reinterpret_cast<const quint8*>(&d->link.registerImage);
        for (size_t i = 0; i < sizeof(RegisterImage); ++i)
            if (p[i]) return false;
        return true;
    }
};

QByteArray b(std::initializer_list<int> v) {
    QByteArray r;
    for (int x : v) r.append(char(x));
    return r;
}

}  // namespace

TEST(AreaLookup, EighteenAreasOneAfterAnother) {
    RegisterImage image;
    const quint8* base = reinterpret_cast<const quint8*>(&image);
    struct Row {
        qint32 area;
        bool exists, bits;
        qint32 size, offset;
    } rows[] = {
        {0, true, true, 100, 0},     {1, true, true, 100, 100},   {2, true, false, 200, 200},
        {9, true, false, 200, 1600}, {17, true, false, 200, 3200}, {18, false, false, 0, 0},
        {-1, false, false, 0, 0},    {INT_MIN, false, false, 0, 0},
    };
    for (const Row& r : rows) {
        const AreaRef a = fixedArea(image, r.area);
        EXPECT_EQ(bool(a), r.exists) << r.area;
        if (!r.exists) continue;
        EXPECT_EQ(a.bits, r.bits) << r.area;
        EXPECT_EQ(a.size, r.size) << r.area;
        EXPECT_EQ(a.bytes - base, r.offset) << r.area;
    }
}

TEST_F(Store, FixedBitsSetByOneClearedByAnythingElse) {
    store(0, 8, 8, b({1, 1, 1, 1, 1, 1, 1, 1}));  // byte 1 = 0xFF
    store(0, 10, 3, b({1, 0, 2}));
    EXPECT_EQ(area(0)[1], 0xE7);  // bit 10 set, 11 and 12 cleared
    store(1, 13, 4, b({1, 1}));   // bits 15 and 16 have no value byte
    EXPECT_EQ(area(1)[1], 0x60);
    EXPECT_EQ(area(1)[2], 0x00);
}

TEST_F(Store, FixedWordsWholeOrNotAtAll) {
    store(5, 4, 1, b({0xAA, 0xBB}));
    store(5, 3, 2, b({0x34, 0x12, 0x99}));  // word 4 has only one byte: unchanged
    const auto a5 = area(5);
    EXPECT_EQ(a5[6], 0x34);
    EXPECT_EQ(a5[7], 0x12);
    EXPECT_EQ(a5[8], 0xAA);
    EXPECT_EQ(a5[9], 0xBB);
}

TEST_F(Store, FixedModelNeverLeavesTheArea) {
    struct Row {
        qint32 area, address, count;
        int bytes;
    } rows[] = {
        {18, 0, 4, 8},           {-1, 0, 4, 8},           {INT_MIN, 0, 4, 8},
        {1, 800, 8, 8},          {1, -8, 8, 8},           {1, INT_MAX, 8, 8},
        {4, 100, 4, 8},          {4, -4, 4, 8},           {17, INT_MAX, 4, 8},
        {17, INT_MIN, 4, 8},     {3, 0, 0, 8},            {3, 0, -5, 8},
    };
    for (const Row& r : rows) {
        store(r.area, r.address, r.count, QByteArray(r.bytes, char(1)));
        EXPECT_TRUE(imageIsZero()) << r.area << " " << r.address << " " << r.count;
    }
    // Items straddling the end are stored as far as the area reaches.
    store(0, 798, 4, b({1, 1, 1, 1}));
    EXPECT_EQ(area(0)[99], 0xC0);
    EXPECT_EQ(area(1)[0], 0x00);
    store(6, 99, 2, b({1, 2, 3, 4}));
    EXPECT_EQ(area(6)[198], 1);
    EXPECT_EQ(area(6)[199], 2);
    EXPECT_EQ(area(7)[0], 0);
    store(8, -1, 2, b({5, 6, 7, 8}));  // word -1 skipped, word 0 stored
    EXPECT_EQ(area(8)[0], 7);
    EXPECT_EQ(area(8)[1], 8);
}

TEST_F(Store, FixedModelIgnoresTheStationAndAHugeCountStopsAtTheData) {
    store(12, 0, INT_MAX, b({1, 2, 3, 4}), 7);
    store(12, 0, 1, b({9, 9}), 9);  // overwrites the same word: no station in the key
    EXPECT_EQ(area(12)[0], 9);
    EXPECT_EQ(area(12)[2], 3);
    EXPECT_TRUE(d->link.cellTable.isEmpty());
}

TEST_F(Store, AddressedWordsMakeTwoByteCells) {
    info.addressedMode = 1;
    store(7, 5, 2, b({0x11, 0x22, 0x33}), 4);  // address 6 has one byte: no cell
    ASSERT_EQ(d->link.cellTable.size(), 1);
    const RegisterCell* c = cell(4, 7, 5);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->bytes, b({0x11, 0x22}));
    EXPECT_TRUE(imageIsZero());

    // Any area other than 0 and 1 is a word area here, with no range test.
    store(25, 0, 1, b({1, 2}), 4);
    store(-3, 0, 1, b({3, 4}), 4);
    ASSERT_NE(cell(4, 25, 0), nullptr);
    EXPECT_EQ(cell(4, 25, 0)->bytes, b({1, 2}));
    EXPECT_EQ(cell(4, -3, 0)->bytes, b({3, 4}));

    // Two stations, two cells.
    store(7, 5, 1, b({0x55, 0x66}), 9);
    EXPECT_EQ(cell(4, 7, 5)->bytes, b({0x11, 0x22}));
    EXPECT_EQ(cell(9, 7, 5)->bytes, b({0x55, 0x66}));
}

TEST_F(Store, AddressedBitsKeyCellsByGroupsOfEight) {
    info.addressedMode = 1;
    store(0, 13, 1, b({1}), 2);
    ASSERT_EQ(d->link.cellTable.size(), 1);
    EXPECT_EQ(cell(2, 0, 8)->bytes, b({0x20}));  // four zero bytes became one byte
    store(0, 14, 3, b({1, 2, 1}), 2);             // bits 14, 15 (cell 8) and 16 (cell 16)
    EXPECT_EQ(cell(2, 0, 8)->bytes, b({0x60}));
    EXPECT_EQ(cell(2, 0, 16)->bytes, b({0x01}));
    store(0, 13, 1, b({0}), 2);
    EXPECT_EQ(cell(2, 0, 8)->bytes, b({0x40}));
}

TEST_F(Store, AddressedItemsWithoutValueOrWithNegativeBitAddressMakeNoCell) {
    info.addressedMode = 1;
    store(0, 13, 1, QByteArray(), 2);
    store(1, -3, 2, b({1, 1}), 2);    // bits -3 and -2: skipped
    store(1, -1, 3, b({1, 1, 1}), 2); // bit -1 skipped, bits 0 and 1 stored
    store(9, 0, 3, b({1, 2, 3}), 2);  // one whole word
    EXPECT_EQ(d->link.cellTable.size(), 2);
    EXPECT_EQ(cell(2, 1, 0)->bytes, b({0x03}));
    EXPECT_EQ(cell(2, 9, 0)->bytes, b({1, 2}));
}

TEST_F(Store, AddressedAddressesPastTheIntRangeAreNotStored) {
    info.addressedMode = 1;
    store(3, INT_MAX - 1, 4, QByteArray(8, char(7)), 1);
    store(0, INT_MAX - 1, 4, QByteArray(4, char(1)), 1);
    EXPECT_NE(cell(1, 3, INT_MAX - 1), nullptr);
    EXPECT_NE(cell(1, 3, INT_MAX), nullptr);
    EXPECT_EQ(d->link.cellTable.size(), 3);  // two word cells and the bit cell of INT_MAX - 1
}

TEST_F(Store, FindOrAddCellAppendsOnceAndKeepsIndexes) {
    EXPECT_EQ(findOrAddCell(*d, 1, 2, 3), 0);
    EXPECT_EQ(d->link.cellTable.at(0).bytes, QByteArray(4, '\0'));
    EXPECT_EQ(findOrAddCell(*d, 1, 2, 3), 0);
    EXPECT_EQ(d->link.cellTable.size(), 1);
    EXPECT_EQ(findOrAddCell(*d, 2, 2, 3), 1);
    EXPECT_EQ(findOrAddCell(*d, 1, 3, 3), 2);
    EXPECT_EQ(findOrAddCell(*d, 1, 2, 4), 3);
    for (int i = 0; i < 100000; ++i) ASSERT_EQ(findOrAddCell(*d, 5, 6, i), 4 + i);
    for (int i = 0; i < 100000; i += 997) ASSERT_EQ(findOrAddCell(*d, 5, 6, i), 4 + i);
    EXPECT_EQ(findOrAddCell(*d, 1, 2, 3), 0);
    EXPECT_EQ(d->link.cellTable.size(), 100004);
    const RegisterCell& c = d->link.cellTable.at(4 + 500);
    EXPECT_EQ(c.station, 5);
    EXPECT_EQ(c.area, 6);
    EXPECT_EQ(c.address, 500);
}

TEST_F(Store, ModelsLiveSideBySide) {
    store(10, 0, 1, b({1, 2}));
    info.addressedMode = 1;
    store(10, 0, 1, b({3, 4}));
    info.addressedMode = 0;
    EXPECT_EQ(area(10)[0], 1);
    EXPECT_EQ(cell(0, 10, 0)->bytes, b({3, 4}));
}
