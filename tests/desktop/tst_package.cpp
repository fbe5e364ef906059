// The Debian package as `make package` builds it: what it depends on, that its
// programs run from a root it was unpacked into, what lintian says of it, and how its
// installation script grants the port-51 capability or says why it cannot.

#include "tests/desktop/toolrun.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// A stand-in for a command: it appends its arguments to log and exits with code.
void writeStub(const QString &path, int code, const QString &log)
{
    QFile stub(path);
    QVERIFY(stub.open(QIODevice::WriteOnly));
    // Each call adds one line with its arguments joined by spaces, so the log tells how often, in
    // what order and with what the command was called.
    stub.write(QStringLiteral("#!/bin/sh\necho \"$*\" >> '%1'\nexit %2\n").arg(log).arg(code).toUtf8());
    stub.close();
    // The file is created without an execute bit, and a search of PATH passes over a file that
    // cannot be executed.
    QVERIFY(stub.setPermissions(stub.permissions() | QFile::ExeOwner));
}

} // namespace

class TestPackage : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void dependsOnTheSharedLibraries();
    void unpackedProgramsRun_data();
    void unpackedProgramsRun();
    void lintianFindsNoError();
    void postinstGrantsThePort_data();
    void postinstGrantsThePort();

private:
    // Owns everything the cases share: the built package, its unpacked files (m_root) and its
    // control files with the installation scripts (m_control). initTestCase() fills them once, and
    // they go when the test object does.
    QTemporaryDir m_work;
    QString m_package;
    QString m_root;
    QString m_control;
};

void TestPackage::initTestCase()
{
    QVERIFY(m_work.isValid());
    const QString output = m_work.filePath(QStringLiteral("cpack"));
    const ToolRun cpack = runTool(
        QStringLiteral(CPACK_PATH),
        {QStringLiteral("--config"), QStringLiteral(BUILD_DIR "/CPackConfig.cmake"), QStringLiteral("-B"), output});
    QVERIFY2(cpack.exitCode == 0, qPrintable(cpack.said()));
    const QStringList packages = QDir(output).entryList({QStringLiteral("sketchpad_*.deb")}, QDir::Files);
    // The output folder is new, so a package left over from an earlier build cannot be taken for
    // this one.
    QCOMPARE(packages.size(), 1);
    m_package = QDir(output).filePath(packages.first());
    // The underscore after the version ends it: a package of 1.2.1 would not pass for 1.2.
    QVERIFY2(packages.first().startsWith(QStringLiteral("sketchpad_" VERSION "_")), qPrintable(packages.first()));

    m_root = m_work.filePath(QStringLiteral("root"));
    // -x only unpacks the files: no script runs and the machine's package database stays as it is.
    const ToolRun unpack = runTool(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), m_package, m_root});
    QVERIFY2(unpack.exitCode == 0, qPrintable(unpack.said()));
    m_control = m_work.filePath(QStringLiteral("control"));
    const ToolRun control = runTool(QStringLiteral("dpkg-deb"), {QStringLiteral("-e"), m_package, m_control});
    QVERIFY2(control.exitCode == 0, qPrintable(control.said()));
}

void TestPackage::dependsOnTheSharedLibraries()
{
    const ToolRun field
        = runTool(QStringLiteral("dpkg-deb"), {QStringLiteral("--field"), m_package, QStringLiteral("Depends")});
    QVERIFY2(field.exitCode == 0, qPrintable(field.said()));
    QStringList packages;
    // Cuts each entry down to the package's name: " libc6 (>= 2.34)" becomes "libc6". The names
    // are then compared whole, so a longer name that merely begins with a library's does not
    // count.
    for (const QString &entry : field.output.split(QLatin1Char(','), Qt::SkipEmptyParts))
        packages << entry.trimmed().section(QLatin1Char(' '), 0, 0);
    for (const char *library : {"libc6", "libstdc++6", "libqt6core6", "libqt6gui6", "libqt6widgets6"})
        QVERIFY2(packages.contains(QLatin1String(library)), qPrintable(field.output));
}

void TestPackage::unpackedProgramsRun_data()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("sketchpad-relay") << QStringLiteral("sketchpad-relay");
    QTest::newRow("sketchpad") << QStringLiteral("sketchpad");
    QTest::newRow("sketchpad-render") << QStringLiteral("sketchpad-render");
}

void TestPackage::unpackedProgramsRun()
{
    QFETCH(QString, program);
    const ToolRun version
        = runTool(QDir(m_root).filePath(QStringLiteral("usr/bin/") + program), {QStringLiteral("--version")});
    QVERIFY2(version.exitCode == 0, qPrintable(version.said()));
    // The whole output is compared, so any extra line on standard output fails as well.
    QCOMPARE(version.output, program + QStringLiteral(" " VERSION "\n"));
}

void TestPackage::lintianFindsNoError()
{
    const ToolRun lintian
        = runTool(QStringLiteral("lintian"), {QStringLiteral("--fail-on"), QStringLiteral("error"), m_package});
    QVERIFY2(lintian.exitCode == 0, qPrintable(lintian.said()));
    QVERIFY2(!lintian.output.contains(QLatin1String("E: ")), qPrintable(lintian.output));
    // A program shipped without its page is only a warning to lintian, but a fault here.
    QVERIFY2(!lintian.output.contains(QLatin1String("no-manual-page")), qPrintable(lintian.output));
}

void TestPackage::postinstGrantsThePort_data()
{
    // setcap's exit code, or -1 for a machine without setcap.
    QTest::addColumn<int>("setcapCode");
    QTest::addColumn<QString>("message");
    QTest::newRow("granted") << 0 << QString();
    QTest::newRow("file system without capabilities") << 1 << QStringLiteral("this file system keeps no capabilities");
    QTest::newRow("setcap missing") << -1 << QStringLiteral("setcap is missing");
}

// The script runs with stand-ins for setcap and the systemd helpers first on its
// PATH, so that it changes nothing on this machine.
void TestPackage::postinstGrantsThePort()
{
    QFETCH(int, setcapCode);
    QFETCH(QString, message);
    QTemporaryDir stubs;
    QVERIFY(stubs.isValid());
    const QString log = stubs.filePath(QStringLiteral("setcap.log"));
    if (setcapCode >= 0)
        writeStub(stubs.filePath(QStringLiteral("setcap")), setcapCode, log);
    // These write to a log of their own, as setcap's log must hold nothing but setcap's calls.
    for (const char *helper : {"deb-systemd-helper", "deb-systemd-invoke", "systemctl"})
        writeStub(stubs.filePath(QLatin1String(helper)), 0, stubs.filePath(QStringLiteral("systemd.log")));

    // Starts empty rather than as a copy of the system's, so the script gets PATH and nothing else
    // from this session.
    QProcessEnvironment environment;
    // No sbin folder: setcap is found only as the stand-in.
    environment.insert(QStringLiteral("PATH"), stubs.path() + QStringLiteral(":/usr/bin:/bin"));
    const ToolRun postinst
        = runTool(QDir(m_control).filePath(QStringLiteral("postinst")), {QStringLiteral("configure")}, environment);
    // Holds for every row: a port that cannot be granted is reported, but must not make the
    // installation fail.
    QVERIFY2(postinst.exitCode == 0, qPrintable(postinst.said()));

    QStringList granted;
    QFile setcapLog(log);
    if (setcapLog.open(QIODevice::ReadOnly))
        granted = QString::fromUtf8(setcapLog.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (setcapCode >= 0) {
        // Also checked when setcap fails: the script has to go on to the second program after the
        // first is refused.
        QCOMPARE(granted,
                 (QStringList{QStringLiteral("cap_net_bind_service=+ep /usr/bin/sketchpad"),
                              QStringLiteral("cap_net_bind_service=+ep /usr/bin/sketchpad-relay")}));
    }
    if (message.isEmpty()) {
        QCOMPARE(postinst.errors, QString());
        return;
    }
    const QStringList lines = postinst.errors.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    // The space after each name tells the two apart: "/usr/bin/sketchpad " is not found in a line
    // about /usr/bin/sketchpad-relay. With exactly two lines in all, each program has one of its
    // own.
    for (const QString &program :
         {QStringLiteral("/usr/bin/sketchpad "), QStringLiteral("/usr/bin/sketchpad-relay ")}) {
        const bool told = std::any_of(lines.begin(), lines.end(), [&](const QString &line) {
            return line.contains(message) && line.contains(program) && line.contains(QLatin1String("port 51"));
        });
        QVERIFY2(told, qPrintable(postinst.errors));
    }
}

QTEST_GUILESS_MAIN(TestPackage)
#include "tst_package.moc"
