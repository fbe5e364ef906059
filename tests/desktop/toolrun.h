#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// One run of a command-line tool, waited for (bounded), with all it printed.
struct ToolRun
{
    int exitCode = -1; // -1 when it did not start, crashed or ran out of time
    QString output;
    QString errors;

    // The exit code and everything printed, for a failure message.
    QString said() const;
};

ToolRun runTool(const QString &program, const QStringList &arguments,
                const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());
