#pragma once

#include <QCommandLineParser>
#include <QStringList>

// The one line a program says when its command line is not made of its options: an
// unknown option as it was spelt, a value missing or left over, each with a pointer
// to --help. For a parser whose parse(arguments) failed.
inline QString commandLineMistake(const QCommandLineParser &parser, const QStringList &arguments)
{
    const QString seeHelp = QStringLiteral(" (see --help)");
    const QStringList unknown = parser.unknownOptionNames();
    if (unknown.isEmpty()) {
        QString error = parser.errorText();
        if (error.endsWith(QLatin1Char('.')))
            error.chop(1);
        return error.left(1).toLower() + error.mid(1) + seeHelp;
    }
    const QString &name = unknown.constFirst();
    QString spelt = QLatin1String("--") + name;
    for (const QString &argument : arguments.mid(1)) {
        const QString bare = argument.section(QLatin1Char('='), 0, 0);
        if (bare == QLatin1String("--"))
            break;
        if (bare == QLatin1String("--") + name || bare == QLatin1Char('-') + name) {
            spelt = bare;
            break;
        }
    }
    return QStringLiteral("unknown option '%1'").arg(spelt) + seeHelp;
}

// The line for words left over where none, or fewer, were expected.
inline QString unexpectedArgument(const QString &argument)
{
    return QStringLiteral("unexpected argument '%1' (see --help)").arg(argument);
}
