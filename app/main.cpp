#include "ui/appicon.h"
#include "ui/form1.h"

#include <QApplication>
#include <QList>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

constexpr std::string_view kHelp =
    "Usage: sketchpad [--help | --version]\n"
    "A shared sketch pad for a local network: every copy on the LAN draws the same\n"
    "red dots. At start it asks for the relay's IPv4 address (empty: this machine).\n"
    "\n"
    "In the window, Ctrl+S saves the pad as a PNG picture and Ctrl+C copies it.\n"
    "\n"
    "Options:\n"
    "  -h, --help     Displays this help.\n"
    "  -v, --version  Displays version information.\n"
    "\n"
    "Any other argument is ignored. sketchpad-relay is the relay without a window.\n";

bool isSet(const char *name)
{
    const char *value = std::getenv(name);
    return value && *value;
}

// QT_QPA_PLATFORM may name a platform that draws without a display server
// (offscreen, vnc, eglfs ...), or a list of them to try in turn.
bool platformNeedsNoDisplay()
{
    std::string_view platforms = isSet("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "";
    while (!platforms.empty()) {
        const std::string_view entry = platforms.substr(0, platforms.find(';'));
        const std::string_view name = entry.substr(0, entry.find(':'));
        if (!name.empty() && name != "xcb" && !name.starts_with("wayland"))
            return true;
        platforms.remove_prefix(std::min(platforms.size(), entry.size() + 1));
    }
    return false;
}

// Qt aborts when its platform finds no display, with a misleading hint; this says
// what is wrong before Qt gets that far.
bool hasDisplay()
{
    return isSet("DISPLAY") || isSet("WAYLAND_DISPLAY") || platformNeedsNoDisplay();
}

[[noreturn]] void needDisplay()
{
    std::fprintf(stderr,
                 "sketchpad: needs a graphical session, and none was found (no DISPLAY or "
                 "WAYLAND_DISPLAY, or none that answers); on a machine without one, run sketchpad-relay\n");
    std::_Exit(1);
}

// A display that is named but does not answer fails inside QApplication's
// constructor. Its messages wait until the constructor is done: a fatal one means that
// failure and becomes the one line above; any others are passed on afterwards.
struct HeldMessage
{
    QtMsgType type;
    QString category;
    QString text;
};

QList<HeldMessage> &heldMessages()
{
    static QList<HeldMessage> held;
    return held;
}

void holdMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtFatalMsg)
        needDisplay();
    heldMessages().append({type, QString::fromUtf8(context.category), text});
}

void passOnHeldMessages(QtMessageHandler handler)
{
    for (const HeldMessage &message : std::as_const(heldMessages())) {
        const QByteArray category = message.category.toUtf8();
        const QMessageLogContext context(nullptr, 0, nullptr, category.constData());
        handler(message.type, context, message.text);
    }
    heldMessages().clear();
}

} // namespace

int main(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
            return 0;
        }
        if (argument == "--version" || argument == "-v") {
            std::printf("sketchpad %s\n", SKETCHPAD_VERSION);
            return 0;
        }
    }
    if (!hasDisplay())
        needDisplay();

    const QtMessageHandler defaultHandler = qInstallMessageHandler(holdMessage);
    QApplication application(argc, argv);
    qInstallMessageHandler(defaultHandler);
    passOnHeldMessages(defaultHandler);
    application.setWindowIcon(appIcon());
    QGuiApplication::setDesktopFileName(QStringLiteral(SKETCHPAD_APP_ID));

    const std::unique_ptr<TForm1> Form1 = TForm1::CreateForm();
    application.exec();
    return 0;
}
