#pragma once

#include <QString>

#include <functional>

// The one place that tells the user about a failure: an error box titled with the
// application's title. Boxes open without waiting for the user (no nested event
// loops, however many failures arrive), and a ReportQueue decides which texts get
// one. Tests capture the texts instead of opening boxes.
namespace ErrorReport {

// The text as shown: a full stop is added when the message is not empty and its
// last character sorts after '.'.
QString text(const QString &message);
QString title();
// Returns at once; the box, if the text gets one, stays until the user closes it.
// afterwards, if given, runs once the user has closed the box showing the text (at
// once when it gets none, or when a sink takes it).
void show(const QString &message, std::function<void()> afterwards = {});

using Sink = std::function<void(const QString &text)>;
// While a sink is set, show() hands it every text and opens no box.
void setSink(Sink sink);

} // namespace ErrorReport
