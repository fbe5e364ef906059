#include "portmetrics.h"

namespace {

void family(QByteArray &text, const char *name, const char *type, const char *help)
{
    text += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
}

void sample(QByteArray &text, const char *name, quint64 value, const char *labels = nullptr)
{
    text += name;
    if (labels)
        text += QByteArray("{") + labels + '}';
    text += ' ' + QByteArray::number(value) + '\n';
}

} // namespace

QByteArray portMetrics(const Admission &admission, const TServerSocket::Counters &port)
{
    const Admission::Counters &counters = admission.counters();
    QByteArray text;
    family(text, "sketchpad_connections_open", "gauge", "Connections the relay holds against its limits.");
    sample(text, "sketchpad_connections_open", quint64(counters.open));
    family(text, "sketchpad_connection_limit", "gauge", "Connections allowed, by limit; 0 means no limit.");
    sample(text, "sketchpad_connection_limit", quint64(admission.perAddress()), "limit=\"per_address\"");
    sample(text, "sketchpad_connection_limit", quint64(admission.total()), "limit=\"total\"");
    family(text, "sketchpad_connections_refused_total", "counter", "Newcomers refused at once, by the limit they met.");
    sample(text, "sketchpad_connections_refused_total", counters.refusedPerAddress, "limit=\"per_address\"");
    sample(text, "sketchpad_connections_refused_total", counters.refusedTotal, "limit=\"total\"");
    family(text, "sketchpad_tcp_wakeups_total", "counter", "Times the TCP port's poller woke the relay.");
    sample(text, "sketchpad_tcp_wakeups_total", port.wakeUps);
    family(text, "sketchpad_accept_pauses_total", "counter",
           "Times the TCP port stopped accepting for a moment for want of descriptors.");
    sample(text, "sketchpad_accept_pauses_total", port.acceptPauses);
    return text;
}
