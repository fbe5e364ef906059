/*
 * Runs a command-line tool to its end and hands back its exit code and output. A tool that cannot
 * start, overruns or crashes gives -1, so callers check one number and print said().
 */
#include "tests/desktop/toolrun.h"

#include <QProcess>

namespace {

// Building the package under load takes a minute or two.
constexpr int kToolMs = 240000;

} // namespace

QString ToolRun::said() const
{
    return QStringLiteral("exit code %1:\n%2%3").arg(exitCode).arg(output, errors);
}

ToolRun runTool(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    ToolRun result;
    if (!process.waitForStarted(kToolMs) || !process.waitForFinished(kToolMs)) {
        // The error text is taken before kill(), which would put a crash in place of the timeout.
        result.errors = QStringLiteral("%1 did not run: %2").arg(program, process.errorString());
        process.kill();
        process.waitForFinished(5000);
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.errors = QString::fromLocal8Bit(process.readAllStandardError());
    return result;
}
