#include "errorreport.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QtTest>

class TestErrorReport : public QObject
{
    Q_OBJECT
private slots:
    void fullStopRule_data();
    void fullStopRule();
    void titleIsProgramName();
    void boxShowsTextWithErrorIcon();
    void sinkCapturesInsteadOfBox();
};

void TestErrorReport::fullStopRule_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("ends in a digit") << "Asynchronous socket error 111" << "Asynchronous socket error 111.";
    QTest::newRow("ends in a letter") << "Can't create new socket" << "Can't create new socket.";
    QTest::newRow("ends in a quote") << "Windows socket error: Connection refused (111), on API 'connect'"
                                     << "Windows socket error: Connection refused (111), on API 'connect'";
    QTest::newRow("ends in a parenthesis") << "failed (x)" << "failed (x)";
    QTest::newRow("ends in a full stop") << "done." << "done.";
    QTest::newRow("ends in a slash, after the stop") << "a/" << "a/.";
    QTest::newRow("ends in a comma, before the stop") << "a," << "a,";
    QTest::newRow("empty") << "" << "";
}

void TestErrorReport::fullStopRule()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(ErrorReport::text(message), shown);
}

void TestErrorReport::titleIsProgramName()
{
    // The program file's name without folder and extension.
    QCOMPARE(ErrorReport::title(), QStringLiteral("tst_errorreport"));
}

void TestErrorReport::boxShowsTextWithErrorIcon()
{
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QTimer::singleShot(0, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QVERIFY(box);
        title = box->windowTitle();
        text = box->text();
        icon = box->icon();
        buttons = box->standardButtons();
        box->accept();
    });
    ErrorReport::show(QStringLiteral("Asynchronous socket error 111"));
    QCOMPARE(title, QStringLiteral("tst_errorreport"));
    QCOMPARE(text, QStringLiteral("Asynchronous socket error 111."));
    QCOMPARE(icon, QMessageBox::Critical);
    QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
}

void TestErrorReport::sinkCapturesInsteadOfBox()
{
    QStringList seen;
    ErrorReport::setSink([&](const QString &text) { seen << text; });
    ErrorReport::show(QStringLiteral("Can't create new socket"));
    ErrorReport::setSink({});
    QCOMPARE(seen, QStringList{QStringLiteral("Can't create new socket.")});
    QVERIFY(!QApplication::activeModalWidget());
}

QTEST_MAIN(TestErrorReport)
#include "tst_errorreport.moc"
