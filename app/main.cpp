#include "appicon.h"
#include "form1.h"

#include <QApplication>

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
    if (!hasDisplay()) {
        std::fprintf(stderr, "sketchpad: needs a graphical session, and none was found (no DISPLAY or "
                             "WAYLAND_DISPLAY); on a machine without one, run sketchpad-relay\n");
        return 1;
    }

    QApplication application(argc, argv);
    application.setWindowIcon(appIcon());
    QGuiApplication::setDesktopFileName(QStringLiteral(SKETCHPAD_APP_ID));

    const std::unique_ptr<TForm1> Form1 = TForm1::CreateForm();
    Form1->show();
    application.exec();
    return 0;
}
