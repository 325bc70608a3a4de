// The values lines between a link worker and the bridge, written and read without a JSON
// parser: what is written reads back the same, the form is the one the protocol names, a line
// of another writer's spacing still reads through Qt's reader, and no line, whole or cut
// short, reads past its end or yields a tag outside the range of numbers.
#include "worker_protocol.h"

#include <gtest/gtest.h>

using kbridge::ValuesLine;
using kbridge::ValueUpdate;

namespace {

void expectSame(const ValuesLine& a, const ValuesLine& b) {
    ASSERT_EQ(a.updates.size(), b.updates.size());
    for (int i = 0; i < a.updates.size(); ++i) {
        const ValueUpdate &x = a.updates[i], &y = b.updates[i];
        EXPECT_EQ(x.tag, y.tag);
        EXPECT_EQ(x.raw, y.raw);
        EXPECT_EQ(x.status, y.status);
        EXPECT_EQ(x.read, y.read);
        EXPECT_EQ(x.quality, y.quality);
        EXPECT_EQ(x.reason, y.reason);
        EXPECT_EQ(x.readMs, y.readMs);
    }
    EXPECT_EQ(a.t, b.t);
    EXPECT_EQ(a.superseded, b.superseded);
    EXPECT_EQ(a.pass, b.pass);
}

ValuesLine sample() {
    ValuesLine v;
    v.updates = {ValueUpdate{0, QByteArray::fromHex("04d2"), 1, true, 0, 0, 1767225600250},
                 ValueUpdate{7, QByteArray(), -2, false, 2, 1, 0},
                 ValueUpdate{99, QByteArray::fromHex("00ff10ab"), 100, true, 1, 5, 1767225600000}};
    v.t = 1767225600300;
    v.superseded = 12;
    v.pass = true;
    return v;
}

}  // namespace

TEST(WorkerValues, WhatIsWrittenReadsBackTheSame) {
    ValuesLine none;
    none.t = 5;
    ValuesLine onlyPass = none;
    onlyPass.pass = true;
    for (const ValuesLine& v : {sample(), none, onlyPass}) {
        const QByteArray line = kbridge::encodeValues(v);
        ASSERT_TRUE(line.endsWith('\n'));
        ValuesLine back;
        ASSERT_TRUE(kbridge::decodeValues(line.left(line.size() - 1), &back)) << line.constData();
        expectSame(back, v);
    }
}

TEST(WorkerValues, TheFormIsTheOneTheProtocolNames) {
    ValuesLine v;
    v.updates = {ValueUpdate{3, QByteArray::fromHex("d204"), 1, true, 0, 0, 42}};
    v.t = 43;
    EXPECT_EQ(kbridge::encodeValues(v), QByteArray("{\"values\":[[3,\"d204\",1,1,0,0,42]],\"t\":43}\n"));
}

TEST(WorkerValues, AnotherWritersSpacingReadsThroughQtsReader) {
    ValuesLine v;
    ASSERT_TRUE(kbridge::decodeValues("{\"values\":[ [3, \"D204\", 1, 1, 0, 0, 42] ], \"pass\": true, \"t\": 43.0}", &v));
    ASSERT_EQ(v.updates.size(), 1);
    EXPECT_EQ(v.updates[0].tag, 3);
    EXPECT_EQ(v.updates[0].raw, QByteArray::fromHex("d204"));
    EXPECT_EQ(v.updates[0].readMs, 42);
    EXPECT_EQ(v.t, 43);
    EXPECT_TRUE(v.pass);
    // Other lines are not values lines.
    EXPECT_FALSE(kbridge::decodeValues("{\"stats\":{},\"t\":1}", &v));
    EXPECT_FALSE(kbridge::decodeValues("{\"pass\":true,\"values\":[]}", &v));
}

TEST(WorkerValues, NoLineReadsPastItsEndOrGivesATagOutOfRange) {
    const QByteArray whole = kbridge::encodeValues(sample()).trimmed();
    for (int n = 0; n < whole.size(); ++n) {
        // Cut short: copied, so that a read past the end is one past the allocation.
        const QByteArray cut(whole.constData(), n);
        ValuesLine v;
        if (!kbridge::decodeValues(cut, &v)) continue;
        for (const ValueUpdate& u : v.updates) EXPECT_GE(u.tag, 0) << cut.constData();
    }
    const char* bad[] = {
        "{\"values\":[[-1,\"00\",1,1,0,0,0]],\"t\":1}",                    // no tag
        "{\"values\":[[99999999999999999999,\"00\",1,1,0,0,0]],\"t\":1}",  // past any int
        "{\"values\":[[1,\"0\",1,1,0,0,0]],\"t\":1}",                      // half a byte
        "{\"values\":[[1,\"zz\",1,1,0,0,0]],\"t\":1}",                     // no hex
        "{\"values\":[[1,\"00\",1,1,7,9,0]],\"t\":1}",                     // no quality of that number
    };
    for (const char* line : bad) {
        ValuesLine v;
        kbridge::decodeValues(line, &v);
        for (const ValueUpdate& u : v.updates) {
            EXPECT_GE(u.tag, 0) << line;
            EXPECT_LE(u.quality, 2) << line;
            EXPECT_LE(u.reason, 5) << line;
        }
    }
}
