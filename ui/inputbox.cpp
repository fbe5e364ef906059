/*
 * Builds a small dialog on the stack and runs it in a nested event loop, so the caller waits and
 * gets the answer as a plain return value.
 */
#include "ui/inputbox.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

constexpr int kMaxAnswerLength = 255;

} // namespace

QString InputBox(const QString &caption, const QString &prompt, const QString &defaultText)
{
    QDialog dialog(nullptr, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                                | Qt::WindowCloseButtonHint);
    dialog.setWindowTitle(caption);

    auto *label = new QLabel(prompt, &dialog);
    auto *edit = new QLineEdit(&dialog);
    // Set before the text, so a default of more than 255 characters is cut in the field.
    edit->setMaxLength(kMaxAnswerLength);
    edit->setText(defaultText);
    edit->selectAll();
    edit->setMinimumWidth(220);
    label->setBuddy(edit);

    auto *ok = new QPushButton(QStringLiteral("OK"), &dialog);
    auto *cancel = new QPushButton(QStringLiteral("Cancel"), &dialog);
    ok->setDefault(true);
    QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
    QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    buttons->addStretch();
    auto *layout = new QVBoxLayout(&dialog);
    layout->addWidget(label);
    layout->addWidget(edit);
    layout->addLayout(buttons);
    // Ties the dialog to its layout's size hint, so the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    edit->setFocus();
    // Confirming an emptied field returns an empty string, not defaultText; cancelling returns
    // defaultText as passed in, without the field's length limit.
    return dialog.exec() == QDialog::Accepted ? edit->text() : defaultText;
}
