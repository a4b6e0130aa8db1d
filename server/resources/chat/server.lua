-- Server half of the chat resource. A game client sends each line its player typed as the client
-- event "chat:say" (one text argument) on this resource's channel. A line that starts with "/"
-- runs as a command, split into words as the console splits them; any other line goes to every
-- player as "<name>: <text>". A client may send anything, so the line is checked first.

local MAX_LINE_BYTES = 200        -- what a player may type in one line
local LINE_COLOUR = {231, 217, 176}

-- One line of printable text: no control characters (which would break the log and the chat box).
local function usable_line(line)
    return type(line) == "string" and #line > 0 and #line <= MAX_LINE_BYTES and not line:find("[%z\1-\31\127]")
end

local ADMIN_REPLY_COLOUR = {170, 200, 255}

-- A line no resource command took may be an operator command ("/kick Bob spamming"): it runs
-- with the player's own rights, and the reply (or the refusal) goes to that player only.
local function run_admin_command(player, name, line)
    local queued, reason = executeAdminCommand(player, line)
    if queued then return end
    if reason == "not-an-admin-command" then
        outputChatBox("Unknown command: " .. name, player, 255, 120, 120)
    else
        outputChatBox("Command not run: " .. tostring(reason), player, 255, 120, 120)
    end
end

addEventHandler("onAdminCommandResult", root, function(player, ok, output)
    if not player or player == 0 or output == "" then return end
    for reply in output:gmatch("[^\n]+") do
        if ok then
            outputChatBox(reply, player, ADMIN_REPLY_COLOUR[1], ADMIN_REPLY_COLOUR[2], ADMIN_REPLY_COLOUR[3])
        else
            outputChatBox(reply, player, 255, 120, 120)
        end
    end
end)

-- A relayed line as every player and the log see it, so that one player's line cannot pass for
-- another's: bytes that are not UTF-8 (overlong forms among them) each become U+FFFD; C1 controls,
-- bidirectional controls, zero-width and other invisible marks go; line and paragraph separators,
-- next-line and the other spaces become a space; runs of spaces become one, the ends trimmed.
local REPLACEMENT = "\239\191\189"

local function invisible(c)
    return (c >= 0x80 and c <= 0x9F) or c == 0xAD or c == 0x34F or c == 0x61C or c == 0x115F or c == 0x1160
        or c == 0x17B4 or c == 0x17B5 or c == 0x180E or (c >= 0x200B and c <= 0x200F)
        or (c >= 0x202A and c <= 0x202E) or (c >= 0x2060 and c <= 0x206F) or c == 0x3164 or c == 0xFEFF
        or c == 0xFFA0 or (c >= 0xFFF0 and c <= 0xFFF8) or (c >= 0xE0000 and c <= 0xE0FFF)
end

local function spacing(c)
    return c == 0x20 or c == 0x09 or c == 0x85 or c == 0xA0 or c == 0x1680 or (c >= 0x2000 and c <= 0x200A)
        or c == 0x2028 or c == 0x2029 or c == 0x202F or c == 0x205F or c == 0x3000
end

local function sanitised_line(line)
    local out, at, spaced = {}, 1, true
    while at <= #line do
        local lead = line:byte(at)
        local length, c, minimum = 1, lead, 0
        if lead >= 0xC2 and lead <= 0xDF then length, c, minimum = 2, lead - 0xC0, 0x80
        elseif lead >= 0xE0 and lead <= 0xEF then length, c, minimum = 3, lead - 0xE0, 0x800
        elseif lead >= 0xF0 and lead <= 0xF4 then length, c, minimum = 4, lead - 0xF0, 0x10000
        elseif lead >= 0x80 then length = 0 end
        for k = 1, length - 1 do
            local byte = line:byte(at + k)
            if not byte or byte < 0x80 or byte > 0xBF then length = 0 break end
            c = c * 64 + byte - 0x80
        end
        if length == 0 or c < minimum or c > 0x10FFFF or (c >= 0xD800 and c <= 0xDFFF) then
            out[#out + 1], spaced, at = REPLACEMENT, false, at + 1
        else
            if spacing(c) then
                if not spaced then out[#out + 1], spaced = " ", true end
            elseif not invisible(c) then
                out[#out + 1], spaced = line:sub(at, at + length - 1), false
            end
            at = at + length
        end
    end
    if out[#out] == " " then out[#out] = nil end
    return table.concat(out)
end

local function run_command(player, line)
    local words = {}
    for word in line:gmatch("%S+") do words[#words + 1] = word end
    local name = table.remove(words, 1)
    if not name or name == "" then return end
    if not executeCommandHandler(name, player, unpack(words)) then
        run_admin_command(player, name, line)
    end
end

addEvent("chat:say", true)
addEventHandler("chat:say", root, function(player, line)
    if not usable_line(line) then return end
    if line:sub(1, 1) == "/" then
        run_command(player, line:sub(2))
        return
    end
    line = sanitised_line(line)
    if not line:find("%S") then return end
    local name = getPlayerName(player)
    if not name then return end
    print(name .. ": " .. line)
    outputChatBox(name .. ": " .. line, root, LINE_COLOUR[1], LINE_COLOUR[2], LINE_COLOUR[3])
end)
