#include "web/httprequest.h"

namespace {

const QByteArray kEndOfHead = QByteArrayLiteral("\r\n\r\n");

} // namespace

HttpRequest::Parse HttpRequest::parse(const QByteArray &bytes)
{
    const qsizetype end = bytes.indexOf(kEndOfHead);
    if (end < 0 || end + kEndOfHead.size() > kMaxHead)
        return end < 0 && bytes.size() < kMaxHead ? Parse::Incomplete : Parse::TooLarge;

    const QList<QByteArray> lines = bytes.left(end).split('\n');
    const QList<QByteArray> requestLine = lines.front().trimmed().split(' ');
    if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1.") || !requestLine[1].startsWith('/'))
        return Parse::Malformed;
    m_headSize = end + kEndOfHead.size();
    m_method = requestLine[0];
    const QByteArray &target = requestLine[1];
    const qsizetype query = target.indexOf('?');
    m_path = query < 0 ? target : target.left(query);
    m_headers.clear();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            return Parse::Malformed;
        // A name is one token: whitespace before the colon, or a line folded onto the
        // last, would let two readers of the same head disagree on what it says.
        const QByteArray name = line.left(colon);
        if (name.contains(' ') || name.contains('\t') || name.contains('\r'))
            return Parse::Malformed;
        m_headers.append({name.toLower(), line.mid(colon + 1).trimmed()});
    }
    return Parse::Complete;
}

QByteArray HttpRequest::header(const QByteArray &name) const
{
    const QByteArray wanted = name.toLower();
    for (const auto &[key, value] : m_headers) {
        if (key == wanted)
            return value;
    }
    return QByteArray();
}
