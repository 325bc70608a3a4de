// The editor that a double click on a writable tag opens: the value is checked against the
// tag's type as it is typed, and OK queues the write.
#ifndef KAVREL_WORKBENCH_VALUE_EDITOR_H
#define KAVREL_WORKBENCH_VALUE_EDITOR_H

#include "kavrel_host.h"

#include <QtWidgets/QDialog>

QT_BEGIN_NAMESPACE
class QDialogButtonBox;
class QLabel;
class QLineEdit;
QT_END_NAMESPACE

namespace kwb {

class ValueEditor : public QDialog {
    Q_OBJECT
public:
    ValueEditor(const kavrel::Tag& tag, const QByteArray& current, QWidget* parent = nullptr);

    void setText(const QString& text);
    // The bytes to write; valid while the text is good.
    QByteArray bytes() const { return bytes_; }
    bool isValid() const { return valid_; }
    QString problem() const;
    const kavrel::Tag& tag() const { return tag_; }

private:
    void check();

    kavrel::Tag tag_;
    QLineEdit* edit_;
    QLabel* problem_;
    QDialogButtonBox* buttons_;
    QByteArray bytes_;
    bool valid_ = false;
};

}  // namespace kwb

#endif
