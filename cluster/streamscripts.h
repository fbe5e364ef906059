#pragma once

#include <QByteArray>

// The Lua scripts a relay runs in Redis, each atomic there. They take the room's keys and
// what the relay passes as arguments; what they read from the keys is checked first,
// since anyone who reaches Redis can write them.
namespace streamscripts {

// Stream ids in Lua: decimal 64-bit numbers do not fit its doubles, so they are
// compared as text, shorter first.
inline const QByteArray kIdFunctions = QByteArrayLiteral(R"lua(
local function parts(id)
    if type(id) ~= 'string' then return nil end
    local ms, seq = string.match(id, '^(%d+)-(%d+)$')
    if not ms or #ms > 20 or #seq > 20 or (#ms > 1 and ms:sub(1, 1) == '0')
        or (#seq > 1 and seq:sub(1, 1) == '0') then
        return nil
    end
    return ms, seq
end
local function less(a, b)
    local ams, aseq = parts(a)
    local bms, bseq = parts(b)
    if #ams ~= #bms then return #ams < #bms end
    if ams ~= bms then return ams < bms end
    if #aseq ~= #bseq then return #aseq < #bseq end
    return aseq < bseq
end
-- XINFO STREAM's fields by name.
local function streamInfo(key)
    local info = redis.call('XINFO', 'STREAM', key)
    local fields = {}
    for i = 1, #info, 2 do fields[info[i]] = info[i + 1] end
    return fields
end
)lua");

// Does each read from ARGV[2i-1] of stream KEYS[i] continue from it? One answer per
// stream: 0 if so; {1, id} if entries after it may have been trimmed or deleted (the
// stream now starts at id); 2 if Redis no longer holds what was read up to it (ARGV[2i]
// = '1' looks for the entry itself, after a new connection). A trim leaves no mark but
// where the stream starts, so a relay whose own last entry was the last one trimmed is
// taken for one that lost its place. One call checks every room of a read.
inline const QByteArray kCheckPlaces = kIdFunctions + QByteArrayLiteral(R"lua(
local function check(key, id, reconnected)
    if id == '0-0' then return 0 end
    if redis.call('EXISTS', key) == 0 then return 2 end
    local info = streamInfo(key)
    local first = info['recorded-first-entry-id']
    local deleted = info['max-deleted-entry-id']
    if less(first, deleted) then first = deleted end
    if less(id, first) then return {1, first} end
    if reconnected == '1' and deleted ~= id and #redis.call('XRANGE', key, id, id) == 0 then
        return 2
    end
    return 0
end
local answers = {}
for i = 1, #KEYS do answers[i] = check(KEYS[i], ARGV[2 * i - 1], ARGV[2 * i]) end
return answers
)lua");

// The last id the stream ever gave ('0-0' for none): no picture names a later one.
inline const QByteArray kStreamEnd = kIdFunctions + QByteArrayLiteral(R"lua(
if redis.call('EXISTS', KEYS[1]) == 0 then return '0-0' end
return streamInfo(KEYS[1])['last-generated-id']
)lua");

// Appends an entry only right behind the relay's entry ARGV[4] ('0': behind whatever
// is there), so that a pipelined entry never passes one that Redis refused.
inline const QByteArray kAppend = QByteArrayLiteral(R"lua(
if ARGV[4] ~= '0' and redis.call('HGET', KEYS[2], ARGV[1]) ~= ARGV[4] then return 0 end
redis.call('XADD', KEYS[1], '*', 'r', ARGV[1], 's', ARGV[2], 'd', ARGV[3])
redis.call('HSET', KEYS[2], ARGV[1], ARGV[2])
return 1
)lua");

// Writes a picture only over an older one, and trims the stream up to the picture it
// replaces: relays a little behind the new one still find their place in the stream.
// A picture in the key that does not parse, or claims an entry the stream never had,
// is replaced without trimming. Trimming is what frees Redis's memory, so this script
// runs even when Redis is out of it.
inline const QByteArray kWriteSnapshot = QByteArrayLiteral("#!lua flags=allow-oom") + kIdFunctions + QByteArrayLiteral(R"lua(
if not parts(ARGV[1]) then return redis.error_reply('ERR the picture names no stream entry') end
local kind = redis.call('TYPE', KEYS[1])['ok']
if kind ~= 'hash' and kind ~= 'none' then redis.call('DEL', KEYS[1]) end
local current = redis.call('HGET', KEYS[1], 'id')
local records = redis.call('HGET', KEYS[1], 'records')
local seen = redis.call('HGET', KEYS[1], 'seen')
local valid = parts(current) and records and #records % 8 == 0 and seen
if valid then
    for line in string.gmatch(seen, '[^\n]+') do
        if not string.match(line, '^[0-9a-f]+ [1-9]%d*$') then valid = false end
    end
end
if valid and redis.call('EXISTS', KEYS[2]) == 1 and less(streamInfo(KEYS[2])['last-generated-id'], current) then
    valid = false
end
if valid then
    if not less(current, ARGV[1]) then return 0 end
    redis.call('XTRIM', KEYS[2], 'MINID', current)
end
redis.call('HSET', KEYS[1], 'id', ARGV[1], 'records', ARGV[2], 'seen', ARGV[3])
return 1
)lua");

} // namespace streamscripts
