/*
 * The destructor is defined out of line; lookups stay pure virtual.
 */
#include "net/roomdirectory.h"

RoomDirectory::~RoomDirectory() = default;
