#pragma once

#include <QString>

// Asks for one line of text in a modal dialog. Returns the text when the user
// confirms, defaultText when the dialog is cancelled or closed.
QString InputBox(const QString &caption, const QString &prompt, const QString &defaultText);
