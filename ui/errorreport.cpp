#include "errorreport.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>

namespace {

ErrorReport::Sink &sink()
{
    static ErrorReport::Sink current;
    return current;
}

} // namespace

QString ErrorReport::text(const QString &message)
{
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

QString ErrorReport::title()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

void ErrorReport::show(const QString &message)
{
    if (sink()) {
        sink()(text(message));
        return;
    }
    QMessageBox box(QMessageBox::Critical, title(), text(message), QMessageBox::Ok);
    // An open report must not keep the program alive once the main window is closed.
    box.setAttribute(Qt::WA_QuitOnClose, false);
    box.exec();
}

void ErrorReport::setSink(Sink newSink)
{
    sink() = std::move(newSink);
}
