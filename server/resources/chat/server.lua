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
    if not line:find("%S") then return end
    local name = getPlayerName(player)
    if not name then return end
    print(name .. ": " .. line)
    outputChatBox(name .. ": " .. line, root, LINE_COLOUR[1], LINE_COLOUR[2], LINE_COLOUR[3])
end)
