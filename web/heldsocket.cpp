/*
 * Reports no bytes while held, and after release announces those that waited.
 */
#include "heldsocket.h"

void HeldSocket::release()
{
    if (!m_held)
        return;
    m_held = false;
    QMetaObject::invokeMethod(this, [this] {
        // Checked again, as hold() or a read may have come before this call.
        if (!m_held && bytesAvailable() > 0)
            emit readyRead();
    }, Qt::QueuedConnection);
}

qint64 HeldSocket::bytesAvailable() const
{
    return m_held ? 0 : QTcpSocket::bytesAvailable();
}
