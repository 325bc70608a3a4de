// The tag file: one tag a line, "label area station address count", separated by blanks
// or commas; '#' starts a comment.
#ifndef KAVREL_POLL_TAG_FILE_H
#define KAVREL_POLL_TAG_FILE_H

#include <QtCore/QString>
#include <QtCore/QVector>

namespace kpoll {

struct Tag {
    QString label;
    int area = 0;     // 0 and 1 bit areas, 2 to 17 word areas
    int station = 0;  // 0 to 255
    int address = 0;  // bit or word number inside the area
    int count = 1;    // bits or words
    int line = 0;     // where the tag stands in its file

    bool isBit() const { return area == 0 || area == 1; }
};

// Parses the text of a tag file. On a fault returns false with "FILE:LINE: what is wrong".
bool parseTags(const QString& text, const QString& fileName, QVector<Tag>* tags, QString* error);
bool readTagFile(const QString& path, QVector<Tag>* tags, QString* error);

}  // namespace kpoll

#endif
