#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QWebSocket>

// Debian's Chromium, headless, with one page driven over the DevTools protocol: a
// WebSocket to the browser, one session attached to the page, commands answered in
// turn. Every wait is bounded; a failure is kept in error() and every later call fails.
class Chromium : public QObject
{
public:
    static constexpr int kStartMs = 30000;
    static constexpr int kCallMs = 15000;

    Chromium() = default;
    ~Chromium() override;

    // Starts the browser on a fresh profile, with moreArguments after its own, and opens
    // a blank page.
    bool start(const QStringList &moreArguments = {});
    // Sends a command to the page and returns its result, or an empty object on failure.
    QJsonObject call(const QString &method, const QJsonObject &params = QJsonObject());
    // The value of a JavaScript expression in the page (promises are awaited); undefined
    // when it throws.
    QJsonValue evaluate(const QString &expression);
    const QString &error() const { return m_error; }

private:
    QJsonObject send(const QString &method, const QJsonObject &params, const QString &session);
    bool fail(const QString &error);

    QTemporaryDir m_profile;
    QProcess m_process;
    QWebSocket m_link;
    QString m_session;
    int m_nextId = 1;
    QHash<int, QJsonObject> m_answers;
    QString m_error;
};
