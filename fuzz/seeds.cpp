// Writes the seed corpus of every fuzz target from the scenarios of the tests: the call
// sequences of the boundary and exchange tests, the frames the library builds for them and
// the replies their peer (the simulator's core) gives, the streams and fault switches of the
// simulator tests, the preset files and command lines of the simulator's command tests.
//   fuzz_seeds DIR           writes DIR/TARGET/seed-NAME
//   fuzz_seeds --check DIR   fails when a seed file there is missing or differs
#include "fuzz_boundary.h"
#include "fuzz_engine.h"
#include "wire/frames.h"
#include "support/frames.h"
#include "support/input.h"
#include "support/library.h"
#include "support/peer.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using fuzzhost::Output;
using testhost::bytes;

// target -> seed name -> bytes
using Corpus = std::map<std::string, std::map<std::string, std::string>>;

// ---- boundary: each call as the target reads it (fuzz_boundary.cpp) ----

struct Var {
    // text and address are separate fields: a seed that sets only text leaves address at 0, as
    // bits does in boundarySeeds().
    int varId = 0, groupId = 0, accessKind = 0, devKind = 0;
    const char* text = "0";
    int area = 12, address = 0, station = 0, count = 1;
    bool ext1 = false;  // extParam1 -1
    QByteArray data;
};

// Builds one boundary input as a chain of calls. Each method appends an operation code and then
// its operands in the order the target reads them, and returns the object for the next call. When
// the target reads an operand differently, the matching method has to change too, or all the bytes
// after it are taken for something else.
struct Calls {
    Output o;
    Calls& op(boundary::Op op) {
        o.byte(op);
        return *this;
    }
    Calls& preset(bool descriptor, bool addressed, int words, int retries, bool queued, int checkKind = 0) {
        // The word count is stored less one, so 29 becomes 28; words must be at least 1.
        op(boundary::opPreset).o.byte(0).flag(descriptor).flag(addressed).byte(words - 1).byte(retries).flag(queued)
            .byte(checkKind).byte(1).byte(5);
        return *this;
    }
    Calls& setComInfo(int which = 0) {
        op(boundary::opSetComInfo).o.byte(which);
        return *this;
    }
    Calls& callback(int which = 0) {
        op(boundary::opCallback).o.byte(which).number(0);
        return *this;
    }
    Calls& var(const Var& v) {
        o.byte(1).byte(v.varId).byte(v.groupId).byte(1).byte(v.accessKind).byte(0).byte(v.devKind).text(v.text)
            .byte(1).byte(v.area).byte(1).byte(v.address).byte(v.station).byte(1).byte(v.count);
        // The number follows only when the flag is false. Writing it in both cases would shift all
        // the fields after it.
        if (v.ext1)
            o.flag(true);
        else
            o.flag(false).number(0);
        o.number(0).bytes(v.data, 300);
        return *this;
    }
    Calls& addRead(const Var& v) {
        op(boundary::opAddRead).o.byte(1);
        return var(v);
    }
    Calls& addWrite(const Var& v) {
        op(boundary::opAddWrite).o.byte(2).byte(1);
        return var(v);
    }
    Calls& addOnceRead(const Var& v) {
        op(boundary::opAddOnceRead).o.byte(2).byte(1);
        return var(v);
    }
    Calls& exchanges(int n) {
        // The count is stored less one, so n must be at least 1. Exactly n payloads follow, each a
        // different ramp cut to the 58 data bytes of a reply.
        op(boundary::opExchanges).o.byte(n - 1);
        for (int i = 0; i < n; ++i) o.bytes(testhost::rampPayload(i).left(58), 58);
        return *this;
    }
    Calls& com() { return op(boundary::opComCommunication); }
    Calls& reply(int kind, const QByteArray& payload = QByteArray()) {
        // The operands depend on the kind: 0 and 4 carry an empty head and a payload, 4 adds two
        // more bytes, 1 carries raw bytes, and other kinds have no operands. A payload passed with
        // those other kinds is not written.
        op(boundary::opDataCom).o.byte(kind);
        if (kind == 0 || kind == 4) o.bytes(QByteArray(), 4).bytes(payload, 58);
        if (kind == 4) o.byte(10).byte(0xFF);
        if (kind == 1) o.bytes(payload, 300);
        o.byte(1);  // the reply's own length
        return *this;
    }
    Calls& scribble(int field, int32_t value) {
        // The value is written as a full number so that seeds can use the extremes, such as
        // INT32_MAX or -4, which do not fit in one byte.
        op(boundary::opScribble).o.byte(field).flag(false).number(value);
        return *this;
    }
    Calls& get(int area, const char* text, int count, int station = 0) {
        op(boundary::opGet).o.byte(1).byte(area).byte(1).text(text).byte(station).byte(1).number(count).bytes({}, 8);
        return *this;
    }
    Calls& set(int area, const char* text, int count, const QByteArray& values, int station = 0) {
        // count is written on its own and is not checked against values, so a seed can ask for
        // more than it supplies: write-queue-full asks for 2000 elements with 200 bytes.
        op(boundary::opSet).o.byte(1).byte(1).byte(area).byte(1).text(text).byte(station).byte(1).bytes(values, 300)
            .number(count).number(0).number(0);
        return *this;
    }
    Calls& rebuild(std::initializer_list<std::pair<int, int>> areaAndCount) {
        op(boundary::opRebuild).o.byte(int(areaAndCount.size()));
        for (const auto& ac : areaAndCount) {
            o.byte(1);  // an item, not a null slot
            // Areas below 18 and areas from 18 up are marked with a different leading byte, so
            // {40, 9} takes the second form.
            if (ac.first < 18)
                o.byte(1).byte(ac.first);
            else
                o.byte(0).byte(ac.first);
            o.byte(1).text("0").byte(1).byte(ac.second);
        }
        o.byte(1);
        return *this;
    }
    std::string bytes() const { return o.data(); }
};

QByteArray words(int n, int first = 1) {
    QByteArray w;
    // Each word is two bytes, a counter from first and one from 0x10: words(2) gives 01 10 02 11.
    // The two halves differ, so swapped bytes would show.
    for (int i = 0; i < n; ++i) w.append(char(first + i)).append(char(0x10 + i));
    return w;
}

void boundarySeeds(Corpus& c) {
    auto& s = c["boundary"];
    Var cyclic;
    cyclic.area = 12;
    // 29 words are 58 bytes, exactly the data part of a 64-byte reply with its 4 head bytes and 2
    // checksum bytes.
    cyclic.count = 29;
    s["block-cyclic-read"] =
        Calls().preset(false, false, 29, 1, false).setComInfo().callback().addRead(cyclic).exchanges(4).bytes();
    Var bits;
    bits.area = 0;
    bits.text = "8";
    bits.count = 16;
    bits.varId = 3;
    bits.groupId = 1;
    s["descriptor-once-read-group"] = Calls().preset(true, true, 29, 1, true).setComInfo().callback()
                                          .addOnceRead(bits).exchanges(6).get(0, "8", 16).bytes();
    // The same write is queued twice in a setup with no retries. Two frames are then handed out
    // and answered without a payload before the normal exchanges go on.
    Var write;
    write.accessKind = 1;
    write.area = 12;
    write.address = 3;
    write.count = 2;
    write.data = words(2);
    s["write-given-up"] = Calls().preset(false, false, 29, 0, true).setComInfo().addWrite(write).addWrite(write)
                              .com().reply(2).com().reply(3).exchanges(2).bytes();
    // Ten words are written against a limit of 4 words per request, followed by three bits whose
    // address is not a multiple of 8.
    s["queued-writes"] = Calls().preset(true, true, 4, 2, true).setComInfo().set(12, "0", 10, words(10))
                             .set(1, "5", 3, bytes("01 00")).exchanges(8).bytes();
    s["write-queue-full"] = Calls().preset(false, false, 29, 1, true).setComInfo()
                                .set(1, "0", 2000, QByteArray(200, '\1')).set(12, "0", 60, words(60)).bytes();
    // The bit read covers 8 to 15, so the bits written at 10 to 12 lie inside it and their
    // neighbours are read along with them.
    s["local-write-read"] = Calls().preset(false, false, 29, 1, false).setComInfo().set(5, "3", 2, words(2))
                                .get(5, "3", 2).set(0, "10", 3, bytes("01 00 02")).get(0, "8", 8).bytes();
    // Every item starts at address 0, so in area 5 the item of 3 lies wholly inside the item of
    // 30. Area 40 goes through the other encoding in rebuild().
    s["rebuild"] = Calls().preset(true, true, 8, 1, false).setComInfo().rebuild({{0, 20}, {5, 30}, {5, 3}, {40, 9}})
                       .exchanges(5).bytes();
    // Each scribble() has to come between com() and reply(), while a frame is pending. That is why
    // this seed spells out the steps instead of using exchanges().
    s["scribbled-pending"] = Calls().preset(false, true, 29, 2, false).setComInfo().addRead(cyclic).com()
                                 .scribble(4, INT32_MAX).reply(0, testhost::rampPayload()).com()
                                 .scribble(3, -4).reply(0, testhost::rampPayload()).com().scribble(2, -1)
                                 .reply(4, testhost::rampPayload()).bytes();
    // Leaves out preset(). The last operation has no method of its own, so the chain goes on with
    // the Output inside, and it ends in data() rather than bytes().
    s["no-settings"] = Calls().setComInfo(2).com().reply(3).addRead(cyclic).addOnceRead(bits).get(12, "0", 4)
                           .set(12, "0", 1, words(1)).op(boundary::opSmallCalls).o.number(1).number(2).number(3)
                           .text("-7").number(0).data();
}

// ---- reply: a setup, then turns answered by the tests' peer ----

struct ReplySetup {
    bool descriptor = false, addressed = false;
    int kind = 0;  // cyclic read, one-shot read, write, SetRegisterData
    int area = 12, address = 0, station = 1, count = 29;
    int devKind = 0;
    bool ext1 = false;
};

// Does the same setup twice: once as bytes for the fuzz target, and once as calls on a real
// library. The library's frames go to answer(), and the replies are written into the seed. Both
// setups must describe the same request, or the recorded replies would belong to other frames than
// the ones the target gets.
std::string replySeed(const ReplySetup& r, const std::function<QByteArray(testhost::Peer&, const QByteArray&)>& answer) {
    Output o;
    // setUp() in fuzz_reply.cpp adds 1 to the word limit, so 28 stands for the 29 set in info
    // below. The 0 and the last 1 match replyCheckKind and defaultStation.
    o.flag(r.descriptor).flag(r.addressed).byte(28).byte(1).byte(0).byte(1);  // W 29, retries, kind, station
    // setUp() takes 1 from the variable id, so the first 1 means id 0. It multiplies the address
    // by 8, so 16 is stored as 2 and only multiples of 8 can be expressed. The 1 before the area
    // and before the address keeps setUp() from reading an arbitrary number there. The data stops
    // at 60 words, the 120 bytes that setUp() accepts.
    o.byte(1).byte(r.devKind).flag(r.ext1).byte(1).byte(r.area).byte(1).byte(r.address / 8).byte(r.station)
        .byte(r.count - 1).bytes(words(r.count > 60 ? 60 : r.count), 120).byte(r.kind);
    if (r.kind == 3) {
        // For SetRegisterData the target draws the area again: the flag means area 1, otherwise it
        // adds the next byte to 10. A setup of this kind therefore needs area 1 or an area from 10
        // to 17.
        o.flag(r.area == 1);
        if (r.area != 1) o.byte(r.area - 10);
    }

    // The frame the library builds for this setup, answered by the tests' peer.
    testhost::Library lib;
    ComInfo info;
    info.frameFormat = r.descriptor;
    info.addressedMode = r.addressed;
    info.maxRequestWords = 29;
    info.retryLimit = 1;
    info.writeMode = 2;
    info.defaultStation = 1;
    lib.SetComInfo(&info);
    PlcVar v;
    v.varId = 0;
    v.devKind = r.devKind;
    v.extParam1 = r.ext1 ? -1 : 0;
    v.area = r.area;
    v.address = r.address;
    v.addressText = QString::number(r.address);
    v.station = r.station;
    v.count = r.count;
    v.data = words(r.count > 60 ? 60 : r.count);
    QString label = QStringLiteral("w");
    switch (r.kind) {
    case 0: lib.AddListReadVar(&v); break;
    case 1: lib.AddListOnceReadVar(&v, 0); break;
    case 2:
        v.accessKind = 1;
        lib.AddListWriteVar(&v, 0);
        break;
    default: lib.SetRegisterData(&label, r.area, &v.addressText, r.station, &v.data, r.count, 0, 0); break;
    }
    testhost::Peer plc;
    plc.plant.blockStation = 1;
    // Fills the area with a ramp, so that a read brings back data other than zeros. The bit areas
    // 0 and 1 are left as the peer starts with them.
    if (r.area >= 2 && r.area < kavsim::AreaCount) plc.setWords(1, r.area, 0, testhost::rampPayload());
    for (int turn = 0; turn < 3; ++turn) {
        // The target reads no input for a turn without a frame, so nothing needs to be written
        // once the library has none to hand out.
        PendingFrame* p = lib.ComCommunication();
        if (!p) break;
        const QByteArray reply = answer(plc, p->frameBytes);
        o.byte(1);                                      // the payload window stays
        // replyFor() reads the head flag and the 58-byte payload before it picks a case, so both
        // must be present although case 3 does not use them. A true flag takes the head from the
        // frame and saves four bytes of input.
        o.flag(true).bytes(QByteArray(), 58).byte(3);   // arbitrary bytes: the peer's reply
        o.bytes(reply, 300).byte(1);                    // at its own length
        // The library here gets the same reply as the target's will, so the frame of the next turn
        // is the same in both.
        lib.DataCom(&reply, reply.size());
    }
    return o.data();
}

void replySeeds(Corpus& c) {
    auto& s = c["reply"];
    auto good = [](testhost::Peer& plc, const QByteArray& f) { return plc.answer(f); };
    // Leaves at most 63 bytes, one less than a whole reply.
    auto shortReply = [](testhost::Peer& plc, const QByteArray& f) { return plc.answer(f).left(63); };
    auto badSum = [](testhost::Peer& plc, const QByteArray& f) {
        plc.faults = {testhost::Fault::checksumHighFirst};
        return plc.answer(f);
    };
    // r is shared by the seeds below, and each one changes only what differs. What was set stays
    // set until r is assigned a new ReplySetup: the one-shot read keeps the descriptor format and
    // address 16 from the bit read before it.
    ReplySetup r;
    s["block-fixed-cyclic-read"] = replySeed(r, good);
    r.descriptor = r.addressed = true;
    r.area = 0;
    r.address = 16;
    r.count = 40;
    s["descriptor-addressed-bit-read"] = replySeed(r, good);
    r.kind = 1;
    r.area = 9;
    r.count = 3;
    s["descriptor-addressed-once-read"] = replySeed(r, good);
    r = ReplySetup();
    r.kind = 2;
    r.count = 2;
    s["block-write-short-reply"] = replySeed(r, shortReply);
    r.kind = 3;
    r.area = 1;
    r.count = 5;
    r.devKind = 1;
    r.ext1 = true;
    s["queued-bit-writes"] = replySeed(r, good);
    r = ReplySetup();
    r.descriptor = true;
    // The settings bytes always give check kind 0, so devKind 1 selects the other kind of check.
    r.devKind = 1;
    s["other-kind-bad-checksum"] = replySeed(r, badSum);
}

// ---- sim_stream: the frames the library builds, cut into pieces ----

std::vector<QByteArray> libraryFrames(bool descriptor) {
    testhost::Library lib;
    ComInfo info;
    info.frameFormat = descriptor;
    info.addressedMode = descriptor;
    info.maxRequestWords = 29;
    info.writeMode = 2;
    info.defaultStation = 1;
    lib.SetComInfo(&info);
    QString label = QStringLiteral("w"), at = QStringLiteral("3");
    QByteArray values = words(4);
    lib.SetRegisterData(&label, 12, &at, 2, &values, 4, 0, 0);
    values = bytes("01 00 01");
    lib.SetRegisterData(&label, 1, &at, 2, &values, 3, 0, 0);
    PlcVar read;
    read.area = 5;
    read.station = 2;
    read.count = 29;
    lib.AddListReadVar(&read);
    read.area = 0;
    lib.AddListReadVar(&read);
    std::vector<QByteArray> frames;
    // Eight turns at most. A turn without a frame is skipped and does not end the loop, so the
    // result may hold fewer than eight frames.
    for (int i = 0; i < 8; ++i) {
        PendingFrame* p = lib.ComCommunication();
        if (!p) continue;
        // The frame's bytes are stored before DataCom gets the reply, since the pending frame
        // belongs to the library and may change in that call.
        frames.push_back(p->frameBytes);
        const QByteArray reply = testhost::reply();
        lib.DataCom(&reply, reply.size());
    }
    return frames;
}

std::string stream(const std::vector<QByteArray>& pieces) {
    Output o;
    // The target adds 1 to the first byte, which makes two stations. The fourth byte must not be
    // 0, because 0 would make the target read fault rates next.
    o.byte(1).byte(1).byte(2).byte(1).flag(false);  // stations 1 and 2, no faults, no trace
    for (const QByteArray& p : pieces) o.byte(1).bytes(p, 300).byte(1);
    return o.data();
}

void streamSeeds(Corpus& c) {
    auto& s = c["sim_stream"];
    for (bool descriptor : {false, true}) {
        const std::vector<QByteArray> frames = libraryFrames(descriptor);
        const std::string name = descriptor ? "descriptor" : "block";
        s[name + "-frames"] = stream(frames);
        QByteArray all;
        for (const QByteArray& f : frames) all += f;
        std::vector<QByteArray> pieces;
        // The cuts ignore where frames end, so one piece can hold the tail of a frame and the
        // start of the next. mid() returns what is left at the end: 16 bytes give pieces of 7, 7
        // and 2.
        for (int i = 0; i < all.size(); i += 7) pieces.push_back(all.mid(i, 7));
        s[name + "-in-pieces"] = stream(pieces);
    }
    s["garbage-in-front"] = stream({bytes("01 02 0A 06 15"), bytes("0A 05 07 12 28 00"),
                                    bytes("16 00 00 00 01 00 0C 00 00 00 03 00 02 00 00 00 00 00 00 00 00 28")});
    s["incomplete"] = stream({bytes("16 00 00"), bytes("FF 00"), bytes("0A 05 00 22")});
}

// ---- sim_faults: the switch texts of the simulator tests ----

void faultSeeds(Corpus& c) {
    // The target takes its whole input as the switch text, so these seeds need no encoding.
    auto& s = c["sim_faults"];
    s["all-switches"] = "drop=0.1, late=0.2,late-ms=300,gap-ms=2,seed=0x10";
    s["rates"] = "corrupt=0.05,truncate=0.05,split=0.1,seed=7";
    s["no-rate"] = "drop";
    s["unknown"] = "bogus=1";
    // Each rate is within 0 to 1, but together they make 1.2, above the limit of 1 for the sum.
    s["too-much"] = "drop=0.6,corrupt=0.6";
    s["negative-delay"] = "late-ms=-1";
    s["line-faults"] = "stale=0.01,duplicate=0.02,echo=0.03,other=0.04";
    s["nan-rate"] = "corrupt=0.25,truncate=nan,seed=1";  // was taken as a rate (found by this target)
}

// ---- host_values: the types and values of the value tests ----

std::string typedValue(bool bitArea, int count, const char* type, const char* value) {
    Output o;
    o.flag(bitArea).byte(1).byte(count).bytes(QByteArray(type), 24);
    // The value is appended without a length, as the rest of the input, so nothing can be written
    // after it.
    return o.data() + value;
}

void valueSeeds(Corpus& c) {
    auto& s = c["host_values"];
    s["u16-list"] = typedValue(false, 3, "u16", "1, 2, 3");
    s["i16-short"] = typedValue(false, 4, "I16", "-1, -32768");
    // The largest unsigned 32-bit value, which fills the two words of the count exactly.
    s["u32"] = typedValue(false, 2, "u32", "4294967295");
    s["i32-high-first"] = typedValue(false, 4, "i32:hi-lo", "-2147483648, 7");
    s["f32-words"] = typedValue(false, 6, "f32:hi-lo", "1.5, nan, -inf");
    s["f32-exponent"] = typedValue(false, 2, "f32", "1e-3");
    s["hex"] = typedValue(false, 2, "hex", "0x00FF, 1f");
    s["ascii"] = typedValue(false, 4, "ascii", "Pump 3");
    s["bits"] = typedValue(true, 3, "bit", "0, 1, true");
    s["default-type-json"] = typedValue(false, 2, "", "[1, \"0x1F\"]");
    // An f32 takes two words, so a count of 3 does not hold a whole number of values.
    s["bad-count"] = typedValue(false, 3, "f32", "1");
    s["f32-signs"] = typedValue(false, 4, "f32", "-0e3, -nan");
}

// ---- host_tags: the sample tag file, and the lines that the tag-file tests refuse ----

void tagSeeds(Corpus& c) {
    auto& s = c["host_tags"];
    QFile sample(QStringLiteral(KAVREL_SAMPLE_TAGS));
    if (sample.open(QIODevice::ReadOnly)) s["sample"] = sample.readAll().toStdString();
    s["comments-and-commas"] = "# a comment\nlevel, 12, 1, 0, 2  # words 0 and 1\n\nflag 0 1 5 1\n";
    // Address 5 plus this count is 2147483652, more than a signed 32-bit sum can hold, although
    // both numbers fit on their own.
    s["count-overflow"] = "label 2 1 5 2147483647\n";
    // The NUL is added as a separate string, because a std::string made from a plain literal ends
    // at the first NUL. The 15 is the length of the first line with its newline.
    s["nul-byte"] = std::string("first 12 1 0 1\n", 15) + std::string(1, '\0') + "second 12 1 1 1\n";
    s["duplicate-label"] = "a 12 1 0 1\r\na 12 1 1 1\r\n";
    s["types"] = "flow 12 1 0 6 f32:hi-lo\nname, 13, 1, 0, 4, ascii\nlamp 1 1 3 1 bit\nodd 12 1 8 3 f32\n";
    s["metadata"] = "temp 12 1 0 1 i16 unit=degC scale=0.1 offset=-40 min=-40 max=120 desc=\"Tank 2, north #3 \\\"old\\\"\"  # a comment\n"
                    "flow 12 1 2 2 f32 unit=m3/h max=10\n";
}

// ---- poll_options: the command lines of the poll tests ----

// Arguments, each after the one before and a NUL byte.
std::string arguments(std::initializer_list<const char*> args) {
    // NUL bytes stand between arguments and not after the last: "a", "b" becomes 61 00 62. A
    // trailing NUL would add an empty argument when the input is split. The first flag, unlike a
    // test for an empty s, also keeps the separator after an empty first argument.
    std::string s;
    bool first = true;
    for (const char* a : args) {
        if (!first) s += '\0';
        s += a;
        first = false;
    }
    return s;
}

// The preamble byte (fuzz_poll_options.cpp: 0 nothing, 1 a tag file, 2 a tag file and the
// simulator), then the arguments.
std::string commandLine(int preamble, std::initializer_list<const char*> args) {
    // The string is built from a count and a character, so that preamble 0 gives a real NUL byte
    // instead of an empty string.
    return std::string(1, char(preamble)) + arguments(args);
}

void optionSeeds(Corpus& c) {
    auto& s = c["poll_options"];
    s["tcp"] = commandLine(1, {"--tcp", "127.0.0.1:5020", "--format", "descriptor", "--model", "addressed", "--trace"});
    s["tcp-ipv6"] = commandLine(1, {"--tcp", "[::1]:5020", "--station", "3", "--retries", "0", "--words", "12"});
    s["tcp-unbracketed"] = commandLine(1, {"--tcp", "::1:5020"});
    s["tcp-no-port"] = commandLine(1, {"--tcp", "[::1]"});
    s["serial"] = commandLine(1, {"--serial", "/dev/ttyUSB0", "--baud", "19200", "--data-bits", "7", "--parity", "even",
                                  "--stop-bits", "2", "--flow", "hardware"});
    s["writes-and-types"] = commandLine(2, {"--type", "recipe=i16", "--write", "recipe=-1,2,0x3", "--write", "lamp=1",
                                            "--type", "level=f32:hi-lo", "--write-mode", "2"});
    s["bad-type"] = commandLine(2, {"--type", "id=float"});
    s["write-without-value"] = commandLine(2, {"--write", "id"});
    s["faults"] = commandLine(2, {"--sim-faults", "drop=0.1,corrupt=0.05,late=0.1,late-ms=40,seed=7", "--sim-tick", "0"});
    s["log-and-capture"] = commandLine(2, {"--log", "values.jsonl", "--log-every", "pass", "--local-time", "--capture", "-",
                                           "--duration", "2.5", "--exchanges", "1000", "--refresh", "500"});
    s["both-on-stdout"] = commandLine(2, {"--log", "-", "--capture", "-"});
    s["setups-mixed"] = commandLine(2, {"--format", "block", "--model", "addressed"});
    s["nothing"] = commandLine(0, {"--once"});
    s["help"] = commandLine(0, {"--help"});
    // Were accepted: nan never ended the run, a duration whose milliseconds overflow ended it
    // at once (caught by this target's check of the duration).
    s["duration-nan"] = commandLine(2, {"--duration", "nan"});
    // In milliseconds this is 9.3e18, just above the largest signed 64-bit value of about 9.22e18.
    s["duration-overflow"] = commandLine(2, {"--duration", "9.3e15"});
}

// ---- sim_preset: the preset files of the simulator tests ----

void presetSeeds(Corpus& c) {
    auto& s = c["sim_preset"];
    // Mixes spaces, tabs, comments, a CRLF line end, and hexadecimal and decimal values; 0x1234
    // and 4660 are the same number.
    s["served"] = "# station area address value\n1 12 0 0x1234\n2 12 3 4660   # the same in decimal\n"
                  "\t2\t1\t13\t1\r\n1 17 99 65535\n";
    // Bit areas end at address 799 and word areas at 99; word-address and bit-address below go one
    // past those ends with 100 and 800. The last line has no newline.
    s["last-of-each-area"] = "1 0 799 1\n1 1 0 1\n2 2 99 0xffff\n2 17 0 0X0\n1 9 50 7";
    s["too-few-fields"] = "1 12 0\n";
    s["no-area"] = "# plant\n\n1 18 0 1\n";
    // The simulator in the target holds stations 1 and 2, so station 3 is unknown. The valid line
    // before it gives the target's check that a refused file leaves all registers alone something
    // to test.
    s["other-station"] = "1 12 0 5 # fine\n3 12 0 1\n";
    s["no-station"] = "x 12 0 1\n";
    s["word-address"] = "1 12 100 1\n";
    s["bit-address"] = "1 0 800 1\n";
    s["bit-value"] = "1 1 3 2\n";
    // 65536 is the first value that does not fit in a 16-bit word.
    s["word-too-big"] = "1 12 0 65536\n";
    s["bad-hex"] = "1 12 0 0xZZ\n";
    s["negative"] = "1 12 0 -1\n";
    // The length of 19 is needed because the text holds a NUL after 13 characters, where a
    // std::string made from the literal alone would stop. It must be counted again when the text
    // changes.
    s["nul-byte"] = std::string("1 12 0 5\n1 12\0 1 5\n", 19);
    s["long-line"] = "1 12 0 5\n" + std::string(2000, '1') + "\n";
}

// ---- sim_options: the command lines of the simulator tests ----

void simOptionSeeds(Corpus& c) {
    auto& s = c["sim_options"];
    s["values"] = arguments({"--stations", "3, 1", "--data-bits", "7", "--parity", "odd", "--stop-bits", "2", "--flow",
                             "software", "--faults", "echo=0.5,other=0.25", "--write-timeout", "700", "--baud", "115200"});
    // Port 0 and tick 0 are the low ends of their values; the address is the IPv6 loopback.
    s["tcp"] = arguments({"--host", "::1", "--port", "0", "--tick", "0", "--silence", "20", "--trace"});
    s["files"] = arguments({"--preset", "p.txt", "--dump", "d.txt", "--capture", "-", "--serial", "/dev/ttyS0"});
    s["unknown"] = arguments({"--bogus"});
    s["no-value"] = arguments({"--port"});
    s["extra"] = arguments({"extra"});
    s["port-hex"] = arguments({"--port", "0x10"});
    s["host-name"] = arguments({"--host", "example"});
    s["station-twice"] = arguments({"--stations", "1,1"});
    s["no-station"] = arguments({"--stations", ","});
    s["fault-nan"] = arguments({"--faults", "drop=nan"});
    s["odd-baud"] = arguments({"--baud", "12345"});
    // The value is joined to the option in one argument, here with nothing after the equals sign.
    s["empty-preset"] = arguments({"--preset="});
    s["help"] = arguments({"--help"});
}

// ---- gateway_command: DCMD payloads of the Sparkplug tests, written field by field ----

std::string varint(quint64 v) {
    std::string out;
    // Seven bits go into each byte, lowest first, and the top bit says that more follow: 1234
    // becomes D2 09. The loop tests at its end, so that 0 still gives one byte.
    do {
        out += char((v & 0x7F) | (v > 0x7F ? 0x80 : 0));
        v >>= 7;
    } while (v);
    return out;
}

std::string field(int number, int wireType, const std::string& value) {
    // The key holds the field number above three bits of wire type: field 2 of type 2 is the
    // single byte 12, while field 16 of type 2 is 130 and needs two bytes, 82 01.
    std::string key = varint(quint64(number) << 3 | quint64(wireType));
    // Only wire type 2 gets a length in front. For the other types the caller passes a value that
    // is already encoded, a varint for type 0 or four bytes for type 5.
    if (wireType == 2) return key + varint(value.size()) + value;
    return key + value;
}

// A metric (alias, data type, one value field), then a payload of metrics.
std::string metric(quint64 alias, int datatype, const std::string& value) {
    // value is a complete field made by field(), key included. It is not compared with datatype,
    // which lets the wrong-type and wrong-field seeds be built from the same function.
    return field(2, 0, varint(alias)) + field(4, 0, varint(quint64(datatype))) + value;
}

std::string payload(const std::vector<std::string>& metrics) {
    // The time is a constant because --check compares the seeds byte by byte; a clock value would
    // make them differ on every run.
    std::string out = field(1, 0, varint(1767225600000));  // timestamp
    for (const std::string& m : metrics) out += field(2, 2, m);
    return out;
}

void commandSeeds(Corpus& c) {
    auto& s = c["gateway_command"];
    // The first byte picks the tag's shape (fuzz_gateway_command.cpp): 2 u16, 1 bits, 4 i16,
    // 10 f32, 12 ascii, 11 f32 array.
    s["u16"] = "\x02" + payload({metric(4, 6, field(10, 0, varint(1234)))});
    // 0xFFFFFFF4 is -12 in 32-bit two's complement; the negative value travels in an unsigned
    // field.
    s["i16-negative"] = "\x04" + payload({metric(2, 2, field(10, 0, varint(0xFFFFFFF4)))});
    // The four bytes are the float 2.5 (0x40200000), low byte first. The explicit length keeps the
    // zero bytes at the start.
    s["float"] = std::string("\x0a") + payload({metric(3, 9, field(12, 5, std::string("\x00\x00\x20\x40", 4)))});
    s["string"] = "\x0c" + payload({metric(7, 12, field(15, 2, "Pump"))});
    // A count of 3 in four bytes, low byte first, then the bits packed from the top of the byte:
    // A0 is 1010 0000, so the values are 1, 0, 1.
    s["bits"] = "\x01" + payload({metric(6, 32, field(16, 2, std::string("\x03\x00\x00\x00\xa0", 5)))});
    s["float-array"] = "\x0b" + payload({metric(8, 30, field(16, 2, std::string(16, '\x00')))});
    s["wrong-type"] = "\x02" + payload({metric(4, 12, field(15, 2, "x"))});
    s["wrong-field"] = "\x02" + payload({metric(4, 6, field(15, 2, "x"))});
    s["null"] = "\x02" + payload({metric(4, 6, field(7, 0, varint(1)))});
    // The count says 255 bits, which would take 32 bytes, but only one byte of bits follows.
    s["bits-overlong-count"] = "\x01" + payload({metric(6, 32, field(16, 2, std::string("\xff\x00\x00\x00\x01", 5)))});
    s["not-protobuf"] = "\x02\xff\xff\xff not protobuf";
}

// ---- engine: settings, tags and operations as fuzz_engine.cpp reads them ----

struct EngineInput {
    Output o;
    // A link of one format with the matching register model, 2 retries, 29 words, queued
    // writes, a time-out of 100 ms, and the policies at their defaults.
    EngineInput& settings(bool descriptor, bool adaptive = false) {
        // The word limit and the time-out are stored less one: 28 for 29 words and 99 for 100 ms.
        o.flag(descriptor).byte(1).byte(1).byte(2).byte(1).byte(28).byte(1).byte(99).flag(adaptive).byte(20)
            .flag(false).flag(false).flag(false).flag(false).byte(3).byte(3).byte(100);
        return *this;
    }
    EngineInput& tags(std::initializer_list<std::array<int, 4>> list) {  // station, area, address, count
        o.byte(int(list.size()));
        // The address has a marker byte in front, and the count is stored less one, so each count
        // must be at least 1.
        for (const auto& t : list) o.byte(t[0]).byte(t[1]).byte(1).byte(t[2]).byte(t[3] - 1);
        return *this;
    }
    EngineInput& write(int station, int area, int address, const QByteArray& values, int deadline = 0) {
        o.byte(engineops::opWrite).byte(station).byte(area).byte(1).byte(address).bytes(values, 300).byte(deadline);
        return *this;
    }
    EngineInput& readOnce(int station, int area, int address) {
        o.byte(engineops::opReadOnce).byte(0).byte(station).byte(area).byte(1).byte(address);
        return *this;
    }
    EngineInput& exchange(int reply, const QByteArray& data = QByteArray(), int extra = 0) {
        // The data comes before the reply kind and is written for every kind, even for no reply at
        // all. What follows depends on the kind: replyBytes writes the data a second time with the
        // larger limit of 300, and replyNothing and replyLate have no closing byte. These
        // conditions must match the target's reads, or the next operation starts at the wrong
        // byte.
        o.byte(engineops::opExchange).bytes(data, kavrel::wire::replyDataLength).byte(reply);
        if (reply == engineops::replyCorrupt) o.byte(extra).byte(1);
        if (reply == engineops::replyPieces) o.byte(extra);
        if (reply == engineops::replyBytes) o.bytes(data, 300);
        if (reply != engineops::replyNothing && reply != engineops::replyLate) o.byte(8);
        return *this;
    }
    EngineInput& phase(int p) {
        o.byte(engineops::opPhase).byte(p);
        return *this;
    }
    EngineInput& clock(int tenthsOfASecond) {
        o.byte(engineops::opClock).byte(tenthsOfASecond).flag(true);
        return *this;
    }
    EngineInput& op(engineops::Op op) {
        // For operations without operands; those that have some use the methods above, which write
        // them as well.
        o.byte(op);
        return *this;
    }
    std::string bytes() const { return o.data(); }
};

void engineSeeds(Corpus& c) {
    auto& s = c["engine"];
    using namespace engineops;
    // The write goes to the register that the first tag reads, and its exchange carries no data. A
    // read follows it before the changes are collected.
    s["block-read-write"] = EngineInput()
                                .settings(false)
                                .tags({{1, 12, 3, 1}, {1, 1, 0, 8}})
                                .exchange(replyAnswer, words(29))
                                .exchange(replyAnswer, words(29))
                                .write(1, 12, 3, words(1))
                                .exchange(replyAnswer)
                                .exchange(replyAnswer, words(29))
                                .op(opChanges)
                                .bytes();
    // Goes through the reply kinds one after another: nothing, late, in pieces, corrupt and raw
    // bytes. Good answers follow at the end, so the engine also runs on after the losses.
    s["descriptor-losses"] = EngineInput()
                                 .settings(true, true)
                                 .tags({{1, 12, 0, 4}, {2, 12, 40, 2}, {1, 14, 0, 1}})
                                 .exchange(replyNothing)
                                 .exchange(replyLate, words(29))
                                 .exchange(replyPieces, words(29), 30)
                                 .exchange(replyCorrupt, words(29), 5)
                                 .exchange(replyBytes, words(40))
                                 .readOnce(1, 12, 7)
                                 .exchange(replyAnswer, words(29))
                                 .exchange(replyAnswer, words(29))
                                 .op(opChanges)
                                 .bytes();
    // Of the two writes queued in phase 2, the first has a deadline of 130 and the second keeps
    // the default of 0. The clock moves and opExpire runs before the phase changes back.
    s["deadline-while-down"] = EngineInput()
                                   .settings(true)
                                   .tags({{1, 12, 0, 1}})
                                   .exchange(replyAnswer, words(29))
                                   .phase(2)
                                   .write(1, 12, 0, words(2), 130)
                                   .write(1, 12, 5, words(1))
                                   .clock(5)
                                   .op(opExpire)
                                   .phase(1)
                                   .exchange(replyAnswer)
                                   .op(opRestart)
                                   .exchange(replyAnswer, words(29))
                                   .bytes();
}

// Each function fills the entry of its own target, so their order does not matter. The maps are
// sorted, which gives the files the same order on every run.
Corpus seeds() {
    Corpus c;
    engineSeeds(c);
    optionSeeds(c);
    valueSeeds(c);
    tagSeeds(c);
    boundarySeeds(c);
    replySeeds(c);
    streamSeeds(c);
    faultSeeds(c);
    presetSeeds(c);
    simOptionSeeds(c);
    commandSeeds(c);
    return c;
}

QString seedPath(const QString& dir, const std::string& target, const std::string& name) {
    return dir + QLatin1Char('/') + QString::fromStdString(target) + QStringLiteral("/seed-") +
           QString::fromStdString(name);
}

}  // namespace

int main(int argc, char** argv) {
    const bool checkOnly = argc == 3 && std::string(argv[1]) == "--check";
    if (argc != 2 && !checkOnly) {
        std::fprintf(stderr, "usage: fuzz_seeds DIR | fuzz_seeds --check DIR\n");
        return 2;
    }
    // The directory is the last argument in both forms of the command.
    const QString dir = QString::fromLocal8Bit(argv[argc - 1]);
    int stale = 0, written = 0;
    // The corpus is a temporary that lives until the loop ends, so the references to targets and
    // seeds stay valid.
    for (const auto& target : seeds()) {
        for (const auto& seed : target.second) {
            const QString path = seedPath(dir, target.first, seed.first);
            // The conversion goes by length, so seeds with NUL bytes keep all of their content.
            const QByteArray data = QByteArray::fromStdString(seed.second);
            QFile f(path);
            if (checkOnly) {
                // A file that cannot be opened counts like one that differs. Checking goes on
                // after a mismatch, so one run names every stale seed.
                if (!f.open(QIODevice::ReadOnly) || f.readAll() != data) {
                    std::fprintf(stderr, "%s is missing or not what the seed writer writes\n", qPrintable(path));
                    ++stale;
                }
                continue;
            }
            QDir().mkpath(QFileInfo(path).path());
            // Opening for writing empties an existing file, so a shorter seed leaves no old bytes
            // behind. A directory that could not be created shows up here as a failed open. The
            // first error ends the run, and files written before it stay.
            if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size()) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
                return 1;
            }
            ++written;
        }
    }
    if (stale) {
        std::fprintf(stderr, "%d seed file(s) out of date: run scripts/fuzz --seeds\n", stale);
        return 1;
    }
    // The check message has no conversion in it, so printf ignores written in that case.
    std::printf(checkOnly ? "seed corpora are current\n" : "%d seed files written\n", written);
    return 0;
}
