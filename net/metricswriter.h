#pragma once

#include <QByteArray>

// Writes figures in Prometheus' text format: each family's HELP and TYPE lines, then its
// samples, one line each. Every part of the relay that shows figures on /metrics writes
// through one of these, so that the format is spelt in one place. Costs one append per
// line; the text grows with the families written.
class MetricsWriter
{
public:
    void family(const char *name, const char *type, const char *help);
    // labels is the text between the braces, such as reason="behind"; empty, there are none.
    void sample(const char *name, quint64 value, const QByteArray &labels = QByteArray());
    // A family of one unlabelled sample.
    void gauge(const char *name, const char *help, quint64 value);
    void counter(const char *name, const char *help, quint64 value);

    const QByteArray &text() const { return m_text; }

private:
    QByteArray m_text;
};
