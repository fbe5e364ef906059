// cmake --install into a temporary root: what lands where, and what the desktop's own
// validators say of it.

#include "tests/desktop/toolrun.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString kAppId = QStringLiteral(APP_ID);

// What a clean result leaves empty: a validator's warnings come there.
enum class Silent { Nothing, Errors, Everything };

} // namespace

// Lets the Silent column of validators_data() travel in a QVariant. The macro has to stand at
// global scope, after the enum and before its first use as a column.
Q_DECLARE_METATYPE(Silent)

class TestInstalledTree : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    // Slots run in the order they are declared, and this one has to stay ahead of validators():
    // the icon theme row writes a cache file into the installed tree, which would show here as one
    // file too many.
    void contents();
    void validators_data();
    void validators();
    void manualPageOfEachProgram_data();
    void manualPageOfEachProgram();

private:
    // Takes a path below the /usr prefix: "bin/" gives usr/bin/ inside the temporary root.
    QString installed(const QString &path) const { return m_root.filePath(QStringLiteral("usr/") + path); }

    QTemporaryDir m_root;
    // Holds the edited copy of the unit, apart from m_root so that the installed tree keeps only
    // what the install put there.
    QTemporaryDir m_work;
};

void TestInstalledTree::initTestCase()
{
    QVERIFY(m_root.isValid() && m_work.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // DESTDIR goes in front of the absolute prefix: a file bound for /usr/bin lands in usr/bin
    // under m_root, and the real /usr is left alone.
    environment.insert(QStringLiteral("DESTDIR"), m_root.path());
    const ToolRun install = runTool(
        QStringLiteral(CMAKE_PATH),
        {QStringLiteral("--install"), QStringLiteral(BUILD_DIR), QStringLiteral("--prefix"), QStringLiteral("/usr")},
        environment);
    QVERIFY2(install.exitCode == 0, qPrintable(install.said()));
}

// Every installed file, as `ls -F` marks them: a trailing '*' for an executable. A
// file missing, one too many (a test program, say) or a lost execute bit shows here.
void TestInstalledTree::contents()
{
    QStringList expected = {
        QStringLiteral("usr/bin/sketchpad*"),
        QStringLiteral("usr/bin/sketchpad-relay*"),
        QStringLiteral("usr/bin/sketchpad-render*"),
        QStringLiteral("usr/lib/systemd/system/sketchpad-relay.service"),
        QStringLiteral("usr/share/applications/%1.desktop").arg(kAppId),
        QStringLiteral("usr/share/doc/sketchpad/changelog.gz"),
        QStringLiteral("usr/share/doc/sketchpad/copyright"),
        QStringLiteral("usr/share/doc/sketchpad/room-format.md"),
        QStringLiteral("usr/share/doc/sketchpad/architecture.md"),
        QStringLiteral("usr/share/icons/hicolor/scalable/apps/%1.svg").arg(kAppId),
        QStringLiteral("usr/share/man/man1/sketchpad-relay.1.gz"),
        QStringLiteral("usr/share/man/man1/sketchpad-render.1.gz"),
        QStringLiteral("usr/share/man/man1/sketchpad.1.gz"),
        QStringLiteral("usr/share/metainfo/%1.metainfo.xml").arg(kAppId),
    };
    // The first arg() fills both %1 places and the second fills %2, so 16 gives
    // hicolor/16x16/apps/ and then the application's id.
    for (const int size : {16, 24, 32, 48, 64, 128, 256})
        expected << QStringLiteral("usr/share/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(kAppId);
    expected.sort();

    QStringList actual;
    const QDir root(m_root.path());
    // The iterator promises no order, hence the sorting on both sides. Hidden files are listed
    // too, so a stray dot file fails the comparison; folders are not listed, so an empty one goes
    // unnoticed.
    QDirIterator files(m_root.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QFileInfo file(files.next());
        actual << root.relativeFilePath(file.filePath()) + (file.isExecutable() ? QStringLiteral("*") : QString());
    }
    actual.sort();
    QCOMPARE(actual, expected);

    // The unit names the relay where the package puts it, whatever prefix the build had.
    QFile unit(installed(QStringLiteral("lib/systemd/system/sketchpad-relay.service")));
    QVERIFY(unit.open(QIODevice::ReadOnly));
    // The line breaks at both ends make this a match of the whole line: another prefix or one more
    // option fails. ${STATE_DIRECTORY} is literal here, as systemd fills it in when the service
    // starts.
    QVERIFY(unit.readAll().contains("\nExecStart=/usr/bin/sketchpad-relay --room ${STATE_DIRECTORY}/room\n"));
}

void TestInstalledTree::validators_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<Silent>("silent");

    // The unit as installed, but starting the relay from the temporary root, so that
    // systemd checks the real program; man finds the installed manual page.
    QFile unit(installed(QStringLiteral("lib/systemd/system/sketchpad-relay.service")));
    QVERIFY(unit.open(QIODevice::ReadOnly));
    QByteArray text = unit.readAll();
    // Only the folder changes: the program's name and its options after "/usr/bin/" stay as
    // installed.
    text.replace("ExecStart=/usr/bin/", "ExecStart=" + installed(QStringLiteral("bin/")).toUtf8());
    // The copy keeps the unit's file name, because systemd takes a unit's name and type from it.
    const QString unitCopy = m_work.filePath(QStringLiteral("sketchpad-relay.service"));
    QFile copy(unitCopy);
    QVERIFY(copy.open(QIODevice::WriteOnly) && copy.write(text) == text.size());
    copy.close();

    QTest::newRow("desktop entry") << QStringLiteral(
        "desktop-file-validate") << QStringList{installed(QStringLiteral("share/applications/%1.desktop").arg(kAppId))}
                                   << Silent::Everything;
    // --no-net keeps the result independent of the network. The tool may print remarks on a good
    // file, so its exit code alone decides.
    QTest::newRow("AppStream metainfo")
        << QStringLiteral("appstreamcli")
        << QStringList{QStringLiteral("validate"), QStringLiteral("--no-net"),
                       installed(QStringLiteral("share/metainfo/%1.metainfo.xml").arg(kAppId))}
        << Silent::Nothing;
    // The installed tree has no index.theme of its own, which the tool would otherwise ask for.
    // This run leaves its cache in the hicolor folder.
    QTest::newRow("icon theme") << QStringLiteral("gtk-update-icon-cache")
                                << QStringList{QStringLiteral("--force"), QStringLiteral("--ignore-theme-index"),
                                               installed(QStringLiteral("share/icons/hicolor"))}
                                << Silent::Nothing;
    for (const QString &page :
         {QStringLiteral("sketchpad.1"), QStringLiteral("sketchpad-relay.1"), QStringLiteral("sketchpad-render.1")}) {
        // man prints the formatted page on standard output and its warnings on standard error, so
        // only the latter must be empty. --local-file makes it read the given path instead of
        // searching for a page by name.
        QTest::addRow("manual page %s", qPrintable(page))
            << QStringLiteral("man")
            << QStringList{QStringLiteral("--warnings"), QStringLiteral("--local-file"), QStringLiteral("-Tutf8"),
                           installed(QStringLiteral("share/man/man1/%1.gz").arg(page))}
            << Silent::Errors;
    }
    QTest::newRow("service unit") << QStringLiteral("systemd-analyze")
                                  << QStringList{QStringLiteral("verify"), unitCopy} << Silent::Everything;
    // Exposure is scored from 0 to 10 and the threshold is in tenths: under 2.0, "OK".
    QTest::newRow("service hardening") << QStringLiteral("systemd-analyze")
                                       << QStringList{QStringLiteral("security"), QStringLiteral("--offline=true"),
                                                      QStringLiteral("--threshold=19"), unitCopy}
                                       << Silent::Nothing;
}

void TestInstalledTree::validators()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(Silent, silent);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Makes man look in the installed tree rather than among this machine's own pages, also when a
    // validator calls it.
    environment.insert(QStringLiteral("MANPATH"), installed(QStringLiteral("share/man")));
    const ToolRun check = runTool(program, arguments, environment);
    // A validator that is not on this machine gives -1 from runTool(), so its row fails rather
    // than being skipped.
    QVERIFY2(check.exitCode == 0, qPrintable(check.said()));
    if (silent == Silent::Everything)
        QVERIFY2(check.output.isEmpty() && check.errors.isEmpty(), qPrintable(check.said()));
    if (silent == Silent::Errors)
        QVERIFY2(check.errors.isEmpty(), qPrintable(check.errors));
}

void TestInstalledTree::manualPageOfEachProgram_data()
{
    QTest::addColumn<QString>("program");
    // The rows come from the folder itself, so a program added to the install is asked for its
    // page without a change here.
    const QDir bin(installed(QStringLiteral("bin")));
    for (const QString &program : bin.entryList(QDir::Files))
        QTest::newRow(qPrintable(program)) << program;
}

// Every program has a page with the sections a reader looks for, in their order. A page
// that scdoc gave up on half way has the first of them only.
void TestInstalledTree::manualPageOfEachProgram()
{
    QFETCH(QString, program);
    const QString page = installed(QStringLiteral("share/man/man1/%1.1.gz").arg(program));
    QVERIFY2(QFile::exists(page), qPrintable(page));
    const ToolRun roff = runTool(QStringLiteral("gzip"), {QStringLiteral("-dc"), page});
    QVERIFY2(roff.exitCode == 0, qPrintable(roff.said()));
    qsizetype from = 0;
    for (const char *section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS"}) {
        const qsizetype at = roff.output.indexOf(QStringLiteral("\n.SH %1\n").arg(QLatin1String(section)), from);
        QVERIFY2(at >= 0, qPrintable(QStringLiteral("no %1 after offset %2 in %3").arg(section).arg(from).arg(page)));
        // The next search starts one past this match, so a section that comes too early is not
        // found. Only one character is skipped because headings may share a line break: in "\n.SH
        // NAME\n.SH SYNOPSIS\n" the first match is at 0 and the second at 9, the end of the NAME
        // line.
        from = at + 1;
    }
}

QTEST_GUILESS_MAIN(TestInstalledTree)
#include "tst_installedtree.moc"
