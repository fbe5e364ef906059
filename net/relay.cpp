#include "relay.h"

#include "serversocket.h"

void relayRecords(TServerSocket &server, Connection &from)
{
    from.receiveRecords([&server](const char *data, std::size_t size) { server.SendToAll(data, size); });
}
