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

// Walks one JSON object by its key path. Every fault goes to the shared list, so that a
// file's faults are all told at once; a check that needs several keys runs only while ok(),
// so that one fault is not told again as the faults it causes.
class JsonReader {
public:
    JsonReader(const QJsonObject& object, QString path, QStringList* faults)
        : object_(object), path_(std::move(path)), faults_(faults), base_(faults->size()) {}

    // No fault in this object (nested ones included) so far.
    bool ok() const { return faults_->size() == base_; }
    bool has(const char* key) const { return object_.contains(QLatin1String(key)); }
    QString keyPath(const char* key) const { return where(QLatin1String(key)); }
    const QString& path() const { return path_; }

    void fail(const QString& key, const QString& what) { faults_->append(QStringLiteral("%1: %2").arg(where(key), what)); }
    void fail(const char* key, const QString& what) { fail(QLatin1String(key), what); }
    void failHere(const QString& what) { faults_->append(path_.isEmpty() ? what : QStringLiteral("%1: %2").arg(path_, what)); }

    // Each reads one key into *out, which keeps its default when the key is absent or null.
    // False only for a fault of the key.
    bool text(const char* key, QString* out, bool allowEmpty = false) {
        const QJsonValue v = take(key);
        if (v.isUndefined()) return true;
        if (!v.isString()) return fail(key, QStringLiteral("takes a string")), false;
        if (!allowEmpty && v.toString().isEmpty()) return fail(key, QStringLiteral("is empty")), false;
        *out = v.toString();
        return true;
    }

    bool integer(const char* key, int* out, qint64 min, qint64 max) {
        const QJsonValue v = take(key);
        if (v.isUndefined()) return true;
        const double d = v.toDouble();
        if (!v.isDouble() || std::floor(d) != d)
            return fail(key, QStringLiteral("takes a whole number from %1 to %2").arg(min).arg(max)), false;
        if (d < double(min) || d > double(max))
            return fail(key, QStringLiteral("%1 is out of range (%2 to %3)").arg(QString::number(d, 'g', 17)).arg(min).arg(max)), false;
        *out = int(d);
        return true;
    }

    bool boolean(const char* key, bool* out) {
        const QJsonValue v = take(key);
        if (v.isUndefined()) return true;
        if (!v.isBool()) return fail(key, QStringLiteral("takes true or false")), false;
        *out = v.toBool();
        return true;
    }

    bool choice(const char* key, QString* out, const QStringList& allowed) {
        QString value;
        if (!text(key, &value)) return false;
        if (value.isEmpty()) return true;
        if (!allowed.contains(value))
            return fail(key, QStringLiteral("'%1' is not one of: %2").arg(value, allowed.join(QStringLiteral(", ")))), false;
        *out = value;
        return true;
    }

    // A setting by its name, read by one of the tools' readers of link settings
    // (link_settings.h), whose words follow the key: "parity: takes none, even, ..., not 'x'".
    template <typename T>
    bool setting(const char* key, bool (*read)(const QString&, T*, QString*), T* out) {
        QString value;
        if (!text(key, &value)) return false;
        if (value.isEmpty()) return true;
        QString why;
        if (!read(value, out, &why)) return fail(key, why), false;
        return true;
    }

    // A key that this reader refuses for `why`; true when the object does not hold it.
    bool refuse(const char* key, const QString& why) {
        if (take(key).isUndefined()) return true;
        fail(key, why);
        return false;
    }

    // A path, relative to `base` unless absolute.
    bool file(const char* key, QString* out, const QString& base) {
        QString value;
        if (!text(key, &value)) return false;
        if (!value.isEmpty()) *out = QFileInfo(value).isAbsolute() ? value : QDir(base).absoluteFilePath(value);
        return true;
    }

    // A nested object; an empty one when the key is absent or of another kind.
    QJsonObject object(const char* key) {
        const QJsonValue v = take(key);
        if (v.isUndefined()) return {};
        if (!v.isObject()) {
            fail(key, QStringLiteral("takes an object"));
            return {};
        }
        return v.toObject();
    }

    // A reader of a nested object that adds to this one's faults.
    JsonReader nested(const char* key) { return JsonReader(object(key), keyPath(key), faults_); }

    QJsonArray array(const char* key) {
        const QJsonValue v = take(key);
        if (v.isUndefined()) return {};
        if (!v.isArray()) {
            fail(key, QStringLiteral("takes a list"));
            return {};
        }
        return v.toArray();
    }

    // Every key read is taken off; what is left was never expected (a misspelt key).
    void finish() {
        for (auto it = object_.begin(); it != object_.end(); ++it) failHere(QStringLiteral("unknown key '%1'").arg(it.key()));
        object_ = QJsonObject();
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
    QStringList* faults_;
    int base_;
};

}  // namespace kbridge

#endif
