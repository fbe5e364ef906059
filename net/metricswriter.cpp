/*
 * Builds the metrics text in one growing buffer, where a labelled family takes one family() call
 * and then a sample() for each label set.
 */
#include "net/metricswriter.h"

void MetricsWriter::family(const char *name, const char *type, const char *help)
{
    m_text += QByteArray("# HELP ") + name + ' ' + help + '\n';
    m_text += QByteArray("# TYPE ") + name + ' ' + type + '\n';
}

void MetricsWriter::sample(const char *name, quint64 value, const QByteArray &labels)
{
    m_text += name;
    // Labels reason="behind" with value 3 end the line as {reason="behind"} 3; they go in
    // unescaped.
    if (!labels.isEmpty())
        m_text += '{' + labels + '}';
    m_text += ' ' + QByteArray::number(value) + '\n';
}

void MetricsWriter::gauge(const char *name, const char *help, quint64 value)
{
    family(name, "gauge", help);
    sample(name, value);
}

void MetricsWriter::counter(const char *name, const char *help, quint64 value)
{
    family(name, "counter", help);
    sample(name, value);
}
