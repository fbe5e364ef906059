/*
 * Translates a mouse event's modifiers, buttons and type into one set of flags.
 */
#include "ui/shiftstate.h"

#include <QMouseEvent>

TShiftState shiftStateOf(const QMouseEvent &event)
{
    TShiftState state;
    const Qt::KeyboardModifiers keys = event.modifiers();
    // These are the buttons held during the event, so a move made while dragging still carries
    // ssLeft.
    const Qt::MouseButtons buttons = event.buttons();
    state.setFlag(ssShift, keys & Qt::ShiftModifier);
    state.setFlag(ssAlt, keys & Qt::AltModifier);
    state.setFlag(ssCtrl, keys & Qt::ControlModifier);
    state.setFlag(ssLeft, buttons & Qt::LeftButton);
    state.setFlag(ssRight, buttons & Qt::RightButton);
    state.setFlag(ssMiddle, buttons & Qt::MiddleButton);
    state.setFlag(ssDouble, event.type() == QEvent::MouseButtonDblClick);
    return state;
}
