/*
 * Runs a headless Chromium and drives one page in it over a WebSocket. start() launches the
 * process, waits for the browser to write its port and path into the profile folder, connects
 * there, then creates a page and attaches a session to it. After that each command goes through
 * send(), which numbers it and runs the event loop until the socket handler has filed the answer
 * with that number. The first failure is stored in m_error, and from then on send() refuses to do
 * anything.
 */
#include "tests/web/chromium.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTest>

#include <csignal>
#include <sys/prctl.h>

Chromium::~Chromium()
{
    // A browser that closes itself takes its helper processes along before the profile
    // folder goes.
    if (m_link.state() == QAbstractSocket::ConnectedState) {
        // Id 0 can't clash with a command from send(), whose numbers start at 1. Nobody waits for
        // this answer; the end of the process is the answer.
        m_link.sendTextMessage(QStringLiteral("{\"id\":0,\"method\":\"Browser.close\"}"));
        // waitForFinished() below doesn't serve the socket, so the message has to be pushed out
        // now.
        m_link.flush();
    }
    if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    // The message handler writes to m_answers, which is destroyed before m_link, so the link is
    // cut while both still exist.
    m_link.abort();
}

// Keeps the first error, since later ones are mostly its consequences. The constant false lets
// callers report and return in one statement.
bool Chromium::fail(const QString &error)
{
    if (m_error.isEmpty())
        m_error = error;
    return false;
}

bool Chromium::start(const QStringList &moreArguments)
{
    if (!m_profile.isValid())
        return fail(QStringLiteral("no temporary profile folder"));
    // Nothing but the pages the tests open: no updates, no sync, no other host.
    m_process.setProgram(QStringLiteral("chromium"));
    // Port 0 makes the browser choose a free port, so parallel runs don't collide; the real number
    // is read from the profile folder below.
    m_process.setArguments(QStringList{
        QStringLiteral("--headless"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
        QStringLiteral("--disable-quic"), QStringLiteral("--no-first-run"),
        QStringLiteral("--disable-background-networking"), QStringLiteral("--disable-component-update"),
        QStringLiteral("--disable-sync"), QStringLiteral("--disable-extensions"),
        QStringLiteral("--user-data-dir=") + m_profile.path(), QStringLiteral("--remote-debugging-address=127.0.0.1"),
        QStringLiteral("--remote-debugging-port=0"), QStringLiteral("--window-size=800,600"),
    } + moreArguments + QStringList{QStringLiteral("about:blank")});
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.setStandardErrorFile(QProcess::nullDevice());
    // The browser ends with the test, however the test ends.
    m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    m_process.start();
    if (!m_process.waitForStarted(kStartMs))
        return fail(QStringLiteral("chromium did not start: ") + m_process.errorString());

    // The browser writes its DevTools port and path once it listens.
    QFile active(QDir(m_profile.path()).filePath(QStringLiteral("DevToolsActivePort")));
    QList<QByteArray> lines;
    // The file may not exist yet or may be only partly written, so it's opened afresh on each try
    // until both the port line and a non-empty path line are there.
    const bool listening = QTest::qWaitFor([&] {
        if (!active.open(QIODevice::ReadOnly))
            return false;
        lines = active.readAll().split('\n');
        active.close();
        return lines.size() >= 2 && !lines[1].isEmpty();
    }, kStartMs);
    if (!listening)
        return fail(QStringLiteral("chromium did not open its DevTools port"));

    // Answers carry the id of their command; messages without one are events and are dropped.
    // Connected before the link opens, so nothing can arrive unheard.
    connect(&m_link, &QWebSocket::textMessageReceived, this, [this](const QString &text) {
        const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
        if (message.contains(QStringLiteral("id")))
            m_answers.insert(message.value(QStringLiteral("id")).toInt(), message);
    });
    m_link.open(QUrl(QStringLiteral("ws://127.0.0.1:%1%2")
                         .arg(QString::fromLatin1(lines[0].trimmed()), QString::fromLatin1(lines[1].trimmed()))));
    if (!QTest::qWaitFor([this] { return m_link.state() == QAbstractSocket::ConnectedState; }, kStartMs))
        return fail(QStringLiteral("no DevTools link: ") + m_link.errorString());

    // These two commands address the browser itself, hence the empty session. If the first fails,
    // the second returns an empty object at once, so the single check of m_session covers both.
    const QJsonObject target = send(QStringLiteral("Target.createTarget"),
                                    {{QStringLiteral("url"), QStringLiteral("about:blank")}}, QString());
    // With flatten, commands for the page use this same socket and are told apart by their
    // sessionId.
    const QJsonObject attached = send(QStringLiteral("Target.attachToTarget"),
                                      {{QStringLiteral("targetId"), target.value(QStringLiteral("targetId"))},
                                       {QStringLiteral("flatten"), true}},
                                      QString());
    m_session = attached.value(QStringLiteral("sessionId")).toString();
    if (m_session.isEmpty())
        return fail(QStringLiteral("no page session: ") + m_error);
    return true;
}

QJsonObject Chromium::send(const QString &method, const QJsonObject &params, const QString &session)
{
    if (!m_error.isEmpty())
        return QJsonObject();
    const int id = m_nextId++;
    QJsonObject command{{QStringLiteral("id"), id}, {QStringLiteral("method"), method},
                        {QStringLiteral("params"), params}};
    if (!session.isEmpty())
        command.insert(QStringLiteral("sessionId"), session);
    m_link.sendTextMessage(QString::fromUtf8(QJsonDocument(command).toJson(QJsonDocument::Compact)));
    // Waiting here runs the event loop, which is what lets the handler receive the answer. Code
    // driven by that loop can therefore run in the middle of a call.
    if (!QTest::qWaitFor([&] { return m_answers.contains(id); }, kCallMs)) {
        fail(method + QStringLiteral(": no answer"));
        return QJsonObject();
    }
    const QJsonObject answer = m_answers.take(id);
    // A command the browser rejects counts as a failure of the link and blocks all later calls,
    // unlike a script that throws in evaluate().
    if (answer.contains(QStringLiteral("error"))) {
        fail(method + QStringLiteral(": ") +
             QString::fromUtf8(QJsonDocument(answer.value(QStringLiteral("error")).toObject()).toJson()));
        return QJsonObject();
    }
    return answer.value(QStringLiteral("result")).toObject();
}

QJsonObject Chromium::call(const QString &method, const QJsonObject &params)
{
    return send(method, params, m_session);
}

// returnByValue asks for the value itself as JSON instead of a handle to an object in the page.
QJsonValue Chromium::evaluate(const QString &expression)
{
    const QJsonObject result = call(QStringLiteral("Runtime.evaluate"),
                                    {{QStringLiteral("expression"), expression},
                                     {QStringLiteral("returnByValue"), true},
                                     {QStringLiteral("awaitPromise"), true}});
    // A script that throws (say, before the page has loaded) has no value; the link is fine.
    if (result.contains(QStringLiteral("exceptionDetails")))
        return QJsonValue();
    // send() has already unwrapped the outer result; this inner one describes the script's value.
    // After a failed call both lookups find nothing and the value is undefined.
    return result.value(QStringLiteral("result")).toObject().value(QStringLiteral("value"));
}
