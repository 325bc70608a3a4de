/*
 * A dialog that keeps its typed text and the bytes to write in step. Every change of the text runs
 * check(), which parses it and sets bytes_, valid_, the problem text and the Write button
 * together. The dialog sends nothing itself: once it is accepted, its user takes the result from
 * bytes().
 */
#include "value_editor.h"
#include "value_text.h"

#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

namespace kwb {

ValueEditor::ValueEditor(const kavrel::Tag& tag, const QByteArray& current, QWidget* parent)
    : QDialog(parent), tag_(tag) {
    setWindowTitle(tr("Write %1").arg(tag.label));
    // The 0 asks for all elements; a shortened list would end in ", …" inside the editable text.
    edit_ = new QLineEdit(valueText(tag, current, 0, true));
    edit_->setObjectName(QStringLiteral("value"));
    problem_ = new QLabel;
    problem_->setObjectName(QStringLiteral("problem"));
    problem_->setStyleSheet(QStringLiteral("color: #a00000"));
    problem_->setWordWrap(true);
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttons_->button(QDialogButtonBox::Ok)->setText(tr("Write"));

    auto* form = new QFormLayout;
    form->addRow(tr("Tag"), new QLabel(QStringLiteral("%1 (station %2, area %3, address %4, %5 × %6)")
                                           .arg(tag.label)
                                           .arg(tag.station)
                                           .arg(tag.area)
                                           .arg(tag.address)
                                           .arg(tag.count)
                                           .arg(typeName(tag))));
    if (!tag.description.isEmpty()) form->addRow(tr("Description"), new QLabel(tag.description));
    // The row also appears for a tag without limits, to show its unit.
    if (tag.hasLimits() || !tag.unit.isEmpty())
        form->addRow(tr("Limits"), new QLabel(tag.hasLimits() ? tr("%1 to %2 %3").arg(tag.minimum).arg(tag.maximum).arg(tag.unit)
                                                             : tr("none (unit %1)").arg(tag.unit)));
    form->addRow(tr("Now"), new QLabel(current.isEmpty() ? tr("not read yet") : valueWithUnit(tag, current)));
    form->addRow(tr("Write"), edit_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(problem_);
    layout->addWidget(buttons_);

    connect(edit_, &QLineEdit::textChanged, this, &ValueEditor::check);
    // Closes as accepted only if the last check passed.
    connect(buttons_, &QDialogButtonBox::accepted, this, [this] {
        if (valid_) accept();
    });
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // The initial text was set before the signal was connected, so it needs a check of its own.
    check();
    edit_->selectAll();
}

// A changed text is checked before this returns, so isValid() and problem() can be read straight
// after.
void ValueEditor::setText(const QString& text) { edit_->setText(text); }

QString ValueEditor::problem() const { return problem_->text(); }

// parseValue() fills bytes_ only on success. After a bad text the bytes of the last good one
// remain, so valid_ must be asked first.
void ValueEditor::check() {
    QString error;
    valid_ = parseValue(tag_, edit_->text(), &bytes_, &error);
    problem_->setText(valid_ ? QString() : error);
    buttons_->button(QDialogButtonBox::Ok)->setEnabled(valid_);
}

}  // namespace kwb
