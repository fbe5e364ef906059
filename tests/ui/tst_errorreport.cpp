#include "ui/errorreport.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QtTest>

namespace {

// The report boxes on screen.
QList<QMessageBox *> openBoxes()
{
    QList<QMessageBox *> boxes;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        if (box && box->isVisible())
            boxes << box;
    }
    return boxes;
}

QStringList shownTexts()
{
    QStringList texts;
    for (QMessageBox *box : openBoxes())
        texts << box->text();
    texts.sort();
    return texts;
}

// Presses the button of the box showing text, as the user would; false when none does.
bool closeBox(const QString &text)
{
    for (QMessageBox *box : openBoxes()) {
        if (box->text() == text) {
            box->button(QMessageBox::Ok)->click();
            // The box goes away in a later pass of the event loop.
            return QTest::qWaitFor([box = QPointer<QMessageBox>(box)] { return box.isNull(); }, 2000);
        }
    }
    return false;
}

} // namespace

class TestErrorReport : public QObject
{
    Q_OBJECT
private slots:
    void fullStopRule_data();
    void fullStopRule();
    void titleIsProgramName();
    void boxShowsTextWithErrorIcon();
    void boxesStayFewAndEveryTextIsShown();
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
    ErrorReport::show(QStringLiteral("Asynchronous socket error 111"));
    const QList<QMessageBox *> boxes = openBoxes();
    QCOMPARE(boxes.size(), 1);
    QMessageBox *box = boxes.front();
    QCOMPARE(box->windowTitle(), QStringLiteral("tst_errorreport"));
    QCOMPARE(box->text(), QStringLiteral("Asynchronous socket error 111."));
    QCOMPARE(box->icon(), QMessageBox::Critical);
    QCOMPARE(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY(box->isModal());
    QVERIFY(closeBox(QStringLiteral("Asynchronous socket error 111.")));
}

// Reports open boxes without waiting for the user, a text at most once at a time and
// only a few at once; closing one lets the next distinct text in.
void TestErrorReport::boxesStayFewAndEveryTextIsShown()
{
    const QStringList texts{"Asynchronous socket error 104", "Asynchronous socket error 111",
                            "Asynchronous socket error 32", "Can't create new socket",
                            "Windows socket error: Too many open files (24), on API 'accept'"};
    for (int round = 0; round < 100; ++round) {
        for (const QString &text : texts)
            ErrorReport::show(text);
    }
    QCOMPARE(shownTexts(), (QStringList{"Asynchronous socket error 104.", "Asynchronous socket error 111.",
                                        "Asynchronous socket error 32."}));
    // The user closes the first box: the fourth text opens, the others stay.
    QVERIFY(closeBox(QStringLiteral("Asynchronous socket error 104.")));
    QCOMPARE(shownTexts(), (QStringList{"Asynchronous socket error 111.", "Asynchronous socket error 32.",
                                        "Can't create new socket."}));
    // A text closed a moment ago opens again when it recurs, once there is room.
    ErrorReport::show(texts[0]);
    QVERIFY(closeBox(QStringLiteral("Asynchronous socket error 32.")));
    QCOMPARE(shownTexts(), (QStringList{"Asynchronous socket error 111.", "Can't create new socket.",
                                        "Windows socket error: Too many open files (24), on API 'accept'"}));
    QVERIFY(closeBox(QStringLiteral("Can't create new socket.")));
    QCOMPARE(shownTexts().size(), 3);
    QVERIFY(shownTexts().contains(QStringLiteral("Asynchronous socket error 104.")));
    while (!openBoxes().isEmpty())
        QVERIFY(closeBox(openBoxes().front()->text()));
    QVERIFY(shownTexts().isEmpty());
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
