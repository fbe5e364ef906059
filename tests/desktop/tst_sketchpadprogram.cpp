// The sketchpad program's command line, run without a display that answers: what it
// answers and how it ends. A window it tried to open would end it in Qt's abort instead.

#include <QProcess>
#include <QtTest>

namespace {

constexpr int kRunMs = 20000;

} // namespace

// Qt Test runs withoutDisplay() once per row of its _data() function, so a new case is a new row;
// each row starts the built program afresh.
class TestSketchpadProgram : public QObject
{
    Q_OBJECT
private slots:
    void withoutDisplay_data();
    void withoutDisplay();
};

// Each row streams its values in the order of the columns declared here, and their types must
// match for QFETCH to read them back by name.
void TestSketchpadProgram::withoutDisplay_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("display"); // DISPLAY, empty for none
    QTest::addColumn<QString>("platform"); // QT_QPA_PLATFORM, empty for none
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output"); // what standard output starts with
    QTest::addColumn<bool>("needsDisplay"); // the one line on standard error

    // Compared as a prefix, so more help text may follow this line.
    const QString usage = QStringLiteral("Usage: sketchpad [--help | --version]\n");
    const QString version = QStringLiteral("sketchpad " VERSION "\n");
    QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << QString() << QString() << 0 << usage << false;
    QTest::newRow("-h") << QStringList{QStringLiteral("-h")} << QString() << QString() << 0 << usage << false;
    QTest::newRow("--version") << QStringList{QStringLiteral("--version")} << QString() << QString() << 0 << version
                               << false;
    QTest::newRow("-v") << QStringList{QStringLiteral("-v")} << QString() << QString() << 0 << version << false;
    // An unknown argument ahead of the option must not stop it from being found.
    QTest::newRow("--version after an ignored argument")
        << QStringList{QStringLiteral("--geometry"), QStringLiteral("--version")} << QString() << QString() << 0
        << version << false;
    QTest::newRow("no argument") << QStringList{} << QString() << QString() << 1 << QString() << true;
    QTest::newRow("ignored arguments") << QStringList{QStringLiteral("192.168.1.20"), QStringLiteral("--port")}
                                       << QString() << QString() << 1 << QString() << true;
    QTest::newRow("X11 platform asked for")
        << QStringList{} << QString() << QStringLiteral("xcb") << 1 << QString() << true;
    QTest::newRow("Wayland, then X11") << QStringList{} << QString() << QStringLiteral("wayland;xcb") << 1 << QString()
                                       << true;
    // No X server has this number: the display is named but does not answer.
    QTest::newRow("a display that does not answer")
        << QStringList{} << QStringLiteral(":987") << QString() << 1 << QString() << true;
    // The version must be answered before any attempt to reach the display, or this row would exit
    // with 1.
    QTest::newRow("--version with a display that does not answer")
        << QStringList{QStringLiteral("--version")} << QStringLiteral(":987") << QString() << 0 << version << false;
}

void TestSketchpadProgram::withoutDisplay()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, display);
    QFETCH(QString, platform);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QFETCH(bool, needsDisplay);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Whatever session the test runs in must not leak into the program. An empty column therefore
    // leaves its variable unset, not set to an empty string.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QLatin1String(name));
    if (!display.isEmpty())
        environment.insert(QStringLiteral("DISPLAY"), display);
    if (!platform.isEmpty())
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(SKETCHPAD_PATH), arguments);
    // False on a timeout, but also when the program could not be started.
    QVERIFY(program.waitForFinished(kRunMs));
    const QString out = QString::fromLocal8Bit(program.readAllStandardOutput());
    const QString errors = QString::fromLocal8Bit(program.readAllStandardError());

    // Checked before the exit code, which means something only after a normal exit; an abort
    // counts as a crash and stops the row here.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), exitCode);
    QVERIFY2(out.startsWith(output), qPrintable(out));
    // Every string starts with the empty one, so the prefix check above passes whatever was
    // printed; rows such as "no argument" need this exact comparison.
    if (output.isEmpty())
        QCOMPARE(out, QString());
    if (!needsDisplay) {
        QCOMPARE(errors, QString());
        return;
    }
    // Together with the next check this means exactly one complete line: "a\nb" has one newline
    // too, but does not end with it.
    QCOMPARE(errors.count(QLatin1Char('\n')), 1);
    QVERIFY2(errors.endsWith(QLatin1Char('\n')), qPrintable(errors));
    QVERIFY2(errors.contains(QLatin1String("needs a graphical session")), qPrintable(errors));
    QVERIFY2(errors.contains(QLatin1String("sketchpad-relay")), qPrintable(errors));
}

// Builds on QCoreApplication, so the test itself runs without a display.
QTEST_GUILESS_MAIN(TestSketchpadProgram)
#include "tst_sketchpadprogram.moc"
