/*
 * Writes the admission's and the TCP port's counters as metrics, changing neither. A name with
 * several labelled values is declared once by family, and its samples follow under the same name.
 */
#include "app/portmetrics.h"

void writePortMetrics(MetricsWriter &out, const Admission &admission, const TServerSocket::Counters &port)
{
    const Admission::Counters &counters = admission.counters();
    // Falls again as connections close, hence a gauge; the totals further down are counters.
    out.gauge("sketchpad_connections_open", "Connections the relay holds against its limits.", quint64(counters.open));
    out.family("sketchpad_connection_limit", "gauge", "Connections allowed, by limit; 0 means no limit.");
    out.sample("sketchpad_connection_limit", quint64(admission.perAddress()), "limit=\"per_address\"");
    out.sample("sketchpad_connection_limit", quint64(admission.total()), "limit=\"total\"");
    out.family("sketchpad_connections_refused_total", "counter", "Newcomers refused at once, by the limit they met.");
    out.sample("sketchpad_connections_refused_total", counters.refusedPerAddress, "limit=\"per_address\"");
    out.sample("sketchpad_connections_refused_total", counters.refusedTotal, "limit=\"total\"");
    // Counted by the port itself and kept under a name of its own, so refusals by --deny do not
    // mix with those the admission's limits cause.
    out.counter("sketchpad_tcp_denied_total", "TCP newcomers reset at accept, from an address of --deny.",
                port.refusedDenied);
    out.counter("sketchpad_tcp_wakeups_total", "Times the relay's poll loop woke it, for the TCP port and the web port's participants.", port.wakeUps);
    out.counter("sketchpad_accept_pauses_total",
                "Times the TCP port stopped accepting for a moment for want of descriptors.", port.acceptPauses);
}
