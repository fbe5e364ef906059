/*
 * Hands each failure text to the sink, if one is set, or else to a queue that opens boxes through
 * openBox(). A closing box reports back to that queue, which may then open the next. Sink and
 * queue are function-local statics, built on first use and shared by all calls.
 */
#include "ui/errorreport.h"

#include "ui/reportqueue.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>

namespace {

ErrorReport::Sink &sink()
{
    static ErrorReport::Sink current;
    return current;
}

void openBox(const QString &text);

ReportQueue &queue()
{
    static ReportQueue reports(openBox);
    return reports;
}

void openBox(const QString &text)
{
    auto *box = new QMessageBox(QMessageBox::Critical, ErrorReport::title(), text, QMessageBox::Ok);
    // An open report must not keep the program alive once the main window is closed.
    box->setAttribute(Qt::WA_QuitOnClose, false);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    // The lambda keeps its own copy of text, the key by which the queue knows which box has
    // closed.
    QObject::connect(box, &QDialog::finished, [text] { queue().closed(text); });
    box->show();
}

} // namespace

QString ErrorReport::text(const QString &message)
{
    // "disk full" gains a stop; "disk full!" stays as it is, because '!' sorts before '.'.
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

QString ErrorReport::title()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

void ErrorReport::show(const QString &message, std::function<void()> afterwards)
{
    if (sink()) {
        sink()(text(message));
        if (afterwards)
            afterwards();
        return;
    }
    queue().report(text(message), std::move(afterwards));
}

void ErrorReport::setSink(Sink newSink)
{
    sink() = std::move(newSink);
}
