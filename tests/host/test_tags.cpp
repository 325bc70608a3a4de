// The tag file: a message that names the file, the line and what is wrong, for every fault.
#include "host_support.h"

#include <QtCore/QTemporaryDir>

namespace {

TEST(TagFile, FaultsNameTheLine) {
    struct Case {
        QByteArray text;
        const char* message;  // after "FILE:"
    };
    const Case cases[] = {
        {"a 2 1 0\n", "1: 4 field(s); a tag is: label area station address count"},
        {"# plant\n\na 18 1 0 1\n", "3: area '18' is no register area (0 to 17)"},
        {"a x 1 0 1\n", "1: area 'x' is no register area (0 to 17)"},
        {"a 2 x 0 1\n", "1: station 'x' is no station number (0 to 255)"},
        {"a 2 1 100 1\n", "1: address '100' lies outside area 2 (words 0 to 99)"},
        {"a 0 1 799 2\n", "1: 2 bits from 799 run past the end of area 0 (800 bits)"},
        {"a 2 1 0 0\n", "1: count '0' is not a number of words (1 or more)"},
        {"a 2 1 0 1\nb=1 2 1 1 1\n", "2: label 'b=1' contains '='"},
        {"a 2 1 0 1\na, 3, 1, 0, 1\n", "2: label 'a' is already used on line 1"},
        {"# nothing\n", " no tags"},
        // An address and a count that add up past the range of an int.
        {"label 2 1 5 2147483647\n", "1: 2147483647 words from 5 run past the end of area 2 (100 words)"},
        {"label 2 1 5 99999999999\n", "1: count '99999999999' is not a number of words (1 or more)"},
        // A NUL byte is no end of the file.
        {QByteArray("a 2 1 0 1\nb 2 1") + QByteArray(1, '\0') + QByteArray(" 1 1\nc 2 1 2 1\n"), "2: a NUL byte; a tag file is text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        QVector<kavrel::Tag> tags;
        QString error;
        EXPECT_FALSE(kavrel::parseTags(c.text, QStringLiteral("plant.tags"), &tags, &error));
        EXPECT_TRUE(error.startsWith(QStringLiteral("plant.tags:") + QLatin1String(c.message))) << error.toStdString();
    }
}

TEST(TagFile, GoodLinesAndTheFileReader) {
    QVector<kavrel::Tag> tags;
    QString error;
    ASSERT_TRUE(kavrel::parseTags("a 2 1 0 1   # counter\n\nb,12,3,28,2\nbits 0 1 8 8\n", QStringLiteral("t"), &tags, &error))
        << error.toStdString();
    ASSERT_EQ(tags.size(), 3);
    EXPECT_EQ(tags[1].label, QStringLiteral("b"));
    EXPECT_EQ(tags[1].station, 3);
    EXPECT_EQ(tags[1].address, 28);
    EXPECT_EQ(tags[1].count, 2);
    EXPECT_EQ(tags[1].line, 3);
    EXPECT_EQ(tags[1].valueBytes(), 4);
    EXPECT_EQ(tags[2].valueBytes(), 8);
    EXPECT_EQ(tags[2].type, kavrel::TagType::Raw);

    EXPECT_FALSE(kavrel::readTagFile(QStringLiteral("/nonexistent/tags.txt"), &tags, &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("cannot read the tag file /nonexistent/tags.txt"))) << error.toStdString();

    // Through a Link: the message of the file, and the tags of other stations left out in the
    // fixed model.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("plant.tags"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("a 2 1 0 1\nother 2 2 0 1\n");
    f.close();
    kavrel::LinkConfig c = hosttest::config(hosttest::Mode::Block);
    c.tags.clear();
    c.tagFile = path;
    kavrel::Link link;
    ASSERT_TRUE(link.setConfig(c, &error)) << error.toStdString();
    EXPECT_EQ(link.tags().size(), 1);
    EXPECT_EQ(link.leftOutTags(), QStringList{QStringLiteral("other")});
    f.open(QIODevice::WriteOnly);
    f.write("a 2 1 0 1\nfar 12 1 40 1\n");
    f.close();
    EXPECT_FALSE(link.setConfig(c, &error));
    EXPECT_TRUE(error.startsWith(path + QStringLiteral(":2: tag 'far' (area 12, word 40) lies beyond what block frames carry")))
        << error.toStdString();
}

}  // namespace
