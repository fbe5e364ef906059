#include "web/httprequest.h"

#include <algorithm>
#include <array>

namespace {

// Headers whose one value the front acts on: a second one is a head two readers would
// read differently.
const std::array<QByteArray, 5> kSingleHeaders = {
    QByteArrayLiteral("content-length"),
    QByteArrayLiteral("host"),
    QByteArrayLiteral("origin"),
    QByteArrayLiteral("sec-websocket-key"),
    QByteArrayLiteral("sec-websocket-version"),
};

// A character of a token (RFC 9110 §5.6.2), as a header's name must be made of.
bool isTokenChar(char c)
{
    static const QByteArray kSymbols = QByteArrayLiteral("!#$%&'*+-.^_`|~");
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || kSymbols.contains(c);
}

bool isToken(const QByteArray &text)
{
    return !text.isEmpty() && std::all_of(text.cbegin(), text.cend(), isTokenChar);
}

// A control character other than HTAB: NUL, CR, LF and the others may not appear in a
// field's value (RFC 9110 §5.5).
bool hasControl(const QByteArray &value)
{
    return std::any_of(value.cbegin(), value.cend(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

} // namespace

HttpRequest::Parse HttpRequest::parse(const QByteArray &bytes)
{
    // One empty line before the request line is ignored (RFC 9112 §2.2).
    qsizetype start = 0;
    if (bytes.startsWith("\r\n"))
        start = 2;
    else if (bytes.startsWith('\n'))
        start = 1;
    // Found without a copy: a head sent a byte at a time is looked for at every byte.
    const qsizetype end = endOfHead(bytes, start);
    if (end < 0 || end > kMaxHead)
        return end < 0 && bytes.size() < kMaxHead ? Parse::Incomplete : Parse::TooLarge;
    QList<QByteArray> lines = bytes.mid(start, end - start).split('\n');
    // What follows the last LF, and the empty line itself.
    lines.removeLast();
    lines.removeLast();
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    if (lines.isEmpty())
        return Parse::Malformed;
    m_headSize = end;
    return parseLines(lines);
}

qsizetype HttpRequest::endOfHead(const QByteArray &bytes, qsizetype from)
{
    for (;;) {
        const qsizetype newline = bytes.indexOf('\n', from);
        if (newline < 0)
            return -1;
        if (newline == from || (newline == from + 1 && bytes[from] == '\r'))
            return newline + 1;
        from = newline + 1;
    }
}

HttpRequest::Parse HttpRequest::parseLines(const QList<QByteArray> &lines)
{
    const QList<QByteArray> requestLine = lines.front().split(' ');
    if (requestLine.size() != 3 || !isToken(requestLine[0]) || !requestLine[1].startsWith('/')
        || hasControl(requestLine[1]) || !requestLine[2].startsWith("HTTP/1.") || requestLine[2].size() != 8)
        return Parse::Malformed;
    m_method = requestLine[0];
    const QByteArray &target = requestLine[1];
    const qsizetype query = target.indexOf('?');
    m_path = query < 0 ? target : target.left(query);
    m_query = query < 0 ? QByteArray() : target.mid(query + 1);
    m_headers.clear();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        const qsizetype colon = line.indexOf(':');
        // A name is one token: whitespace before the colon, or a line folded onto the
        // last, would let two readers of the same head disagree on what it says.
        const QByteArray name = line.left(colon).toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (colon <= 0 || !isToken(name) || hasControl(value))
            return Parse::Malformed;
        const bool single = std::find(kSingleHeaders.cbegin(), kSingleHeaders.cend(), name) != kSingleHeaders.cend();
        if (single && std::any_of(m_headers.cbegin(), m_headers.cend(), [&](const auto &field) {
                return field.first == name;
            }))
            return Parse::Malformed;
        m_headers.append({name, value});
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

bool HttpRequest::listHas(const QByteArray &name, const QByteArray &token) const
{
    const QByteArray wanted = name.toLower();
    for (const auto &[key, value] : m_headers) {
        if (key != wanted)
            continue;
        for (const QByteArray &item : value.split(',')) {
            if (item.trimmed().compare(token, Qt::CaseInsensitive) == 0)
                return true;
        }
    }
    return false;
}
