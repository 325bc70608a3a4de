// ReCreatReadVarList through the library boundary. The rebuilt read list is read back the
// way a host sees it: each cyclic read comes out of ComCommunication as a descriptor frame,
// and DataCom hands back the request it finished, label and address text included.
#include "support/host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using testhost::Host;
using testhost::Library;

// One host item, as a row of a table. Its label is "i" followed by its row number.
struct Item {
    int area;
    int station;
    const char* address;
    qint32 count;
};

// One cyclic read request: what the frame carries, and the row of the item heading it.
struct Request {
    int area;
    int station;
    qint32 address;
    qint32 count;
    int head;
    bool operator==(const Request& o) const {
        return area == o.area && station == o.station && address == o.address &&
               count == o.count && head == o.head;
    }
};

std::ostream& operator<<(std::ostream& os, const Request& r) {
    return os << "{area " << r.area << ", station " << r.station << ", address " << r.address
              << ", count " << r.count << ", head i" << r.head << "}";
}

constexpr int defaultStation = 7;
constexpr int checkKind = 3;

int be16(const QByteArray& f, int at) { return quint8(f[at]) << 8 | quint8(f[at + 1]); }
qint32 be32(const QByteArray& f, int at) {
    return qint32(quint32(be16(f, at)) << 16 | quint32(be16(f, at + 2)));
}

// The test host with descriptor frames, whose every exchange gives up at once: an empty
// reply with a retry limit below 0 rotates the cyclic read to the back like a good reply,
// and decodes nothing, so walking the list leaves no trace in the register store. Beside it
// the host's variable list.
ComInfo rebuildSettings(int addressed, int words) {
    ComInfo settings;
    settings.maxRequestWords = words;
    settings.defaultStation = defaultStation;
    settings.retryLimit = -1;
    settings.addressedMode = addressed;
    settings.frameFormat = 1;
    settings.replyCheckKind = checkKind;
    return settings;
}

class RebuildFixture {
public:
    RebuildFixture(int addressed, int words)
        : host(rebuildSettings(addressed, words)), lib(host.lib), info(host.info) {}

    void setItems(const std::vector<Item>& rows) {
        items.clear();
        for (size_t i = 0; i < rows.size(); ++i) {
            ReadItem it;
            it.area = quint8(rows[i].area);
            it.station = quint8(rows[i].station);
            it.addressText = QString::fromLatin1(rows[i].address);
            it.label = QStringLiteral("i%1").arg(i);
            it.count = rows[i].count;
            items.push_back(it);
        }
    }

    qint32 rebuild() {
        QList<ReadItem*> list;
        for (ReadItem& it : items) list.append(&it);
        return lib.ReCreatReadVarList(&list);
    }

    // The read list, once round. A sentinel appended behind it tells its length (the append
    // returns it) and must come out last.
    std::vector<Request> readList() {
        std::vector<Request> out;
        PlcVar sentinel;
        sentinel.area = 2;
        sentinel.label = QStringLiteral("end");
        const int n = lib.AddListReadVar(&sentinel) - 1;
        const QByteArray none;
        bool framesAgree = true, headsAgree = true;
        for (int i = 0; i <= n; ++i) {
            const PendingFrame* f = lib.ComCommunication();
            if (!f) {
                ADD_FAILURE() << "no request at position " << i;
                return out;
            }
            const QByteArray frame = f->frameBytes;
            const PlcVar r = *lib.DataCom(&none, 0);
            if (i == n) {
                EXPECT_EQ(r.label, QStringLiteral("end")) << "the list is longer than it said";
                break;
            }
            framesAgree = framesAgree && frame.size() == 22 && frame[0] == 22 &&
                          quint8(frame[4]) == quint8(r.station) &&
                          be16(frame, 5) == quint16(r.area) && be32(frame, 7) == r.address &&
                          be16(frame, 11) == quint16(r.count);
            bool ok = false;
            const int head = r.label.mid(1).toInt(&ok);
            if (!ok || head < 0 || size_t(head) >= items.size()) {
                ADD_FAILURE() << "request " << i << " carries label " << r.label.toStdString();
                return out;
            }
            headsAgree = headsAgree && r.addressText == items[size_t(head)].addressText;
            out.push_back({r.area, r.station, r.address, r.count, head});
        }
        EXPECT_TRUE(framesAgree) << "a frame differs from the request it was built for";
        EXPECT_TRUE(headsAgree) << "a request carries another item's address text";
        return out;
    }

    Host host;
    Library& lib;
    ComInfo& info;
    std::vector<ReadItem> items;
};

// ---------------------------------------------------------------------------------------
// The merge rules, case by case.

struct Case {
    const char* name;
    int addressed;
    int words;  // maxRequestWords
    std::vector<Item> items;
    std::vector<Request> want;
};

const Case cases[] = {
    // Fixed model: one group per area, station ignored.
    {"WordNeighboursAndGapMerge", 0, 29, {{2, 0, "0", 2}, {2, 0, "1", 1}, {2, 0, "10", 1}},
     {{2, 7, 0, 11, 0}}},
    {"WordNestedItemLiesInside", 0, 29, {{2, 0, "0", 10}, {2, 0, "2", 3}}, {{2, 7, 0, 10, 0}}},
    {"WordOverlapsExtend", 0, 29, {{3, 0, "10", 5}, {3, 0, "12", 2}, {3, 0, "14", 4}},
     {{3, 7, 10, 8, 0}}},
    {"WordGapBridgedOnlyWhileSpanFits", 0, 10,
     {{4, 0, "0", 2}, {4, 0, "8", 2}, {5, 0, "0", 2}, {5, 0, "9", 2}},
     {{4, 7, 0, 10, 0}, {5, 7, 0, 2, 2}, {5, 7, 9, 2, 3}}},
    {"WordItemCutIntoPiecesW4", 0, 4, {{2, 0, "0", 10}},
     {{2, 7, 0, 4, 0}, {2, 7, 4, 4, 0}, {2, 7, 8, 2, 0}}},
    {"WordItemCutIntoPiecesW29", 0, 29, {{12, 0, "0", 60}, {13, 0, "0", 29}, {14, 0, "5", 58}},
     {{12, 7, 0, 29, 0}, {12, 7, 29, 29, 0}, {12, 7, 58, 2, 0}, {13, 7, 0, 29, 1},
      {14, 7, 5, 29, 2}, {14, 7, 34, 29, 2}}},
    {"SortedByAddressWithinArea", 0, 29, {{6, 0, "20", 1}, {6, 0, "0", 1}, {6, 0, "5", 1}},
     {{6, 7, 0, 21, 1}}},
    {"BitSpanIsBytesPlusOne", 0, 29, {{0, 0, "3", 1}, {0, 0, "20", 1}}, {{0, 7, 0, 3, 0}}},
    {"BitNestedItemLiesInside", 0, 29, {{0, 0, "0", 64}, {0, 0, "10", 1}}, {{0, 7, 0, 8, 0}}},
    {"BitAdjacentBytesGetTheExtraByte", 0, 29, {{0, 0, "0", 8}, {0, 0, "8", 8}},
     {{0, 7, 0, 3, 0}}},
    {"BitFirstRequestRoundsUpToWholeBytes", 0, 29, {{0, 0, "5", 3}, {1, 0, "5", 4}},
     {{0, 7, 0, 1, 0}, {1, 7, 0, 2, 1}}},
    {"BitNewRequestAlignsAndAddsAByte", 0, 1, {{0, 0, "3", 2}, {0, 0, "13", 2}},
     {{0, 7, 0, 1, 0}, {0, 7, 8, 1, 1}}},
    // B = 32: pieces (0,32), (32,32), (64,6); the extra byte of the second request takes
    // in the third.
    {"BitItemCutIntoPiecesW4", 0, 4, {{1, 0, "0", 70}}, {{1, 7, 0, 4, 0}, {1, 7, 32, 5, 0}}},
    // A bit item of count 0 right at the end of a request is not inside it: the span
    // (8 bits) fits, so the request grows by the extra byte.
    {"BitCountZeroAtTheEndExtends", 0, 29, {{0, 0, "0", 8}, {0, 0, "8", 0}}, {{0, 7, 0, 2, 0}}},
    {"CountZero", 0, 29, {{2, 0, "5", 0}, {0, 0, "5", 0}, {1, 0, "8", 0}},
     {{0, 7, 0, 1, 1}, {1, 7, 8, 0, 2}, {2, 7, 5, 0, 0}}},
    {"AreasInAscendingOrderNeverMerged", 0, 29,
     {{5, 0, "0", 1}, {1, 0, "0", 1}, {2, 0, "1", 1}, {0, 0, "0", 1}, {3, 0, "2", 1}},
     {{0, 7, 0, 1, 3}, {1, 7, 0, 1, 1}, {2, 7, 1, 1, 2}, {3, 7, 2, 1, 4}, {5, 7, 0, 1, 0}}},
    {"StationIgnored", 0, 29, {{2, 1, "0", 1}, {2, 2, "1", 1}}, {{2, 7, 0, 2, 0}}},
    {"EqualAddressesFirstItemHeads", 0, 29, {{2, 0, "4", 1}, {2, 0, "04", 3}},
     {{2, 7, 4, 3, 0}}},
    {"SkippedItemsAndAddressTexts", 0, 29,
     {{18, 0, "0", 1}, {40, 0, "0", 1}, {2, 0, "-3", 1}, {3, 0, "abc", 1}, {4, 0, "5", -1},
      {5, 0, "", 2}, {6, 0, "2147483648", 1}, {7, 0, "+4", 1}, {8, 0, "12a", 1}},
     {{3, 7, 0, 1, 3}, {5, 7, 0, 2, 5}, {6, 7, 0, 1, 6}, {7, 7, 4, 1, 7}, {8, 7, 0, 1, 8}}},
    {"CountsAboveFrameLimitSkipped", 0, 65535, {{3, 0, "0", 65536}, {3, 0, "100", 65535}},
     {{3, 7, 100, 65535, 1}}},
    // An item that ends past 2^31 - 1 makes no request: the request's fields are 32 bits.
    {"PastTheAddressRangeSkipped", 0, 29,
     {{2, 0, "2147483640", 8}, {2, 0, "2147483640", 7}, {0, 0, "2147483640", 8}, {0, 0, "2147483639", 8}},
     {{0, 7, 2147483632, 2, 3}, {2, 7, 2147483640, 7, 1}}},

    // Addressed model: one group per (area, station), in order of first appearance.
    {"AddrGroupsInOrderOfFirstAppearance", 1, 29, {{5, 1, "0", 1}, {2, 1, "0", 1}, {5, 1, "3", 1}},
     {{5, 1, 0, 4, 0}, {2, 1, 0, 1, 1}}},
    {"AddrStationsNeverMerged", 1, 29, {{2, 1, "0", 1}, {2, 2, "1", 1}, {2, 1, "2", 1}},
     {{2, 1, 0, 3, 0}, {2, 2, 1, 1, 1}}},
    {"AddrAreasNeverMerged", 1, 29, {{2, 1, "0", 1}, {3, 1, "1", 1}},
     {{2, 1, 0, 1, 0}, {3, 1, 1, 1, 1}}},
    {"AddrArea40IsAWordArea", 1, 29, {{40, 0, "3", 2}, {40, 0, "5", 1}, {200, 9, "0", 1}},
     {{40, 0, 3, 3, 0}, {200, 9, 0, 1, 2}}},
    // A word item of count 0 makes no chunk, so no group: (3,1) becomes the first group.
    {"AddrCountZero", 1, 29, {{2, 1, "5", 0}, {3, 1, "0", 1}, {2, 1, "0", 1}, {0, 1, "13", 0}},
     {{3, 1, 0, 1, 1}, {2, 1, 0, 1, 2}, {0, 1, 8, 1, 3}}},
    {"AddrBitGroupsMergeInBytes", 1, 29,
     {{0, 1, "3", 1}, {0, 1, "20", 1}, {1, 1, "0", 8}, {1, 1, "8", 8}, {0, 2, "0", 64},
      {0, 2, "10", 1}},
     {{0, 1, 0, 3, 0}, {1, 1, 0, 3, 2}, {0, 2, 0, 9, 4}}},
    // B = 32: (0,8) is (0, 2 bytes), (20,8) is (16, 2 bytes); the span is 32 bits.
    {"AddrBitSpanFillsTheLimit", 1, 4, {{0, 0, "0", 8}, {0, 0, "20", 8}}, {{0, 0, 0, 4, 0}}},
    // 70 bits are 9 bytes: chunks (0,4), (32,4), (64,1), none merged.
    {"AddrBitItemCutIntoChunks", 1, 4, {{0, 0, "0", 70}},
     {{0, 0, 0, 4, 0}, {0, 0, 32, 4, 0}, {0, 0, 64, 1, 0}}},
    {"AddrWordItemCutIntoChunksW29", 1, 29, {{12, 3, "0", 60}},
     {{12, 3, 0, 29, 0}, {12, 3, 29, 29, 0}, {12, 3, 58, 2, 0}}},
    {"AddrWordItemCutIntoChunksW4", 1, 4, {{2, 0, "0", 10}},
     {{2, 0, 0, 4, 0}, {2, 0, 4, 4, 0}, {2, 0, 8, 2, 0}}},
    {"AddrEqualAddressesLaterItemHeads", 1, 29, {{2, 1, "4", 1}, {2, 1, "04", 3}, {2, 1, "9", 1}},
     {{2, 1, 4, 6, 1}}},
    // Bits: the aligned address and the count in bytes, in bits, must stay in the range.
    {"AddrPastTheAddressRangeSkipped", 1, 29,
     {{2, 1, "2147483640", 8}, {2, 1, "2147483640", 7}, {0, 1, "2147483632", 8}, {0, 1, "2147483632", 7}},
     {{2, 1, 2147483640, 7, 1}, {0, 1, 2147483632, 1, 3}}},
    {"AddrSkippedItemsAndAddressTexts", 1, 29,
     {{2, 1, "-3", 1}, {2, 1, "0", -1}, {2, 1, "0", 65536}, {0, 1, "0", 65536}, {3, 1, "abc", 1}},
     {{3, 1, 0, 1, 4}}},
};

// A group of 64 items or more is sorted by every bit of its addresses: items of one area at
// addresses above 2^22 and below it, given in turn, come out in address order.
TEST(RebuildLimits, LongGroupsAreSortedByTheirWholeAddress) {
    for (int addressed : {0, 1}) {
        SCOPED_TRACE(addressed ? "addressed" : "fixed");
        RebuildFixture h(addressed, 1);
        std::vector<std::string> texts;
        for (int k = 0; k < 40; ++k) {
            texts.push_back(std::to_string((1 << 22) + 40 * k));
            texts.push_back(std::to_string(20 + 40 * k));
        }
        std::vector<Item> rows;
        for (const std::string& t : texts) rows.push_back({2, 1, t.c_str(), 1});
        h.setItems(rows);
        h.rebuild();
        const std::vector<Request> got = h.readList();
        ASSERT_EQ(got.size(), 80u);
        for (size_t i = 0; i < 40; ++i) {
            EXPECT_EQ(got[i].address, 20 + 40 * qint32(i));
            EXPECT_EQ(got[40 + i].address, (1 << 22) + 40 * qint32(i));
        }
    }
}

// 65535 words with W = 29 cut into 2260 chunks; checked apart from the table.
TEST(RebuildLimits, AddressedCountAtTheFrameLimitIsChunked) {
    RebuildFixture h(1, 29);
    h.setItems({{4, 1, "5", 65535}});
    EXPECT_EQ(h.rebuild(), 2260);
    const std::vector<Request> got = h.readList();
    ASSERT_EQ(got.size(), 2260u);
    EXPECT_EQ(got.front(), (Request{4, 1, 5, 29, 0}));
    EXPECT_EQ(got.back(), (Request{4, 1, 5 + 2259 * 29, 65535 - 2259 * 29, 0}));
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RebuildCase : public ::testing::TestWithParam<Case> {};

TEST_P(RebuildCase, BuildsTheExpectedRequests) {
    const Case& c = GetParam();
    RebuildFixture h(c.addressed, c.words);
    h.setItems(c.items);
    const qint32 result = h.rebuild();
    EXPECT_EQ(result, c.addressed ? qint32(c.want.size()) : 0);
    EXPECT_EQ(h.readList(), c.want);
}

INSTANTIATE_TEST_SUITE_P(Merge, RebuildCase, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& p) {
                             return std::string(p.param.name);
                         });

// ---------------------------------------------------------------------------------------
// The list as a whole, the cycle reset and the refusals.

TEST(Rebuild, RequestsAreCompleteReadRecords) {
    for (int addressed : {0, 1}) {
        SCOPED_TRACE(addressed ? "addressed model" : "fixed model");
        RebuildFixture h(addressed, 29);
        h.info.frameFormat = 5;  // any descriptor format; the requests carry it
        h.setItems({{9, 4, "3", 2}});
        h.rebuild();
        ASSERT_NE(h.lib.ComCommunication(), nullptr);
        const QByteArray none;
        const PlcVar r = *h.lib.DataCom(&none, 0);
        EXPECT_EQ(r.varId, 0);
        EXPECT_EQ(r.groupId, -1);
        EXPECT_EQ(r.accessKind, 0);
        EXPECT_EQ(r.hostTagA, 5);
        EXPECT_EQ(r.devKind, checkKind);
        EXPECT_EQ(r.station, addressed ? 4 : defaultStation);
        EXPECT_EQ(r.extParam1, 0);
        EXPECT_EQ(r.extParam2, 0);
        EXPECT_TRUE(r.data.isEmpty());
        EXPECT_EQ(r.label, QStringLiteral("i0"));
        EXPECT_EQ(r.addressText, QStringLiteral("3"));
    }
}

TEST(Rebuild, ReplacesTheListAndRestartsTheCycle) {
    for (int addressed : {0, 1}) {
        SCOPED_TRACE(addressed ? "addressed model" : "fixed model");
        RebuildFixture h(addressed, 29);
        PlcVar old;
        old.area = 3;
        h.lib.AddListReadVar(&old);
        h.lib.AddListReadVar(&old);
        h.info.cycleDone = 1;
        h.setItems({{2, 0, "0", 1}});
        h.rebuild();
        EXPECT_EQ(h.info.cycleDone, 0);
        EXPECT_EQ(h.readList(), (std::vector<Request>{{2, addressed ? 0 : 7, 0, 1, 0}}));
    }
}

TEST(Rebuild, EmptyOrMissingListEmptiesReadListAndKeepsTheCycle) {
    for (bool missing : {false, true}) {
        SCOPED_TRACE(missing ? "null list" : "empty list");
        RebuildFixture h(1, 29);
        PlcVar old;
        h.lib.AddListReadVar(&old);
        h.info.cycleDone = 1;
        QList<ReadItem*> empty;
        EXPECT_EQ(h.lib.ReCreatReadVarList(missing ? nullptr : &empty), 0);
        EXPECT_EQ(h.info.cycleDone, 1);
        PlcVar probe;
        EXPECT_EQ(h.lib.AddListReadVar(&probe), 1);
    }
}

TEST(Rebuild, NullSlotsAreSkipped) {
    RebuildFixture h(1, 29);
    h.setItems({{2, 0, "0", 1}, {2, 0, "1", 1}});
    QList<ReadItem*> list{nullptr, &h.items[0], nullptr, &h.items[1], nullptr};
    EXPECT_EQ(h.lib.ReCreatReadVarList(&list), 1);
    EXPECT_EQ(h.readList(), (std::vector<Request>{{2, 0, 0, 2, 0}}));
}

TEST(Rebuild, MaxRequestWordsBelowOneBuildsNothingButRestartsTheCycle) {
    for (int addressed : {0, 1}) {
        for (int words : {0, -5}) {
            SCOPED_TRACE(testing::Message() << "addressed " << addressed << ", W " << words);
            RebuildFixture h(addressed, words);
            PlcVar old;
            h.lib.AddListReadVar(&old);
            h.info.cycleDone = 1;
            // Items of every kind, none of which needs cutting in the fixed model.
            h.setItems({{0, 0, "0", 1}, {2, 0, "0", 0}, {5, 1, "3", 4}});
            EXPECT_EQ(h.rebuild(), 0);
            EXPECT_EQ(h.info.cycleDone, 0);
            PlcVar probe;
            EXPECT_EQ(h.lib.AddListReadVar(&probe), 1) << "the read list was not emptied";
        }
    }
}

TEST(Rebuild, WithoutSettingsChangesNothing) {
    for (bool cleared : {false, true}) {
        SCOPED_TRACE(cleared ? "after SetComInfo(nullptr)" : "before SetComInfo");
        Library lib;
        ComInfo info;
        info.maxRequestWords = 29;
        if (cleared) {
            lib.SetComInfo(&info);
            lib.SetComInfo(nullptr);
        }
        PlcVar old;
        lib.AddListReadVar(&old);
        ReadItem item;
        item.area = 2;
        item.count = 1;
        QList<ReadItem*> list{&item};
        EXPECT_EQ(lib.ReCreatReadVarList(&list), 0);
        EXPECT_EQ(lib.AddListReadVar(&old), 2) << "the read list was not kept";
    }
}

// ---------------------------------------------------------------------------------------
// A large generated list against a reference merge written from the rules alone.

struct Rec {
    qint64 address;
    qint64 count;
    int item;
};

void mergeWords(const std::vector<Rec>& sorted, qint64 w, std::vector<Rec>& out) {
    qint64 s = 0, l = 0;
    for (size_t j = 0; j < sorted.size(); ++j) {
        const qint64 a = sorted[j].address, c = sorted[j].count;
        if (j > 0) {
            if (a < s + l && a + c <= s + l) continue;
            if (a + c - s <= w) {
                l = a + c - s;
                out.back().count = l;
                continue;
            }
        }
        out.push_back(sorted[j]);
        s = a;
        l = c;
    }
}

// Fixed model: bit records in bits, requests in bytes, one byte more after every merge.
void mergeBits(const std::vector<Rec>& sorted, qint64 b, std::vector<Rec>& out) {
    qint64 s = 0, l = 0;
    for (size_t j = 0; j < sorted.size(); ++j) {
        const qint64 a = sorted[j].address, c = sorted[j].count;
        if (j == 0) {
            const qint64 bits = a % 8 + c;
            l = bits / 8 + (bits % 8 ? 1 : 0);
        } else {
            if (a < s + 8 * l && a + c <= s + 8 * l) continue;
            if (a + c - s <= b) {
                l = (a + c - s) / 8 + 1;
                out.back().count = l;
                continue;
            }
            l = (a % 8 + c) / 8 + 1;
        }
        s = a / 8 * 8;
        out.push_back({s, l, sorted[j].item});
    }
}

// Addressed model: bit records already aligned and counted in bytes.
void mergeBytes(const std::vector<Rec>& sorted, qint64 b, std::vector<Rec>& out) {
    qint64 s = 0, l = 0;
    for (size_t j = 0; j < sorted.size(); ++j) {
        const qint64 a = sorted[j].address, c = sorted[j].count;
        if (j > 0) {
            if (a < s + 8 * l && a + 8 * c <= s + 8 * l) continue;
            if (a + 8 * c - s <= b) {
                l = (a + 8 * c - s) / 8;
                out.back().count = l;
                continue;
            }
        }
        out.push_back(sorted[j]);
        s = a;
        l = c;
    }
}

std::vector<Rec> cut(qint64 address, qint64 count, qint64 limit, qint64 stride, int item) {
    std::vector<Rec> out;
    qint64 n = count / limit;
    const qint64 r = count % limit;
    if (r) ++n;
    for (qint64 k = 0; k < n; ++k)
        out.push_back({address + k * stride, k == n - 1 && r ? r : limit, item});
    return out;
}

void byAddress(std::vector<Rec>& v) {
    std::stable_sort(v.begin(), v.end(),
                     [](const Rec& x, const Rec& y) { return x.address < y.address; });
}

std::vector<Request> referenceRebuild(const std::vector<ReadItem>& items, bool addressed,
                                      qint64 w) {
    std::vector<Request> out;
    auto emitAll = [&](const std::vector<Rec>& reqs, int area, int station) {
        for (const Rec& r : reqs)
            out.push_back({area, station, qint32(r.address), qint32(r.count), r.item});
    };
    if (!addressed) {
        std::vector<Rec> lists[18];
        for (size_t i = 0; i < items.size(); ++i) {
            const ReadItem& it = items[i];
            const qint64 a = it.addressText.toInt();
            if (a < 0 || it.count < 0 || it.count > 65535 || it.area > 17) continue;
            const qint64 limit = it.area <= 1 ? 8 * w : w;
            if (it.count <= limit)
                lists[it.area].push_back({a, it.count, int(i)});
            else
                for (const Rec& r : cut(a, it.count, limit, limit, int(i)))
                    lists[it.area].push_back(r);
        }
        for (int area = 0; area < 18; ++area) {
            byAddress(lists[area]);
            std::vector<Rec> reqs;
            if (area <= 1)
                mergeBits(lists[area], 8 * w, reqs);
            else
                mergeWords(lists[area], w, reqs);
            emitAll(reqs, area, defaultStation);
        }
        return out;
    }
    std::vector<std::pair<int, int>> order;
    std::map<std::pair<int, int>, std::deque<Rec>> groups;
    for (size_t i = 0; i < items.size(); ++i) {
        const ReadItem& it = items[i];
        qint64 a = it.addressText.toInt();
        qint64 c = it.count;
        if (a < 0 || c < 0 || c > 65535) continue;
        const bool bits = it.area <= 1;
        if (bits) {
            c = (c + a % 8) / 8 + 1;
            a = a / 8 * 8;
        }
        const std::vector<Rec> chunks = cut(a, c, w, bits ? 8 * w : w, int(i));
        if (chunks.empty()) continue;
        const std::pair<int, int> key(it.area, it.station);
        if (!groups.count(key)) order.push_back(key);
        for (const Rec& r : chunks) groups[key].push_front(r);  // newest first
    }
    for (const auto& key : order) {
        std::vector<Rec> v(groups[key].begin(), groups[key].end());
        byAddress(v);
        std::vector<Rec> reqs;
        if (key.first <= 1)
            mergeBytes(v, 8 * w, reqs);
        else
            mergeWords(v, w, reqs);
        emitAll(reqs, key.first, key.second);
    }
    return out;
}

// Items over every area a ReadItem can name, with the address texts and counts the rebuild
// must skip or read as 0, and short and long counts. Most areas are dense: many items share
// an address and nearly every item lies inside a request. Areas 1, 9 and 17 get about one
// item per 16 addresses, so gaps, bridged or not, and overlaps are common; the groups above
// area 17 hold a few items each.
std::vector<ReadItem> generateItems(unsigned seed, int n, int words) {
    static const int dense[] = {0, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16};
    static const int gappy[] = {1, 9, 17};
    std::mt19937 rng(seed);
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::vector<ReadItem> items(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        ReadItem& it = items[size_t(i)];
        const int where = pick(0, 99);
        const int area = where < 3    ? gappy[pick(0, 2)]
                         : where < 98 ? dense[pick(0, 14)]
                                      : pick(18, 255);
        it.area = quint8(area);
        it.station = quint8(pick(0, 99) < 97 ? pick(0, 1) : pick(2, 255));
        const int unit = area <= 1 ? 8 * words : words;  // what one request spans
        const int range = where < 3 ? n * 16 / 100 : (where < 98 ? 4 : 3) * unit;
        const int kind = pick(0, 99);
        if (kind < 88)
            it.addressText = QString::number(pick(0, range - 1));
        else if (kind < 91)
            it.addressText = QString::number(-pick(1, 500));
        else if (kind < 94)
            it.addressText = QStringLiteral("x%1").arg(pick(0, 99));
        else if (kind < 96)
            it.addressText = QString();
        else if (kind < 98)
            it.addressText = QStringLiteral("99999999999");
        else
            it.addressText = QStringLiteral("+%1").arg(pick(0, range - 1));
        const int size = pick(0, 9999);
        it.count = size < 7000   ? pick(1, 30)
                   : size < 8000 ? 0
                   : size < 8500 ? -pick(1, 1000)
                   : size < 9000 ? pick(65536, 70000)
                   : size < 9995 ? pick(words + 1, 10 * words)
                                 : pick(30 * words, 100 * words);
        it.label = QStringLiteral("i%1").arg(i);
    }
    return items;
}

struct Generated {
    int addressed;
    int words;
    unsigned seed;
};

void PrintTo(const Generated& g, std::ostream* os) {
    *os << (g.addressed ? "addressed" : "fixed") << " model, W " << g.words << ", seed " << g.seed;
}

class RebuildGenerated : public ::testing::TestWithParam<Generated> {};

TEST_P(RebuildGenerated, MatchesTheReferenceMerge) {
    const Generated g = GetParam();
    RebuildFixture h(g.addressed, g.words);
    h.items = generateItems(g.seed, 100000, g.words);
    const std::vector<Request> want = referenceRebuild(h.items, g.addressed != 0, g.words);
    const qint32 result = h.rebuild();
    EXPECT_EQ(result, g.addressed ? qint32(want.size()) : 0);
    const std::vector<Request> got = h.readList();
    EXPECT_EQ(got.size(), want.size()) << "seed " << g.seed;
    const size_t n = std::min(got.size(), want.size());
    const auto diff = std::mismatch(got.begin(), got.begin() + std::ptrdiff_t(n), want.begin());
    if (diff.first != got.begin() + std::ptrdiff_t(n))
        ADD_FAILURE() << "seed " << g.seed << ": request " << (diff.first - got.begin()) << " is "
                      << *diff.first << ", the reference has " << *diff.second;
}

INSTANTIATE_TEST_SUITE_P(HundredThousandItems, RebuildGenerated,
                         ::testing::Values(Generated{0, 29, 11}, Generated{1, 29, 12},
                                           Generated{0, 4, 13}, Generated{1, 4, 14}),
                         [](const ::testing::TestParamInfo<Generated>& p) {
                             return std::string(p.param.addressed ? "Addressed" : "Fixed") + "W" +
                                    std::to_string(p.param.words);
                         });

}  // namespace
