// The register store on its own: writes into the fixed image and the cell table, the
// payload of replies, and reads, both models.
#include "engine/register_store.h"
#include "support/hex.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

using namespace kavrel;
using namespace kavrel::engine;
using Raw = testhex::Bytes;

namespace {

struct Store : ::testing::Test {
    RegisterStore s;

    void store(bool addressed, std::int32_t area, std::int32_t address, std::int32_t count, const Raw& data,
               std::int32_t station = 0) {
        Var v;
        v.area = area;
        v.address = address;
        v.count = count;
        v.data = engine::Bytes(data.empty() ? nullptr : data.data(), data.size());
        v.station = station;
        s.storeVar(addressed, v);
    }
    // Byte i of fixed area `area`.
    std::uint8_t fixed(std::int32_t area, int i) const {
        return s.fixedImage()[(area < 2 ? area * bitAreaBytes : 2 * bitAreaBytes + (area - 2) * wordAreaBytes) + i];
    }
    bool imageIsZero() const {
        for (int i = 0; i < fixedImageBytes; ++i)
            if (s.fixedImage()[i]) return false;
        return true;
    }
    // The cell's bytes in hex, "" when it does not exist; bit cells show their one byte.
    std::string cell(std::int32_t station, std::int32_t area, std::int32_t address) const {
        std::uint8_t b[2];
        if (!s.findCell(station, area, address, b)) return "";
        return testhex::hex(Raw(b, b + (isBitArea(area) ? 1 : 2)));
    }
    std::string read(bool addressed, std::int32_t area, std::int64_t start, std::int32_t count, std::int32_t station = 0) {
        Raw out(RegisterStore::readSize(addressed, area, count));
        s.read(addressed, area, start, station, count, out.data());
        return testhex::hex(out);
    }
};

}  // namespace

TEST_F(Store, FixedBitsSetByOneClearedByAnythingElse) {
    store(false, 0, 8, 8, {1, 1, 1, 1, 1, 1, 1, 1});  // byte 1 = 0xFF
    store(false, 0, 10, 3, {1, 0, 2});
    EXPECT_EQ(fixed(0, 1), 0xE7);  // bit 10 set, 11 and 12 cleared
    store(false, 1, 13, 4, {1, 1});  // bits 15 and 16 have no value byte
    EXPECT_EQ(fixed(1, 1), 0x60);
    EXPECT_EQ(fixed(1, 2), 0x00);
}

TEST_F(Store, FixedWordsWholeOrNotAtAll) {
    store(false, 5, 4, 1, {0xAA, 0xBB});
    store(false, 5, 3, 2, {0x34, 0x12, 0x99});  // word 4 has only one byte: unchanged
    EXPECT_EQ(read(false, 5, 3, 2), "34 12 AA BB");
}

TEST_F(Store, FixedModelNeverLeavesTheArea) {
    const struct {
        std::int32_t area, address, count;
    } rows[] = {
        {18, 0, 4},      {-1, 0, 4},      {INT_MIN, 0, 4}, {1, 800, 8},      {1, -8, 8},  {1, INT_MAX, 8},
        {4, 100, 4},     {4, -4, 4},      {17, INT_MAX, 4}, {17, INT_MIN, 4}, {3, 0, 0},   {3, 0, -5},
    };
    for (const auto& r : rows) {
        store(false, r.area, r.address, r.count, Raw(8, 1));
        EXPECT_TRUE(imageIsZero()) << r.area << " " << r.address << " " << r.count;
    }
    // Items straddling the end are stored as far as the area reaches.
    store(false, 0, 798, 4, {1, 1, 1, 1});
    EXPECT_EQ(fixed(0, 99), 0xC0);
    EXPECT_EQ(fixed(1, 0), 0x00);
    store(false, 6, 99, 2, {1, 2, 3, 4});
    EXPECT_EQ(read(false, 6, 99, 2), "01 02 00 00") << "word 100 lies past the area and reads 0";
    EXPECT_EQ(fixed(7, 0), 0);
    store(false, 8, -1, 2, {5, 6, 7, 8});  // word -1 skipped, word 0 stored
    EXPECT_EQ(read(false, 8, 0, 1), "07 08");
    EXPECT_EQ(read(false, 18, 0, 4), "") << "no area 18 in the fixed model";
}

TEST_F(Store, FixedModelIgnoresTheStationAndAHugeCountStopsAtTheData) {
    store(false, 12, 0, INT_MAX, {1, 2, 3, 4}, 7);
    store(false, 12, 0, 1, {9, 9}, 9);  // the same word: no station in the key
    EXPECT_EQ(read(false, 12, 0, 2), "09 09 03 04");
    EXPECT_EQ(s.cellCount(), 0u);
}

TEST_F(Store, AddressedWordsAreCellsOfTwoBytes) {
    store(true, 7, 5, 2, {0x11, 0x22, 0x33}, 4);  // address 6 has one byte: no cell
    EXPECT_EQ(s.cellCount(), 1u);
    EXPECT_EQ(cell(4, 7, 5), "11 22");
    EXPECT_TRUE(imageIsZero());
    // Any area other than 0 and 1 is a word area here, with no range test.
    store(true, 25, 0, 1, {1, 2}, 4);
    store(true, -3, 0, 1, {3, 4}, 4);
    EXPECT_EQ(cell(4, 25, 0), "01 02");
    EXPECT_EQ(cell(4, -3, 0), "03 04");
    // Two stations, two cells.
    store(true, 7, 5, 1, {0x55, 0x66}, 9);
    EXPECT_EQ(cell(4, 7, 5), "11 22");
    EXPECT_EQ(cell(9, 7, 5), "55 66");
    // Negative addresses have cells of their own, and a run may cross pages of cells.
    store(true, 2, -3, 70, Raw(140, 0x5A), 1);
    EXPECT_EQ(cell(1, 2, -3), "5A 5A");
    EXPECT_EQ(cell(1, 2, 66), "5A 5A");
    EXPECT_EQ(cell(1, 2, 67), "");
    EXPECT_EQ(s.cellCount(), 4u + 70u);
}

TEST_F(Store, AddressedBitsKeyCellsByGroupsOfEight) {
    store(true, 0, 13, 1, {1}, 2);
    EXPECT_EQ(s.cellCount(), 1u);
    EXPECT_EQ(cell(2, 0, 8), "20");
    store(true, 0, 14, 3, {1, 2, 1}, 2);  // bits 14, 15 (cell 8) and 16 (cell 16)
    EXPECT_EQ(cell(2, 0, 8), "60");
    EXPECT_EQ(cell(2, 0, 16), "01");
    store(true, 0, 13, 1, {0}, 2);
    EXPECT_EQ(cell(2, 0, 8), "40");
}

TEST_F(Store, AddressedItemsWithoutValueOrWithNegativeBitAddressMakeNoCell) {
    store(true, 0, 13, 1, {}, 2);
    store(true, 1, -3, 2, {1, 1}, 2);     // bits -3 and -2: skipped
    store(true, 1, -1, 3, {1, 1, 1}, 2);  // bit -1 skipped, bits 0 and 1 stored
    store(true, 9, 0, 3, {1, 2, 3}, 2);   // one whole word
    EXPECT_EQ(s.cellCount(), 2u);
    EXPECT_EQ(cell(2, 1, 0), "03");
    EXPECT_EQ(cell(2, 9, 0), "01 02");
}

TEST_F(Store, AddressedAddressesPastTheIntRangeAreNotStored) {
    store(true, 3, INT_MAX - 1, 4, Raw(8, 7), 1);
    store(true, 0, INT_MAX - 1, 4, Raw(4, 1), 1);
    EXPECT_EQ(cell(1, 3, INT_MAX - 1), "07 07");
    EXPECT_EQ(cell(1, 3, INT_MAX), "07 07");
    EXPECT_EQ(s.cellCount(), 3u) << "two word cells and the bit cell of INT_MAX - 1";
    EXPECT_EQ(read(true, 3, INT_MAX - 1, 3, 1), "07 07 07 07 00 00") << "past the range reads 0";
}

TEST_F(Store, RepliesLandAsFarAsTheirPayloadGoes) {
    const Raw payload = testhex::bytes("01 02 03 04 05");
    s.storeReply(true, 3, 12, 10, {payload.data(), payload.size()});
    EXPECT_EQ(s.cellCount(), 2u) << "two whole words; the odd byte makes no cell";
    EXPECT_EQ(read(true, 12, 10, 3, 3), "01 02 03 04 00 00");
    s.storeReply(true, 3, 0, 16, {payload.data(), payload.size()});
    EXPECT_EQ(cell(3, 0, 16), "01");
    EXPECT_EQ(cell(3, 0, 48), "05") << "a bit reply is a cell per eight bits from the request's address";
    s.storeReply(false, 3, 12, 10, {payload.data(), payload.size()});
    EXPECT_EQ(read(false, 12, 0, 3), "01 02 03 04 00 00") << "a fixed area takes it at its start, whole words";
    const Raw full(300, 0x77);
    s.storeReply(false, 0, 1, 0, {full.data(), full.size()});
    EXPECT_EQ(fixed(1, 99), 0x77);
    EXPECT_EQ(fixed(2, 0), 0x00) << "nothing past the area";
}

TEST_F(Store, ReadsCreateCellsThatReadZero) {
    EXPECT_EQ(read(true, 4, 100, 3, 2), "00 00 00 00 00 00");
    EXPECT_EQ(s.cellCount(), 3u);
    EXPECT_EQ(read(true, 1, 13, 4, 2), "00 00 00 00");
    EXPECT_EQ(s.cellCount(), 5u) << "the cells of bits 8 and 16";
}

TEST_F(Store, ModelsLiveSideBySide) {
    store(false, 10, 0, 1, {1, 2});
    store(true, 10, 0, 1, {3, 4});
    EXPECT_EQ(read(false, 10, 0, 1), "01 02");
    EXPECT_EQ(cell(0, 10, 0), "03 04");
}
