#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

// The head of one HTTP/1.x request, as far as the relay's web front needs it.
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
    // The value of the first header called name (compared without case), trimmed; empty
    // when there is none.
    QByteArray header(const QByteArray &name) const;

private:
    qsizetype m_headSize = 0;
    QByteArray m_method;
    QByteArray m_path;
    QList<QPair<QByteArray, QByteArray>> m_headers;
};
