#include "relay.h"

#include "connection.h"
#include "serversocket.h"

void relayRecords(TServerSocket &server, Connection &from)
{
    Room &room = server.room();
    const std::size_t allowance = room.inputAllowance(from);
    if (allowance == 0) {
        // The room holds its senders back; TCP slows this one until it lets go.
        from.holdInput();
        return;
    }
    from.receiveRecords(allowance, [&](const char *data, std::size_t size) { room.publish(data, size, &from); });
}
