/*
 * Drives the modal prompt that InputBox opens and checks its appearance, the ways of closing it
 * and the length limit of its answer. InputBox blocks until the dialog ends, so each test hands
 * its steps to answer(), which queues them to run inside the dialog's own event loop. Those steps
 * must close the dialog, or the call doesn't return. The outcome table stores the closing step
 * itself as a column, so one test body covers confirming and cancelling alike.
 */
#include "ui/inputbox.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <functional>

using Act = std::function<void(QDialog &, QLineEdit &)>;
// Lets QtTest keep a std::function in a data column and fetch it again; the macro has to stand at
// global scope.
Q_DECLARE_METATYPE(Act)

namespace {

// Runs act on the prompt once it is open, then returns what InputBox returned.
QString answer(const Act &act, const QString &defaultText = QString())
{
    // Queued before InputBox is called, since nothing after that call runs until the dialog has
    // closed. Capturing act by reference works because this frame stays alive meanwhile.
    QTimer::singleShot(0, [&] {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        auto *edit = dialog->findChild<QLineEdit *>();
        QVERIFY(edit);
        act(*dialog, *edit);
    });
    return InputBox(QStringLiteral("IP Adresa"), QStringLiteral("Zadaj IP adresu servera:"), defaultText);
}

// Matches the whole label, so a mnemonic such as "&OK" would not be found; null when no button
// matches.
QPushButton *button(QDialog &dialog, const QString &text)
{
    for (auto *candidate : dialog.findChildren<QPushButton *>())
        if (candidate->text() == text)
            return candidate;
    return nullptr;
}

} // namespace

class TestInputBox : public QObject
{
    Q_OBJECT
private slots:
    void makeUp();
    void outcomes_data();
    void outcomes();
    void answerIsLimitedTo255Characters();
};

void TestInputBox::makeUp()
{
    QString title, label;
    bool okDefault = false, allSelected = false, okLeftOfCancel = false;
    int maxLength = 0;
    answer(
        [&](QDialog &dialog, QLineEdit &edit) {
            title = dialog.windowTitle();
            label = dialog.findChild<QLabel *>()->text();
            maxLength = edit.maxLength();
            // Tells something only because a default text is passed: with an empty field both
            // sides would be equal without a selection.
            allSelected = edit.selectedText() == edit.text();
            QPushButton *ok = button(dialog, QStringLiteral("OK"));
            QPushButton *cancel = button(dialog, QStringLiteral("Cancel"));
            QVERIFY(ok && cancel);
            okDefault = ok->isDefault();
            okLeftOfCancel = ok->x() < cancel->x();
            dialog.reject();
        },
        QStringLiteral("192.168.1.9"));
    QCOMPARE(title, QStringLiteral("IP Adresa"));
    QCOMPARE(label, QStringLiteral("Zadaj IP adresu servera:"));
    QCOMPARE(maxLength, 255);
    QVERIFY(allSelected);
    QVERIFY(okDefault);
    QVERIFY(okLeftOfCancel);
}

void TestInputBox::outcomes_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<Act>("finish");
    QTest::addColumn<QString>("result");
    const Act enter = [](QDialog &, QLineEdit &edit) { QTest::keyClick(&edit, Qt::Key_Return); };
    const Act escape = [](QDialog &, QLineEdit &edit) { QTest::keyClick(&edit, Qt::Key_Escape); };
    const Act ok = [](QDialog &dialog, QLineEdit &) { button(dialog, QStringLiteral("OK"))->click(); };
    const Act cancel = [](QDialog &dialog, QLineEdit &) { button(dialog, QStringLiteral("Cancel"))->click(); };
    const Act closeBox = [](QDialog &dialog, QLineEdit &) { dialog.close(); };

    QTest::newRow("enter confirms") << "10.0.0.7" << enter << "10.0.0.7";
    QTest::newRow("OK confirms") << "10.0.0.7" << ok << "10.0.0.7";
    QTest::newRow("enter on empty") << "" << enter << "";
    QTest::newRow("blanks kept as typed") << "  10.0.0.7 " << enter << "  10.0.0.7 ";
    // In these last three rows the typed text is dropped and the default that answer() passed
    // comes back.
    QTest::newRow("escape gives default") << "10.0.0.7" << escape << "";
    QTest::newRow("cancel gives default") << "10.0.0.7" << cancel << "";
    QTest::newRow("close box gives default") << "10.0.0.7" << closeBox << "";
}

void TestInputBox::outcomes()
{
    QFETCH(QString, typed);
    QFETCH(Act, finish);
    QFETCH(QString, result);
    const QString got = answer([&](QDialog &dialog, QLineEdit &edit) {
        QTest::keyClicks(&edit, typed);
        finish(dialog, edit);
    });
    QCOMPARE(got, result);
}

void TestInputBox::answerIsLimitedTo255Characters()
{
    const QString got = answer([](QDialog &, QLineEdit &edit) {
        // The field takes the first 255 keystrokes and ignores the other 45; Return still
        // confirms.
        QTest::keyClicks(&edit, QString(300, QLatin1Char('7')));
        QTest::keyClick(&edit, Qt::Key_Return);
    });
    QCOMPARE(got, QString(255, QLatin1Char('7')));
}

QTEST_MAIN(TestInputBox)
#include "tst_inputbox.moc"
