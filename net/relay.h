#pragma once

class TServerSocket;
class Connection;

// Takes every whole record that has arrived on from and sends it, unchanged, on every
// connection of server in acceptance order, from's own included.
void relayRecords(TServerSocket &server, Connection &from);
