#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

// The head of one HTTP/1.x request, as far as the relay's web front needs it, read
// strictly (RFC 9112): where two readers of the same head could disagree on what it
// says (a name that is not one token, a folded line, a control character in a value,
// two values of a header read as one), the head is malformed and refused, never
// guessed at. One empty line before the request line is skipped, and a bare LF ends a
// line as CRLF does, so that a client that sends either is answered at once rather
// than left to its head's deadline. Costs one pass over the head and a copy of its
// fields.
class HttpRequest
{
public:
    // Longest request head (request line, headers and the empty line) taken.
    static constexpr qsizetype kMaxHead = 8 * 1024;

    enum class Parse { Incomplete, Complete, TooLarge, Malformed };

    // Reads a head from the start of bytes, which may hold more than the head.
    Parse parse(const QByteArray &bytes);

    // The bytes of the head, its empty line included.
    qsizetype headSize() const { return m_headSize; }
    const QByteArray &method() const { return m_method; }
    // The target's path, without its query.
    const QByteArray &path() const { return m_path; }
    // The target's text after its first '?', empty when it has none; bounded by the head's size.
    const QByteArray &query() const { return m_query; }
    // The value of the header called name (compared without case), trimmed; empty when
    // there is none. Headers the front decides on by their one value (Host, Origin,
    // Sec-WebSocket-Key, Sec-WebSocket-Version) are never given twice.
    QByteArray header(const QByteArray &name) const;
    // Whether the comma-separated lists of every header called name hold token
    // (compared without case), as for Connection and Upgrade.
    bool listHas(const QByteArray &name, const QByteArray &token) const;

private:
    // Just past the first empty line (LF or CRLF) from from on; -1 when there is none yet.
    static qsizetype endOfHead(const QByteArray &bytes, qsizetype from);
    Parse parseLines(const QList<QByteArray> &lines);

    qsizetype m_headSize = 0;
    QByteArray m_method;
    QByteArray m_path;
    QByteArray m_query;
    QList<QPair<QByteArray, QByteArray>> m_headers;
};
