// The capture writer: records read back with their header, time, flags and the reason of a
// dropped reply, as classic pcap of the user link type; files that cannot be written, and a
// write that fails, give a message and lose nothing already written.
#include "capture_writer.h"
#include "support/frames.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using testhost::bytes;
using testhost::hex;
using namespace std::chrono_literals;

class CaptureTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
};

TEST_F(CaptureTest, RecordsReadBackWithHeaderTimeAndFlags) {
    kavcap::CaptureWriter w;
    ASSERT_TRUE(w.open(path("a.pcap"))) << w.errorString().toStdString();
    const auto t0 = kavcap::Clock::time_point(std::chrono::seconds(1700000000)) + 250us;
    kavcap::CaptureRecord r;
    r.time = t0;
    r.frame = bytes("0A 05 00 30 3F 00");
    r.channel = 0x0102;
    ASSERT_TRUE(w.write(r));
    ASSERT_TRUE(w.writeReply(kavcap::Format::Descriptor, QByteArray()));
    ASSERT_TRUE(w.writeReply(kavcap::Format::Block, QByteArray(30, '\1'), 7));
    ASSERT_TRUE(w.writeReply(kavcap::Format::Block, testhost::reply()));
    // Replies the host threw away, each with its reason; a short one is incomplete too.
    ASSERT_TRUE(w.writeDropped(kavcap::Format::Block, testhost::reply(), kavcap::DropReason::EchoMismatch, 3));
    ASSERT_TRUE(w.writeDropped(kavcap::Format::Descriptor, QByteArray(20, '\2'), kavcap::DropReason::Stale));
    ASSERT_TRUE(w.writeDropped(kavcap::Format::Block, testhost::reply(), kavcap::DropReason::Late));
    EXPECT_EQ(w.records(), 7);

    // Every record is in the file before the writer closes it.
    QVector<kavcap::CaptureRecord> back;
    QString error;
    ASSERT_TRUE(kavcap::readCapture(path("a.pcap"), &back, &error)) << error.toStdString();
    ASSERT_EQ(back.size(), 7);
    EXPECT_EQ(back[0].time, t0);
    EXPECT_EQ(back[0].direction, kavcap::Direction::Request);
    EXPECT_EQ(back[0].channel, 0x0102);
    EXPECT_EQ(hex(back[0].frame), "0A 05 00 30 3F 00");
    EXPECT_EQ(back[1].direction, kavcap::Direction::Reply);
    EXPECT_EQ(back[1].format, kavcap::Format::Descriptor);
    EXPECT_EQ(back[1].flags, kavcap::TimedOut);
    EXPECT_TRUE(back[1].frame.isEmpty());
    EXPECT_EQ(back[2].flags, kavcap::Incomplete);
    EXPECT_EQ(back[2].channel, 7);
    EXPECT_EQ(back[3].flags, 0);
    EXPECT_EQ(back[3].frame.size(), 64);
    EXPECT_LE(std::chrono::abs(back[3].time - kavcap::Clock::now()), 60s);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(back[i].dropReason, kavcap::DropReason::None) << i;
    EXPECT_EQ(back[4].direction, kavcap::Direction::Reply);
    EXPECT_EQ(back[4].flags, kavcap::Dropped);
    EXPECT_EQ(back[4].dropReason, kavcap::DropReason::EchoMismatch);
    EXPECT_EQ(back[4].channel, 3);
    EXPECT_EQ(back[4].frame, testhost::reply());
    EXPECT_EQ(back[5].flags, kavcap::Dropped | kavcap::Incomplete);
    EXPECT_EQ(back[5].dropReason, kavcap::DropReason::Stale);
    EXPECT_EQ(back[5].format, kavcap::Format::Descriptor);
    EXPECT_EQ(back[6].dropReason, kavcap::DropReason::Late);
    EXPECT_STREQ(kavcap::dropReasonName(back[6].dropReason), "late");

    // The file is classic pcap with the user link type, record header in front.
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(path("a.pcap").toLocal8Bit().constData(), errbuf);
    ASSERT_NE(p, nullptr) << errbuf;
    EXPECT_EQ(pcap_datalink(p), DLT_USER5);
    EXPECT_EQ(pcap_major_version(p), 2);
    pcap_pkthdr* h;
    const u_char* data;
    ASSERT_EQ(pcap_next_ex(p, &h, &data), 1);
    EXPECT_EQ(hex(QByteArray(reinterpret_cast<const char*>(data), int(h->caplen))),
              "01 00 00 00 01 02 00 00 0A 05 00 30 3F 00");
    // A dropped reply: flag 0x04 in byte 3, the reason in byte 6.
    for (int i = 1; i < 5; ++i) ASSERT_EQ(pcap_next_ex(p, &h, &data), 1);
    EXPECT_EQ(hex(QByteArray(reinterpret_cast<const char*>(data), 8)), "01 01 00 04 00 03 01 00");
    pcap_close(p);
}

TEST_F(CaptureTest, FilesThatCannotBeWrittenGiveAMessage) {
    struct Row {
        const char* what;
        QString file;
        const char* message;
    };
    const Row rows[] = {
        {"missing folder", path("no/such/folder/x.pcap"), "No such file or directory"},
        {"a folder", dir.path(), "Is a directory"},
        {"full device", QStringLiteral("/dev/full"), "No space left on device"},
        {"no name", QString(), "without a name"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        kavcap::CaptureWriter w;
        EXPECT_FALSE(w.open(row.file));
        EXPECT_FALSE(w.isOpen());
        EXPECT_NE(w.errorString().toStdString().find(row.message), std::string::npos) << w.errorString().toStdString();
        if (!row.file.isEmpty()) {
            EXPECT_NE(w.errorString().toStdString().find(row.file.toStdString()), std::string::npos)
                << w.errorString().toStdString();
        }
        EXPECT_FALSE(w.writeRequest(kavcap::Format::Block, bytes("0A 05 00 30 3F 00")));
    }
    kavcap::CaptureWriter closed;
    EXPECT_FALSE(closed.writeRequest(kavcap::Format::Block, bytes("0A")));
    EXPECT_EQ(closed.errorString().toStdString(), "the capture file is not open");
}

// A file that stops growing (here a file-size limit, as a full disk would) fails the write
// that meets it with a message and closes the file; the records before it stay readable.
TEST_F(CaptureTest, AWriteThatFailsClosesTheFileAndKeepsEarlierRecords) {
    const QString file = path("limited.pcap");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{400, 400};
        setrlimit(RLIMIT_FSIZE, &limit);
        kavcap::CaptureWriter w;
        if (!w.open(file)) _exit(10);
        int written = 0;
        while (w.writeReply(kavcap::Format::Block, testhost::reply()) && written < 100) ++written;
        const bool message = w.errorString().contains(QStringLiteral("File too large")) && w.errorString().contains(file);
        const bool refused = !w.isOpen() && !w.writeReply(kavcap::Format::Block, testhost::reply());
        _exit(written >= 1 && written < 100 && message && refused ? 100 + written : 11);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int written = WEXITSTATUS(status) - 100;
    ASSERT_GE(written, 1) << "child status " << WEXITSTATUS(status);
    QVector<kavcap::CaptureRecord> back;
    QString error;
    // The last record may have been cut by the limit: libpcap then reports a short file.
    kavcap::readCapture(file, &back, &error);
    EXPECT_EQ(back.size(), written) << error.toStdString();
}

}  // namespace
