// Reads CSV text back with libcsv's parser in strict mode, for the tests of the value log.
#ifndef KAVREL_CSV_READ_H
#define KAVREL_CSV_READ_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QStringList>

#include <csv.h>

#include <gtest/gtest.h>

// The rows of `text`, each a list of its fields (UTF-8); a fault of the format fails the test.
inline QList<QStringList> parseCsv(const QByteArray& text) {
    struct Rows {
        QList<QStringList> rows;
        QStringList row;
    } rows;
    auto onField = [](void* field, size_t size, void* data) {
        static_cast<Rows*>(data)->row << QString::fromUtf8(static_cast<const char*>(field), int(size));
    };
    auto onRow = [](int, void* data) {
        Rows* r = static_cast<Rows*>(data);
        r->rows << r->row;
        r->row.clear();
    };
    csv_parser parser;
    EXPECT_EQ(csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI), 0);
    EXPECT_EQ(csv_parse(&parser, text.constData(), size_t(text.size()), onField, onRow, &rows), size_t(text.size()))
        << csv_strerror(csv_error(&parser));
    EXPECT_EQ(csv_fini(&parser, onField, onRow, &rows), 0);
    csv_free(&parser);
    return rows.rows;
}

#endif
