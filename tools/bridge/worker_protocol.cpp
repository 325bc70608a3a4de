#include "worker_protocol.h"

#include <QtCore/QJsonDocument>

namespace kbridge {

QByteArray encodeLine(const QJsonObject& message) {
    QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact);
    line += '\n';
    return line;
}

bool LineReader::next(QByteArray* line) {
    const int end = buffer_.indexOf('\n', start_);
    if (end < 0) {
        if (buffer_.size() - start_ > max_) {
            overflowed_ = true;
            buffer_.clear();
            start_ = 0;
        } else if (start_ > 0) {
            buffer_.remove(0, start_);
            start_ = 0;
        }
        return false;
    }
    *line = buffer_.mid(start_, end - start_);
    start_ = end + 1;
    return true;
}

}  // namespace kbridge
