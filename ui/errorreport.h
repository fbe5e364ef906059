#pragma once

#include <QString>

#include <functional>

// The one place that tells the user about a failure: a modal error box titled with
// the application's title. Tests capture the texts instead of opening boxes.
namespace ErrorReport {

// The text as shown: a full stop is added when the message is not empty and its
// last character sorts after '.'.
QString text(const QString &message);
QString title();
void show(const QString &message);

using Sink = std::function<void(const QString &text)>;
// While a sink is set, show() hands it the text and opens no box.
void setSink(Sink sink);

} // namespace ErrorReport
