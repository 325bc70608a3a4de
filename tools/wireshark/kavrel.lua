-- Wireshark dissector for the KAVREL controller link: block frames and descriptor frames,
-- requests and their 64-byte replies, over TCP and in capture files of the project's own
-- record format (written by the capture writer, tools/capture/capture_writer.h).
--
--   tshark -X lua_script:kavrel.lua -2 -r traffic.pcap
--   tshark -X lua_script:kavrel.lua -2 -r traffic.pcap -Y "kavrel.area == 12"
--   tshark -X lua_script:kavrel.lua -o kavrel.tcp_port:5021 -i lo -f "tcp port 5021"
--
-- or put this file into a Lua plugin folder (Help > About > Folders). Use -2 with tshark so
-- that requests link forward to their replies as well; Wireshark does so by itself.
--
-- Wire formats
-- ------------
-- Block request: 0A 05, sequence, area code, then for a write the 58 payload bytes (the
-- first 58 bytes of the area, words low byte first), then the 16-bit byte sum of all
-- earlier bytes, low byte first. Read requests are 6 bytes, write requests 64. Area codes:
-- read 0x30 (area 0), 0x40 (area 1), 0x00-0x07 (areas 2-9), 0x10-0x17 (areas 10-17);
-- write 0x50 (area 1), 0x20-0x27 (areas 10-17).
--
-- Descriptor request (22 + D bytes, multi-byte fields most significant byte first):
-- length (22 + D), varId, accessKind (0 read, 1 write), devKind, station, area (2),
-- address (4), count (2), ext1 (4), ext2 (4), D data bytes (a write's values: one byte
-- per bit, two bytes per word), and the low 8 bits of the sum of every earlier byte.
--
-- Reply to either (64 bytes): a 4-byte header that echoes the request (a block request's
-- first four bytes: 0A 05, sequence, area code; for a descriptor request 64, varId,
-- accessKind and station), which the host checks, 58 data bytes, and the 16-bit sum of
-- bytes 0-61, low byte first. A block reply carries the first 58 bytes of the area, all of
-- which the request asks for; a descriptor reply the 58 bytes from the requested address on,
-- of which the request asks for `count` words, or `count` bytes of bits (the driver counts
-- bit requests in bytes), shown as values: the rest is one item of bytes.
--
-- Capture records (link type DLT_USER5, 152): an 8-byte header, then the frame bytes.
--   0  version, 1
--   1  direction: 0 request (host to controller), 1 reply (controller to host)
--   2  format: 0 block frame, 1 descriptor frame
--   3  flags: 0x01 no reply came in time (no frame bytes follow), 0x02 reply incomplete,
--      0x04 the host dropped the reply
--   4  channel (2 bytes, big-endian): the link or client; replies pair with requests of
--      the same channel
--   6  why the host dropped the reply: 1 echo mismatch, 2 stale, 3 late; else 0
--   7  reserved, 0
--
-- Pairing. Each connection or channel keeps its recent requests, and the host waits for
-- one reply at a time, to its latest request. A reply that echoes the latest request answers
-- it (a second such reply is a repeated reply); one that echoes an earlier request, or the
-- latest after its exchange ended without an answer, is stale; one that echoes nothing pairs
-- by time with the latest request and is marked so. Where a reply carries no header (a
-- record of no reply, a reply cut short within its header) it pairs by time. A reply the
-- host dropped pairs the same way but answers nothing.
--
-- On TCP the dissector takes the configured port (preference "kavrel.tcp_port", 5020 by
-- default, the simulator's port) and finds the protocol on any other port by its first
-- request (a heuristic on TCP). Requests split over segments are reassembled, and a segment
-- may carry several frames. The controller's bytes are framed by the dissector itself (see
-- "Replies on TCP" below), so that a reply cut short ends at the host's next request and the
-- replies after it decode from their own start.
--
-- Wireshark 4.0 (Lua 5.2): bit operations go through bit32.

local kavrel = Proto("kavrel", "KAVREL controller link")

local REPLY_LENGTH = 64
local DATA_OFFSET = 4
local DATA_LENGTH = 58
local BLOCK_READ_LENGTH = 6
local BLOCK_WRITE_LENGTH = 64
local DESCRIPTOR_HEADER = 21 -- length byte and descriptor fields, before the data
local DESCRIPTOR_MIN = 22
local RECORD_HEADER = 8
local RECORD_VERSION = 1
local FLAG_TIMED_OUT = 0x01
local FLAG_INCOMPLETE = 0x02
local FLAG_DROPPED = 0x04
local DEFAULT_PORT = 5020

local FORMAT_BLOCK = 0
local FORMAT_DESCRIPTOR = 1
local CHECKSUM_BAD, CHECKSUM_GOOD, CHECKSUM_UNVERIFIED = 0, 1, 2

local types = { [0] = "Request", [1] = "Reply" }
local formats = { [0] = "Block frame", [1] = "Descriptor frame" }
local operations = { [0] = "Read", [1] = "Write" }
local directions = { [0] = "Host to controller", [1] = "Controller to host" }
local checksum_states = { [0] = "Bad", [1] = "Good", [2] = "Unverified" }
local drop_reasons = { [1] = "echo mismatch", [2] = "stale", [3] = "late" }
-- What a reply's header echoes.
local ECHO_ANSWER, ECHO_STALE, ECHO_REPEATED, ECHO_NONE, ECHO_NOT_CARRIED = 1, 2, 3, 4, 5
local echo_kinds = { [ECHO_ANSWER] = "The request it answers", [ECHO_STALE] = "A request whose exchange had ended (stale)",
    [ECHO_REPEATED] = "The request its previous reply answered (repeated)", [ECHO_NONE] = "No request",
    [ECHO_NOT_CARRIED] = "Not carried (paired by time)" }

local f = kavrel.fields
f.type = ProtoField.uint8("kavrel.type", "Type", base.DEC, types)
f.format = ProtoField.uint8("kavrel.format", "Format", base.DEC, formats)
f.operation = ProtoField.uint8("kavrel.operation", "Operation", base.DEC, operations)
f.record = ProtoField.bytes("kavrel.record", "Capture record header")
f.record_version = ProtoField.uint8("kavrel.record.version", "Version")
f.direction = ProtoField.uint8("kavrel.direction", "Direction", base.DEC, directions)
f.flags = ProtoField.uint8("kavrel.flags", "Flags", base.HEX)
f.timed_out = ProtoField.bool("kavrel.flags.timed_out", "No reply came in time", 8, nil, FLAG_TIMED_OUT)
f.incomplete = ProtoField.bool("kavrel.flags.incomplete", "Reply incomplete", 8, nil, FLAG_INCOMPLETE)
f.dropped = ProtoField.bool("kavrel.flags.dropped", "Dropped by the host", 8, nil, FLAG_DROPPED)
f.drop_reason = ProtoField.uint8("kavrel.drop_reason", "Why the host dropped it", base.DEC, drop_reasons)
f.channel = ProtoField.uint16("kavrel.channel", "Channel")
f.start = ProtoField.bytes("kavrel.start", "Start bytes")
f.seq = ProtoField.uint8("kavrel.seq", "Sequence")
f.area_code = ProtoField.uint8("kavrel.area_code", "Area code", base.HEX)
f.area = ProtoField.uint16("kavrel.area", "Area")
f.length = ProtoField.uint8("kavrel.length", "Length")
f.var_id = ProtoField.uint8("kavrel.var_id", "varId")
f.access_kind = ProtoField.uint8("kavrel.access_kind", "accessKind", base.DEC, operations)
f.dev_kind = ProtoField.uint8("kavrel.dev_kind", "devKind")
f.station = ProtoField.uint8("kavrel.station", "Station")
f.address = ProtoField.int32("kavrel.address", "Address")
f.count = ProtoField.uint16("kavrel.count", "Count")
f.ext1 = ProtoField.int32("kavrel.ext1", "Ext param 1")
f.ext2 = ProtoField.int32("kavrel.ext2", "Ext param 2")
f.reply_head = ProtoField.bytes("kavrel.reply_head", "Reply header (the echo of its request)")
f.echo = ProtoField.uint8("kavrel.echo", "Echoes", base.DEC, echo_kinds)
-- On stale replies only, so that the filter "kavrel.stale" finds them.
f.stale = ProtoField.bool("kavrel.stale", "Stale (echoes a request whose exchange had ended)")
f.data = ProtoField.bytes("kavrel.data", "Data")
f.rest = ProtoField.bytes("kavrel.rest", "Data the request did not ask for")
f.word = ProtoField.uint16("kavrel.word", "Word", base.HEX_DEC)
f.bits = ProtoField.uint8("kavrel.bits", "Bits", base.HEX)
f.bit = ProtoField.uint8("kavrel.bit", "Bit")
f.trailing = ProtoField.bytes("kavrel.trailing", "Bytes after the frame")
f.garbage = ProtoField.bytes("kavrel.garbage", "Bytes that start no frame")
f.checksum = ProtoField.uint16("kavrel.checksum", "Checksum", base.HEX)
f.checksum_calculated = ProtoField.uint16("kavrel.checksum.calculated", "Calculated checksum", base.HEX)
f.checksum_status = ProtoField.uint8("kavrel.checksum.status", "Checksum status", base.DEC, checksum_states)
f.request_in = ProtoField.framenum("kavrel.request_in", "Request in", base.NONE, frametype.REQUEST)
f.response_in = ProtoField.framenum("kavrel.response_in", "Reply in", base.NONE, frametype.RESPONSE)
f.time = ProtoField.relative_time("kavrel.time", "Time since request")

local e = kavrel.experts
e.bad_checksum = ProtoExpert.new("kavrel.checksum.bad", "Bad checksum", expert.group.CHECKSUM, expert.severity.ERROR)
e.unknown_code = ProtoExpert.new("kavrel.area_code.unknown", "Area code of no area",
    expert.group.MALFORMED, expert.severity.ERROR)
e.bad_start = ProtoExpert.new("kavrel.start.bad", "Block frame without 0A 05", expert.group.MALFORMED, expert.severity.ERROR)
e.bad_length = ProtoExpert.new("kavrel.length.bad", "Frame length wrong", expert.group.MALFORMED, expert.severity.ERROR)
e.short_frame = ProtoExpert.new("kavrel.short", "Frame cut short", expert.group.MALFORMED, expert.severity.ERROR)
e.garbage = ProtoExpert.new("kavrel.garbage.bytes", "Bytes that start no frame", expert.group.MALFORMED,
    expert.severity.ERROR)
e.trailing = ProtoExpert.new("kavrel.trailing.bytes", "Bytes after the frame", expert.group.MALFORMED, expert.severity.WARN)
e.access_kind = ProtoExpert.new("kavrel.access_kind.bad", "accessKind neither read (0) nor write (1): the host judges every reply bad",
    expert.group.PROTOCOL, expert.severity.WARN)
e.timed_out = ProtoExpert.new("kavrel.no_reply", "No reply came in time", expert.group.RESPONSE_CODE, expert.severity.WARN)
e.incomplete = ProtoExpert.new("kavrel.reply.incomplete", "Reply incomplete", expert.group.MALFORMED, expert.severity.ERROR)
e.unmatched = ProtoExpert.new("kavrel.reply.unmatched", "Reply without a request", expert.group.SEQUENCE, expert.severity.WARN)
e.stale = ProtoExpert.new("kavrel.reply.stale", "Stale reply: it echoes a request whose exchange had ended", expert.group.SEQUENCE,
    expert.severity.WARN)
e.repeated = ProtoExpert.new("kavrel.reply.repeated", "Repeated reply to the same request", expert.group.SEQUENCE,
    expert.severity.WARN)
e.echo_none = ProtoExpert.new("kavrel.reply.echo_none", "Reply header echoes no request", expert.group.SEQUENCE,
    expert.severity.WARN)
e.dropped = ProtoExpert.new("kavrel.reply.dropped", "Reply dropped by the host", expert.group.SEQUENCE,
    expert.severity.WARN)
e.bad_record = ProtoExpert.new("kavrel.record.bad", "Capture record header of another version", expert.group.MALFORMED,
    expert.severity.ERROR)

kavrel.prefs.tcp_port = Pref.uint("TCP port", DEFAULT_PORT,
    "TCP port of the controller (0: none). Connections on other ports are found by their first request.")

---------------------------------------------------------------------------------------------
-- Frame layout

local function area_of_read_code(code)
    if code == 0x30 then return 0 end
    if code == 0x40 then return 1 end
    if code >= 0x00 and code <= 0x07 then return code + 2 end
    if code >= 0x10 and code <= 0x17 then return code - 6 end
    return nil
end

local function area_of_write_code(code)
    if code == 0x50 then return 1 end
    if code >= 0x20 and code <= 0x27 then return code - 0x20 + 10 end
    return nil
end

local function is_bit_area(area) return area == 0 or area == 1 end

-- Plain sum of `count` bytes of ByteArray `b` from `offset` on, and of a Tvb's.
local function bytes_sum(b, offset, count)
    local sum = 0
    for i = offset, offset + count - 1 do sum = sum + b:get_index(i) end
    return sum
end
local function byte_sum(tvb, offset, count) return bytes_sum(tvb:bytes(offset, count), 0, count) end

-- Length of the request that starts at `offset`: a number, or "more" when the bytes do not
-- tell yet, or nil when they start no request.
local function request_length(tvb, offset)
    local left = tvb:len() - offset
    local first = tvb(offset, 1):uint()
    if first == 0x0A then
        if left >= 2 and tvb(offset + 1, 1):uint() ~= 0x05 then return nil end
        if left < 4 then return "more" end
        local code = tvb(offset + 3, 1):uint()
        if area_of_read_code(code) then return BLOCK_READ_LENGTH end
        if area_of_write_code(code) then return BLOCK_WRITE_LENGTH end
        return nil
    end
    if first >= DESCRIPTOR_MIN then return first end
    return nil
end

---------------------------------------------------------------------------------------------
-- Pairing of replies with requests. State is rebuilt on the first pass over the packets
-- and read back on later passes.

local frames = {}   -- "packet:ordinal" -> entry of a request or a reply
local recent = {}   -- stream -> its latest requests, oldest first
local servers = {}  -- TCP stream -> "address:port" of the controller
local waiting = {}  -- TCP stream -> ByteArray of the controller's bytes that make no reply yet
local plans = {}    -- "packet:call" -> the replies that the first pass found in a TCP segment
local RECENT_REQUESTS = 16

function kavrel.init()
    frames, recent, servers, waiting, plans = {}, {}, {}, {}, {}
end

-- The ordinal of the next frame within this packet; reset with every dissection of it.
local function next_ordinal(pinfo)
    local n = tonumber(pinfo.private.kavrel_frames or "0")
    pinfo.private.kavrel_frames = tostring(n + 1)
    return n
end

-- The entry of this frame, made on the first pass by `make`.
local function entry_of(pinfo, ordinal, make)
    local key = tostring(pinfo.number) .. ":" .. ordinal
    local entry = frames[key]
    if not entry and not pinfo.visited then
        entry = make()
        entry.number = pinfo.number
        entry.time = pinfo.abs_ts
        frames[key] = entry
    end
    return entry
end

local function requests_of(stream)
    local list = recent[stream]
    if not list then
        list = {}
        recent[stream] = list
    end
    return list
end

local function request_entry(pinfo, ordinal, stream, request)
    return entry_of(pinfo, ordinal, function()
        local list = requests_of(stream)
        list[#list + 1] = request
        if #list > RECENT_REQUESTS then table.remove(list, 1) end
        return request
    end)
end

-- Whether a reply header (bytes 0-3, or nil) echoes `request` where the host checks it: a
-- block request's sequence byte and area code (bytes 2 and 3), a descriptor request's
-- varId, accessKind and station (bytes 1 to 3).
local function echoes(request, head)
    if not head then return false end
    if request.format == FORMAT_BLOCK then
        return request.seq ~= nil and head[2] == request.seq and head[3] == request.code
    end
    return request.var_id ~= nil and head[1] == request.var_id and head[2] == request.access_kind
        and head[3] == request.station
end

-- The request a reply pairs with, and what its header echoes. The host waits for one reply
-- at a time, to its latest request: a reply that echoes the latest request answers it, or
-- answers it again after an answer that echoed it; one that echoes an earlier request is
-- stale, and so is one that echoes the latest after its exchange ended by a time-out or a
-- short reply; one that echoes nothing, or carries no header, pairs by time with the latest.
local function pair(list, head)
    local latest = list[#list]
    if not latest or not head then return latest, ECHO_NOT_CARRIED end
    if echoes(latest, head) then
        if not latest.reply then return latest, ECHO_ANSWER end
        return latest, latest.reply.echo == ECHO_ANSWER and ECHO_REPEATED or ECHO_STALE
    end
    for i = #list - 1, 1, -1 do
        if echoes(list[i], head) then return list[i], ECHO_STALE end
    end
    return latest, ECHO_NONE
end

-- A reply's entry: the request it pairs with and its echo. A reply the host took ends its
-- request's exchange when it answers it, or carries no header to tell (a record of no
-- reply, a reply cut short within its header); a stale one is the late reply of a request
-- that had none. A reply the host dropped answers nothing.
local function reply_entry(pinfo, ordinal, stream, head, taken)
    return entry_of(pinfo, ordinal, function()
        local request, echo = pair(requests_of(stream), head)
        local reply = { request = request, echo = echo }
        if request and taken and not request.reply and echo ~= ECHO_NONE then request.reply = reply end
        return reply
    end)
end

-- Seconds as NSTime, to the microsecond (the precision of the capture files).
local function nstime_of(seconds)
    local us = math.floor(seconds * 1e6 + 0.5)
    local whole = math.floor(us / 1e6)
    return NSTime.new(whole, (us - whole * 1e6) * 1000)
end

---------------------------------------------------------------------------------------------
-- Trees

local function generated(item) item:set_generated(); return item end

local function bit_list(byte, first)
    local set = {}
    for k = 0, 7 do
        if bit32.band(byte, bit32.lshift(1, k)) ~= 0 then set[#set + 1] = tostring(first + k) end
    end
    return #set == 0 and "none set" or ("set: " .. table.concat(set, ", "))
end

-- The values of `count` data bytes at `offset`: words (low byte first) of a word area, or
-- bits eight to a byte of a bit area, numbered from `address`; one byte per bit when
-- `byte_per_bit` (a descriptor write to a bit area).
local function add_values(tree, tvb, offset, count, area, address, byte_per_bit)
    if count <= 0 then return end
    local data = tree:add(f.data, tvb(offset, count))
    if area == nil then return end
    if is_bit_area(area) then
        for i = 0, count - 1 do
            local value = tvb(offset + i, 1):uint()
            if byte_per_bit then
                data:add(f.bit, tvb(offset + i, 1)):set_text(string.format("Bit %d: %d (%s)", address + i, value,
                    value == 1 and "set" or "clear"))
            else
                local first = address + 8 * i
                data:add(f.bits, tvb(offset + i, 1)):set_text(string.format("Bits %d-%d: 0x%02x (%s)", first, first + 7,
                    value, bit_list(value, first)))
            end
        end
    else
        for w = 0, math.floor(count / 2) - 1 do
            local range = tvb(offset + 2 * w, 2)
            local value = range:le_uint()
            data:add_le(f.word, range):set_text(string.format("Word %d: 0x%04x (%d)", address + w, value, value))
        end
    end
end

-- The `count` data bytes of a reply at `offset`: the values its request asks for (all of a
-- block reply; of a descriptor reply `count` words, or `count` bytes of bits, from the
-- request's address), and the rest as one item of bytes.
local function add_reply_values(tree, tvb, offset, count, request)
    if count <= 0 then return end
    if not request or not request.area then
        tree:add(f.data, tvb(offset, count))  -- nothing tells what the bytes hold
        return
    end
    local asked = count
    if request.format == FORMAT_DESCRIPTOR then
        local n = request.count or 0
        asked = math.min(count, is_bit_area(request.area) and n or 2 * n)
    end
    add_values(tree, tvb, offset, asked, request.area, request.address or 0)
    if asked < count then tree:add(f.rest, tvb(offset + asked, count - asked)) end
end

-- The checksum `carried` in `range`, against `calculated`; marks a wrong one.
local function add_checksum(tree, range, carried, calculated, little_endian)
    local item = little_endian and tree:add_le(f.checksum, range) or tree:add(f.checksum, range, carried)
    generated(tree:add(f.checksum_calculated, range, calculated))
    local good = carried == calculated
    generated(tree:add(f.checksum_status, range, good and CHECKSUM_GOOD or CHECKSUM_BAD))
    if good then
        item:append_text(" [correct]")
    else
        item:append_text(string.format(" [incorrect, should be 0x%04x]", calculated))
        item:add_proto_expert_info(e.bad_checksum)
    end
    return good
end

local function add_unverified(tree, tvb)
    generated(tree:add(f.checksum_status, tvb(0, 0), CHECKSUM_UNVERIFIED))
end

local function add_trailing(tree, tvb, used)
    if tvb:len() > used then
        tree:add(f.trailing, tvb(used)):add_proto_expert_info(e.trailing)
    end
end

-- A short frame: the bytes there are, and why nothing more can be shown.
local function cut_short(tree, tvb, expected)
    tree:add_proto_expert_info(e.short_frame, string.format("Frame cut short: %d of %d bytes", tvb:len(), expected))
    add_unverified(tree, tvb)
end

-- Block request; returns the request entry's fields and the Info text.
local function dissect_block_request(tvb, tree)
    local r = { format = FORMAT_BLOCK }
    tree:add(f.start, tvb(0, math.min(2, tvb:len())))
    if tvb:len() >= 2 and tvb(1, 1):uint() ~= 0x05 then tree:add_proto_expert_info(e.bad_start) end
    if tvb:len() < 4 then
        cut_short(tree, tvb, 4)
        return r, "Block request, cut short"
    end
    r.seq = tvb(2, 1):uint()
    tree:add(f.seq, tvb(2, 1))
    local code = tvb(3, 1):uint()
    r.code = code
    local code_item = tree:add(f.area_code, tvb(3, 1))
    local read_area, write_area = area_of_read_code(code), area_of_write_code(code)
    r.area = read_area or write_area
    if not r.area then
        code_item:add_proto_expert_info(e.unknown_code)
        add_unverified(tree, tvb)
        return r, string.format("Block request with unknown area code 0x%02x, seq %d", code, r.seq)
    end
    r.operation = read_area and 0 or 1
    r.address = 0
    generated(tree:add(f.area, tvb(3, 1), r.area))
    generated(tree:add(f.operation, tvb(3, 1), r.operation))
    local length = read_area and BLOCK_READ_LENGTH or BLOCK_WRITE_LENGTH
    local info = string.format("Block %s area %d, seq %d", read_area and "read" or "write", r.area, r.seq)
    if tvb:len() < length then
        if not read_area then add_values(tree, tvb, DATA_OFFSET, tvb:len() - DATA_OFFSET, r.area, 0) end
        cut_short(tree, tvb, length)
        return r, info .. ", cut short"
    end
    if not read_area then add_values(tree, tvb, DATA_OFFSET, DATA_LENGTH, r.area, 0) end
    r.checksum_good = add_checksum(tree, tvb(length - 2, 2), tvb(length - 2, 2):le_uint(),
        bit32.band(byte_sum(tvb, 0, length - 2), 0xFFFF), true)
    add_trailing(tree, tvb, length)
    return r, info
end

local function dissect_descriptor_request(tvb, tree)
    local r = { format = FORMAT_DESCRIPTOR }
    local n = tvb:len()
    local length = tvb(0, 1):uint()
    local length_item = tree:add(f.length, tvb(0, 1))
    if length < DESCRIPTOR_MIN then
        length_item:add_proto_expert_info(e.bad_length,
            string.format("Length %d: a descriptor frame has at least %d bytes", length, DESCRIPTOR_MIN))
        add_unverified(tree, tvb)
        return r, "Descriptor request with a wrong length"
    end
    if n < DESCRIPTOR_HEADER then
        cut_short(tree, tvb, length)
        return r, "Descriptor request, cut short"
    end
    r.var_id = tvb(1, 1):uint()
    r.access_kind = tvb(2, 1):uint()
    r.station = tvb(4, 1):uint()
    r.area = tvb(5, 2):uint()
    r.address = tvb(7, 4):int()
    r.count = tvb(11, 2):uint()
    tree:add(f.var_id, tvb(1, 1))
    local kind_item = tree:add(f.access_kind, tvb(2, 1))
    tree:add(f.dev_kind, tvb(3, 1))
    tree:add(f.station, tvb(4, 1))
    tree:add(f.area, tvb(5, 2))
    tree:add(f.address, tvb(7, 4))
    tree:add(f.count, tvb(11, 2))
    tree:add(f.ext1, tvb(13, 4))
    tree:add(f.ext2, tvb(17, 4))
    if r.access_kind == 0 or r.access_kind == 1 then
        r.operation = r.access_kind
        generated(tree:add(f.operation, tvb(2, 1), r.operation))
    else
        kind_item:add_proto_expert_info(e.access_kind)
    end
    local info = string.format("Descriptor %s station %d area %d address %d count %d",
        r.operation == 1 and "write" or r.operation == 0 and "read" or ("accessKind " .. r.access_kind),
        r.station, r.area, r.address, r.count)
    local byte_per_bit = r.operation == 1
    if n < length then
        add_values(tree, tvb, DESCRIPTOR_HEADER, n - DESCRIPTOR_HEADER, r.area, r.address, byte_per_bit)
        cut_short(tree, tvb, length)
        return r, info .. ", cut short"
    end
    add_values(tree, tvb, DESCRIPTOR_HEADER, length - DESCRIPTOR_MIN, r.area, r.address, byte_per_bit)
    r.checksum_good = add_checksum(tree, tvb(length - 1, 1), tvb(length - 1, 1):uint(),
        bit32.band(byte_sum(tvb, 0, length - 1), 0xFF), false)
    add_trailing(tree, tvb, length)
    return r, info
end

local function describe_request(request)
    if not request.area then return "request" end
    if request.format == FORMAT_BLOCK then
        return string.format("block %s area %d", request.operation == 1 and "write" or "read", request.area)
    end
    return string.format("descriptor %s station %d area %d address %d",
        request.operation == 1 and "write" or "read", request.station or 0, request.area, request.address or 0)
end

-- The request's fields again under its reply, so that filters find both.
local function add_request_fields(tree, tvb, request, with_format)
    local empty = tvb(0, 0)
    if with_format then generated(tree:add(f.format, empty, request.format)) end
    if request.operation then generated(tree:add(f.operation, empty, request.operation)) end
    if request.seq then generated(tree:add(f.seq, empty, request.seq)) end
    if request.station then generated(tree:add(f.station, empty, request.station)) end
    if request.area then generated(tree:add(f.area, empty, request.area)) end
    if request.format == FORMAT_DESCRIPTOR then
        if request.address then generated(tree:add(f.address, empty, request.address)) end
        if request.count then generated(tree:add(f.count, empty, request.count)) end
    end
end

local function add_links(tree, tvb, entry)
    local empty = tvb(0, 0)
    if entry.request then
        generated(tree:add(f.request_in, empty, entry.request.number))
        generated(tree:add(f.time, empty, nstime_of(entry.time - entry.request.time)))
    elseif entry.reply then
        generated(tree:add(f.response_in, empty, entry.reply.number))
    end
end

-- The four header bytes of a reply, for the pairing; nil when it has fewer.
local function reply_head(tvb)
    if tvb:len() < DATA_OFFSET then return nil end
    local head = {}
    for i = 0, DATA_OFFSET - 1 do head[i] = tvb(i, 1):uint() end
    return head
end

-- What a reply's header says of the request it pairs with (`entry.request`, not nil).
local function add_echo(tree, range, head_item, entry)
    local echo = entry.echo
    generated(tree:add(f.echo, range, echo))
    if echo == ECHO_STALE then generated(tree:add(f.stale, range, true)) end
    local number = entry.request.number
    if echo == ECHO_ANSWER then
        head_item:append_text(string.format(" [echoes the request in frame %d]", number))
    elseif echo == ECHO_STALE then
        head_item:append_text(string.format(" [echoes the request in frame %d, whose exchange had ended]", number))
        tree:add_proto_expert_info(e.stale, string.format(
            "Stale reply: it echoes the request in frame %d, whose exchange had ended", number))
        return " [stale]"
    elseif echo == ECHO_REPEATED then
        head_item:append_text(string.format(" [echoes the request in frame %d again]", number))
        tree:add_proto_expert_info(e.repeated, string.format("Repeated reply to the request in frame %d", number))
        return " [repeated]"
    elseif echo == ECHO_NONE then
        head_item:append_text(" [echoes no request]")
        tree:add_proto_expert_info(e.echo_none)
        return " [echoes no request]"
    end
    return ""
end

-- One reply (64 bytes, fewer when it came incomplete, none when it timed out); `flags` and
-- `drop_reason` are its record's (0 on TCP), `format` nil on TCP.
local function dissect_reply(tvb, tree, entry, flags, drop_reason, format)
    local request = entry and entry.request
    if request then add_request_fields(tree, tvb, request, format == nil) end
    local what = request and ("Reply to " .. describe_request(request)) or "Reply"
    if entry then
        add_links(tree, tvb, entry)
        if not request then tree:add_proto_expert_info(e.unmatched) end
    end
    if bit32.band(flags, FLAG_DROPPED) ~= 0 then
        local why = drop_reasons[drop_reason] or "no reason given"
        tree:add_proto_expert_info(e.dropped, "Reply dropped by the host: " .. why)
        what = what .. " [dropped by the host: " .. why .. "]"
    end
    local n = tvb:len()
    if n == 0 or bit32.band(flags, FLAG_TIMED_OUT) ~= 0 then
        if request then generated(tree:add(f.echo, tvb(0, 0), entry.echo)) end
        tree:add_proto_expert_info(e.timed_out)
        add_unverified(tree, tvb)
        return request and ("No reply to " .. describe_request(request) .. " (timed out)") or "No reply (timed out)"
    end
    local head_range = tvb(0, math.min(DATA_OFFSET, n))
    local head_item = tree:add(f.reply_head, head_range)
    if entry and request then what = what .. add_echo(tree, head_range, head_item, entry) end
    if n < REPLY_LENGTH then
        if n > DATA_OFFSET then add_reply_values(tree, tvb, DATA_OFFSET, math.min(n - DATA_OFFSET, DATA_LENGTH), request) end
        tree:add_proto_expert_info(e.incomplete, string.format("Reply incomplete: %d of %d bytes", n, REPLY_LENGTH))
        add_unverified(tree, tvb)
        return what .. string.format(", incomplete (%d of %d bytes)", n, REPLY_LENGTH)
    end
    add_reply_values(tree, tvb, DATA_OFFSET, DATA_LENGTH, request)
    local good = add_checksum(tree, tvb(REPLY_LENGTH - 2, 2), tvb(REPLY_LENGTH - 2, 2):le_uint(),
        bit32.band(byte_sum(tvb, 0, REPLY_LENGTH - 2), 0xFFFF), true)
    add_trailing(tree, tvb, REPLY_LENGTH)
    return what .. (good and "" or " [bad checksum]")
end

-- One request, in the format its first byte says; `format` is what the record header says
-- (nil on TCP).
local function dissect_request(tvb, pinfo, tree, ordinal, stream, from_record)
    local r, info
    if tvb:len() == 0 then
        tree:add_proto_expert_info(e.short_frame, "Request without bytes")
        return "Empty request"
    end
    local first = tvb(0, 1):uint()
    if first ~= 0x0A and first < DESCRIPTOR_MIN then
        tree:add(f.garbage, tvb()):add_proto_expert_info(e.garbage)
        return string.format("Bytes that start no request (first byte 0x%02x)", first)
    end
    if not from_record then
        generated(tree:add(f.format, tvb(0, 1), first == 0x0A and FORMAT_BLOCK or FORMAT_DESCRIPTOR))
    end
    if first == 0x0A then
        r, info = dissect_block_request(tvb, tree)
    else
        r, info = dissect_descriptor_request(tvb, tree)
    end
    local entry = request_entry(pinfo, ordinal, stream, r)
    if entry then add_links(tree, tvb, entry) end
    if r.checksum_good == false then info = info .. " [bad checksum]" end
    return info
end

local function set_info(pinfo, ordinal, text)
    pinfo.cols.protocol = "KAVREL"
    if ordinal == 0 then pinfo.cols.info:set(text) else pinfo.cols.info:append("; " .. text) end
end

-- One frame in its own tree: `is_reply` says which way it went; `flags`, `drop_reason`,
-- `format` and `record` (which shows the record header) come from a capture record.
local function dissect_frame(tvb, pinfo, tree, is_reply, stream, flags, drop_reason, format, record)
    local ordinal = next_ordinal(pinfo)
    local sub = tree:add(kavrel, tvb())
    if record then record(sub) end
    generated(sub:add(f.type, tvb(0, 0), is_reply and 1 or 0))
    local info
    if is_reply then
        local head = bit32.band(flags, FLAG_TIMED_OUT) == 0 and reply_head(tvb) or nil
        local taken = bit32.band(flags, FLAG_DROPPED) == 0
        info = dissect_reply(tvb, sub, reply_entry(pinfo, ordinal, stream, head, taken), flags, drop_reason, format)
    else
        info = dissect_request(tvb, pinfo, sub, ordinal, stream, record ~= nil)
    end
    sub:append_text(": " .. info)
    set_info(pinfo, ordinal, info)
end

---------------------------------------------------------------------------------------------
-- Capture files of the project's record format

local function dissect_record(tvb, pinfo, tree)
    local n = tvb:len()
    if n < RECORD_HEADER or tvb(0, 1):uint() ~= RECORD_VERSION then
        local sub = tree:add(kavrel, tvb())
        sub:add_proto_expert_info(e.bad_record)
        pinfo.cols.protocol = "KAVREL"
        pinfo.cols.info:set("Capture record of an unknown format")
        return n
    end
    local direction = tvb(1, 1):uint()
    local format = tvb(2, 1):uint()
    local flags = tvb(3, 1):uint()
    local channel = tvb(4, 2):uint()
    local drop_reason = tvb(6, 1):uint()
    pinfo.cols.src:set(direction == 1 and "Controller" or "Host")
    pinfo.cols.dst:set(direction == 1 and "Host" or "Controller")
    local function record(sub)
        local header = sub:add(f.record, tvb(0, RECORD_HEADER))
        header:add(f.record_version, tvb(0, 1))
        header:add(f.direction, tvb(1, 1))
        header:add(f.format, tvb(2, 1))
        local flag_item = header:add(f.flags, tvb(3, 1))
        flag_item:add(f.timed_out, tvb(3, 1))
        flag_item:add(f.incomplete, tvb(3, 1))
        flag_item:add(f.dropped, tvb(3, 1))
        header:add(f.channel, tvb(4, 2))
        if bit32.band(flags, FLAG_DROPPED) ~= 0 then header:add(f.drop_reason, tvb(6, 1)) end
    end
    -- An empty frame is the record header's range, shown with no bytes of its own.
    local frame = n > RECORD_HEADER and tvb(RECORD_HEADER):tvb() or tvb(0, 0):tvb()
    dissect_frame(frame, pinfo, tree, direction == 1, "channel " .. channel, flags, drop_reason, format, record)
    return n
end

-- The records come to a protocol of their own (a table takes a protocol with one dissector);
-- everything in them is shown under kavrel, with kavrel's fields.
local kavrel_capture = Proto("kavrel_capture", "KAVREL capture record")
kavrel_capture.dissector = dissect_record
DissectorTable.get("wtap_encap"):add(wtap_encaps.USER5, kavrel_capture)

---------------------------------------------------------------------------------------------
-- TCP

local function endpoint(address, port) return tostring(address) .. ":" .. tostring(port) end

local function stream_of(pinfo)
    local a, b = endpoint(pinfo.src, pinfo.src_port), endpoint(pinfo.dst, pinfo.dst_port)
    if a > b then a, b = b, a end
    return a .. " " .. b
end

-- Whether this segment goes to the controller. The controller is the side on the
-- configured port, or the one that the heuristic saw receive a request.
local function to_controller(pinfo, stream)
    local server = servers[stream]
    if not server then
        local port = kavrel.prefs.tcp_port
        if pinfo.src_port == port and pinfo.dst_port ~= port then
            server = endpoint(pinfo.src, pinfo.src_port)
        else
            server = endpoint(pinfo.dst, pinfo.dst_port)
        end
        servers[stream] = server
    end
    return endpoint(pinfo.dst, pinfo.dst_port) == server
end

-- Replies on TCP. A reply cut short runs into the next one in the byte stream, so the
-- dissector frames the controller's bytes itself rather than through TCP's reassembly: the
-- bytes of each connection that make no whole reply yet wait for the next segment, and the
-- host's next request ends them as a reply cut short (the host has stopped waiting for it).
-- Within the bytes, a reply whose checksum is wrong is cut short where the header of a whole
-- reply with a right checksum starts within its 64 bytes; otherwise it is whole with a bad
-- checksum. The first pass frames; later passes show what it framed.


local function byte_at(b, i) return b:get_index(i) end

local function whole_reply_at(b, offset)
    if b:len() - offset < REPLY_LENGTH then return false end
    local carried = byte_at(b, offset + REPLY_LENGTH - 2) + 256 * byte_at(b, offset + REPLY_LENGTH - 1)
    return carried == bit32.band(bytes_sum(b, offset, REPLY_LENGTH - 2), 0xFFFF)
end

-- Whether a reply header starts at `offset`: 0A 05 or 64, then bytes that echo one of the
-- stream's recent requests (any bytes while it has none). With fewer than four bytes left:
-- whether they may begin one.
local function header_at(b, offset, stream)
    local left = b:len() - offset
    local first = byte_at(b, offset)
    local start = first == REPLY_LENGTH or (first == 0x0A and (left < 2 or byte_at(b, offset + 1) == 0x05))
    if not start or left < DATA_OFFSET then return start end
    local head = {}
    for i = 0, DATA_OFFSET - 1 do head[i] = byte_at(b, offset + i) end
    local list = recent[stream] or {}
    if #list == 0 then return true end
    for _, request in ipairs(list) do
        if echoes(request, head) then return true end
    end
    return false
end

-- Length of the reply at `offset` of `b`, or nil while more bytes must tell. `ended`: no
-- more bytes belong to these replies (the host sent its next request), so what would wait
-- is a reply cut short.
local function reply_extent(b, offset, stream, ended)
    local n = b:len()
    if whole_reply_at(b, offset) then return REPLY_LENGTH end
    for start = offset + 1, math.min(n, offset + REPLY_LENGTH) - 1 do
        local left = n - start
        if header_at(b, start, stream) then
            -- A header that more bytes may confirm; once none come, a whole header is the
            -- start of another reply cut short.
            if left < REPLY_LENGTH then
                if not ended then return nil end
                if left >= DATA_OFFSET then return start - offset end
            elseif whole_reply_at(b, start) then
                return start - offset
            end
        end
    end
    if n - offset >= REPLY_LENGTH then return REPLY_LENGTH end
    return ended and n - offset or nil
end

-- Frames the controller's bytes of `stream` that wait, followed by `segment` (a ByteArray,
-- or nil when the host's next request ends them). Returns the frames, each {bytes, at}:
-- `at` is its offset in the segment when it lies wholly there, else nil; and in `waits`
-- whether bytes are left waiting for the next segment.
local function frame_replies(stream, segment)
    local carried = waiting[stream] or ByteArray.new()
    local all = segment and (carried .. segment) or carried
    local frames = {}
    local offset = 0
    while offset < all:len() do
        local length = reply_extent(all, offset, stream, segment == nil)
        if not length then break end
        local start = offset - carried:len()
        frames[#frames + 1] = { bytes = all:subset(offset, length), at = start >= 0 and start or nil }
        offset = offset + length
    end
    waiting[stream] = offset < all:len() and all:subset(offset, all:len() - offset) or nil
    frames.waits = waiting[stream] ~= nil
    return frames
end

-- The frames the first pass found in this call of the dissector, found anew only then (and
-- kept only where there are some, or bytes wait).
local function plan(pinfo, find)
    local call = tonumber(pinfo.private.kavrel_calls or "0")
    pinfo.private.kavrel_calls = tostring(call + 1)
    local key = pinfo.number .. ":" .. call
    if not pinfo.visited then
        local found = find()
        if #found > 0 or found.waits then plans[key] = found end
    end
    return plans[key] or {}
end

-- The replies of a plan, each from the segment's own bytes where it lies there whole.
local function dissect_replies(frames, tvb, pinfo, tree, stream)
    for _, frame in ipairs(frames) do
        local bytes = frame.at and tvb(frame.at, frame.bytes:len()):tvb() or frame.bytes:tvb("Reply")
        dissect_frame(bytes, pinfo, tree, true, stream, 0, 0, nil, nil)
    end
end

function kavrel.dissector(tvb, pinfo, tree)
    local n = tvb:len()
    if n == 0 then return 0 end
    local stream = stream_of(pinfo)
    if not to_controller(pinfo, stream) then
        local frames = plan(pinfo, function() return frame_replies(stream, tvb:bytes()) end)
        dissect_replies(frames, tvb, pinfo, tree, stream)
        if frames.waits then
            local ordinal = next_ordinal(pinfo)
            tree:add(kavrel, tvb()):append_text(": bytes of a reply, whose rest comes in a later segment")
            set_info(pinfo, ordinal, "Part of a reply")
        end
        return n
    end
    -- The host's request ends what the controller sent before it.
    dissect_replies(plan(pinfo, function() return frame_replies(stream, nil) end), tvb, pinfo, tree, stream)
    local offset = 0
    while offset < n do
        local length = request_length(tvb, offset)
        if length == nil then
            -- Nothing tells where the next request starts: the rest of the segment is shown
            -- as it is (the controller drops such bytes too).
            local ordinal = next_ordinal(pinfo)
            local sub = tree:add(kavrel, tvb(offset))
            sub:add(f.garbage, tvb(offset)):add_proto_expert_info(e.garbage)
            set_info(pinfo, ordinal, "Bytes that start no request")
            return n
        end
        if length == "more" or n - offset < length then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = length == "more" and DESEGMENT_ONE_MORE_SEGMENT or length - (n - offset)
            return n
        end
        dissect_frame(tvb(offset, length):tvb(), pinfo, tree, false, stream, 0, 0, nil, nil)
        offset = offset + length
    end
    return n
end

-- Whether the segment starts with a whole request whose checksum is right (a descriptor
-- request also with accessKind 0 or 1 and an area below 256).
local function starts_with_request(tvb)
    local n = tvb:len()
    if n < BLOCK_READ_LENGTH then return false end
    local length = request_length(tvb, 0)
    if type(length) ~= "number" or n < length then return false end
    if tvb(0, 1):uint() == 0x0A then
        return tvb(length - 2, 2):le_uint() == bit32.band(byte_sum(tvb, 0, length - 2), 0xFFFF)
    end
    local access_kind = tvb(2, 1):uint()
    return (access_kind == 0 or access_kind == 1) and tvb(5, 2):uint() < 256
        and tvb(length - 1, 1):uint() == bit32.band(byte_sum(tvb, 0, length - 1), 0xFF)
end

local function heuristic(tvb, pinfo, tree)
    if not starts_with_request(tvb) then return false end
    local stream = stream_of(pinfo)
    servers[stream] = endpoint(pinfo.dst, pinfo.dst_port)
    pinfo.conversation = kavrel
    kavrel.dissector(tvb, pinfo, tree)
    return true
end

kavrel:register_heuristic("tcp", heuristic)

local tcp_ports = DissectorTable.get("tcp.port")
local current_port = kavrel.prefs.tcp_port
tcp_ports:add(current_port, kavrel)

function kavrel.prefs_changed()
    if kavrel.prefs.tcp_port == current_port then return end
    if current_port ~= 0 then tcp_ports:remove(current_port, kavrel) end
    current_port = kavrel.prefs.tcp_port
    if current_port ~= 0 then tcp_ports:add(current_port, kavrel) end
end
