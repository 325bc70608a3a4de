// Reads one JSON object of a configuration file by its key path, so that every fault names
// its place ("links[1].transport.port: 70000 is out of range (1 to 65535)").
#ifndef KAVREL_BRIDGE_JSON_READER_H
#define KAVREL_BRIDGE_JSON_READER_H

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cmath>
#include <utility>

namespace kbridge {

// Walks one JSON object by its key path. The first fault is kept; later calls do nothing,
// so that a caller can read every key and check once at the end.
class JsonReader {
public:
    JsonReader(const QJsonObject& object, QString path, QString* error)
        : object_(object), path_(std::move(path)), error_(error) {}

    bool ok() const { return error_->isEmpty(); }
    bool has(const char* key) const { return object_.contains(QLatin1String(key)); }
    QString keyPath(const char* key) const { return where(QLatin1String(key)); }

    void fail(const QString& key, const QString& what) {
        if (ok()) *error_ = QStringLiteral("%1: %2").arg(where(key), what);
    }
    void fail(const char* key, const QString& what) { fail(QLatin1String(key), what); }
    void failHere(const QString& what) {
        if (ok()) *error_ = path_.isEmpty() ? what : QStringLiteral("%1: %2").arg(path_, what);
    }

    void text(const char* key, QString* out, bool allowEmpty = false) {
        const QJsonValue v = take(key);
        if (v.isUndefined() || !ok()) return;
        if (!v.isString()) return fail(key, QStringLiteral("takes a string"));
        if (!allowEmpty && v.toString().isEmpty()) return fail(key, QStringLiteral("is empty"));
        *out = v.toString();
    }

    void integer(const char* key, int* out, qint64 min, qint64 max) {
        const QJsonValue v = take(key);
        if (v.isUndefined() || !ok()) return;
        const double d = v.toDouble();
        if (!v.isDouble() || std::floor(d) != d)
            return fail(key, QStringLiteral("takes a whole number from %1 to %2").arg(min).arg(max));
        if (d < double(min) || d > double(max))
            return fail(key, QStringLiteral("%1 is out of range (%2 to %3)").arg(QString::number(d, 'g', 17)).arg(min).arg(max));
        *out = int(d);
    }

    void boolean(const char* key, bool* out) {
        const QJsonValue v = take(key);
        if (v.isUndefined() || !ok()) return;
        if (!v.isBool()) return fail(key, QStringLiteral("takes true or false"));
        *out = v.toBool();
    }

    void choice(const char* key, QString* out, const QStringList& allowed) {
        QString value;
        text(key, &value);
        if (value.isEmpty() || !ok()) return;
        if (!allowed.contains(value))
            return fail(key, QStringLiteral("'%1' is not one of: %2").arg(value, allowed.join(QStringLiteral(", "))));
        *out = value;
    }

    // A path, relative to `base` unless absolute.
    void file(const char* key, QString* out, const QString& base) {
        QString value;
        text(key, &value);
        if (value.isEmpty() || !ok()) return;
        *out = QFileInfo(value).isAbsolute() ? value : QDir(base).absoluteFilePath(value);
    }

    // A nested object; an empty one when the key is absent.
    QJsonObject object(const char* key) {
        const QJsonValue v = take(key);
        if (v.isUndefined() || !ok()) return {};
        if (!v.isObject()) {
            fail(key, QStringLiteral("takes an object"));
            return {};
        }
        return v.toObject();
    }

    // A reader of a nested object that shares this one's fault.
    JsonReader nested(const char* key) { return JsonReader(object(key), keyPath(key), error_); }

    QJsonArray array(const char* key) {
        const QJsonValue v = take(key);
        if (v.isUndefined() || !ok()) return {};
        if (!v.isArray()) {
            fail(key, QStringLiteral("takes a list"));
            return {};
        }
        return v.toArray();
    }

    // Every key read is taken off; what is left was never expected (a misspelt key).
    void finish() {
        if (ok() && !object_.isEmpty())
            failHere(QStringLiteral("unknown key '%1'").arg(object_.begin().key()));
    }

private:
    QJsonValue take(const char* key) {
        const QString k = QLatin1String(key);
        const QJsonValue v = object_.value(k);
        object_.remove(k);
        if (v.isNull()) return QJsonValue(QJsonValue::Undefined);  // null: the default
        return v;
    }
    QString where(const QString& key) const { return path_.isEmpty() ? key : path_ + QLatin1Char('.') + key; }

    QJsonObject object_;
    QString path_;
    QString* error_;
};

}  // namespace kbridge

#endif
