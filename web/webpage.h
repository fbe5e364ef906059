#pragma once

#include <QByteArray>

// The page that joins the room from a browser, with the pad's size and the window's
// dot written into its script, so that it draws exactly what a window draws. Throws
// std::runtime_error when the page is missing from the program.
QByteArray loadWebPage();
