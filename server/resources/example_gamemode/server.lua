-- A small game mode: a guard and a wolf at the spawn, a sign above them, a welcome for every
-- player with a gift on the first visit, a visit count and a kill score that survive restarts,
-- a heal log in a SQLite table, five commands and a reminder on a timer. Positions are in script units (metres), z up.

local SPAWN = {x = 0, y = 0, z = 0}
local GIFT_ITEM = "itfo_apple"
local GIFT_AMOUNT = 3
local REMINDER_MS = 15 * 60 * 1000
local VISITS_KEY = "visits"
local SCORES_KEY = "scores"

-- Visit counts by player serial, kept in one stored JSON document.
local visits = {}
-- Kills of other players by serial, kept the same way.
local scores = {}

-- Every /heal, one row each, in the resource's own SQLite file (made on first use, no set-up).
local heals = nil
-- Heal rows whose write has not finished. A stopping resource's unfinished statements are
-- dropped with its connections, so the stop waits for these (at most database.maxBlockingPollMs
-- each) and no heal is lost to a restart.
local unwritten = {}

local function log(message)
    outputDebugString(message, 3)
end

-- Reads the finished writes (which frees them) and keeps the others; waits up to wait_ms each.
local function settle_heal_writes(wait_ms)
    local still = {}
    for _, query in ipairs(unwritten) do
        local done, _, message = dbPoll(query, wait_ms)
        if done == nil then
            still[#still + 1] = query
        elseif done == false then
            log("heal log write failed: " .. tostring(message))
        end
    end
    unwritten = still
end

local function load_counts(key)
    local text = readResourceData(key)
    if not text then return {} end
    local stored = fromJSON(text)
    if type(stored) ~= "table" then return {} end
    return stored
end

local function save_counts(key, counts)
    local text, reason = toJSON(counts)
    if not text or not writeResourceData(key, text) then
        log("could not store the " .. key .. ": " .. tostring(reason))
    end
end

local function save_visits() save_counts(VISITS_KEY, visits) end

-- Top-level code only registers handlers: the world is not connected yet.

addEventHandler("onResourceStart", root, function()
    visits = load_counts(VISITS_KEY)
    scores = load_counts(SCORES_KEY)
    heals = dbConnect("sqlite", "example.db")
    if heals then
        dbExec(heals, "CREATE TABLE IF NOT EXISTS heals (serial TEXT NOT NULL, tick INTEGER NOT NULL)")
    else
        log("no heal log: the database service is off")
    end
    local guard = spawnNpc("Guard", "default", SPAWN.x + 3, SPAWN.y, SPAWN.z, 180)
    local wolf = spawnMonster("wolf", SPAWN.x + 40, SPAWN.y + 10, SPAWN.z, 0, {aggressive = false})
    create3DText("Welcome to the example game mode", SPAWN.x, SPAWN.y, SPAWN.z + 2.5, {r = 255, g = 220, b = 120})
    setTimer(function() outputChatBox("Type /heal if you are hurt.") end, REMINDER_MS, 0)
    log("started: guard " .. tostring(guard) .. ", wolf " .. tostring(wolf))
end)

addEventHandler("onResourceStop", root, function()
    save_visits()
    settle_heal_writes(100)
    log("stopped")
end)

addEventHandler("onPlayerJoin", root, function(player)
    local name = getPlayerName(player)
    local serial = getPlayerSerial(player)
    local count = (visits[serial] or 0) + 1
    visits[serial] = count
    save_visits()
    spawnPlayer(player, SPAWN.x - 2, SPAWN.y, SPAWN.z, 90)
    if count == 1 then
        givePlayerItem(player, GIFT_ITEM, GIFT_AMOUNT)
        outputChatBox("Welcome, " .. name .. "! Have some apples.", player, 120, 255, 120)
    else
        outputChatBox("Welcome back, " .. name .. ". Visit number " .. count .. ".", player, 120, 255, 120)
    end
    log(name .. " joined, visit " .. count)
end)

-- A player killed by another scores one; the score is stored at once, so a crash loses none.
addEventHandler("onPlayerDeath", root, function(player, killer)
    if type(killer) ~= "number" or killer == player or not getPlayerSerial(killer) then return end
    local serial = getPlayerSerial(killer)
    scores[serial] = (scores[serial] or 0) + 1
    save_counts(SCORES_KEY, scores)
    log(getPlayerName(killer) .. " killed " .. getPlayerName(player) .. ", score " .. scores[serial])
end)

addEventHandler("onPlayerQuit", root, function(player)
    log(getPlayerName(player) .. " left")
end)

-- Commands. The server has no chat input of its own: a client script sends what the player
-- typed as the client event "example:command", and it runs here as a command. A client may
-- send anything, so the line is checked before it is used.
addEvent("example:command", true)
addEventHandler("example:command", root, function(player, line)
    if type(line) ~= "string" or #line > 200 then return end
    local words = {}
    for word in line:gmatch("%S+") do words[#words + 1] = word end
    if #words == 0 then return end
    local name = table.remove(words, 1):gsub("^/", "")
    if not executeCommandHandler(name, player, unpack(words)) then
        outputChatBox("Unknown command: " .. name, player, 255, 120, 120)
    end
end)

-- /heal: full health. From the server console (player 0) it names the player: "heal 3".
addCommandHandler("heal", function(player, _, target)
    if player == 0 then player = tonumber(target) end
    if not player or not setPlayerHealth(player, getPlayerMaxHealth(player) or 100) then
        log("heal: no such player")
        return
    end
    outputChatBox("You feel better.", player)
    if heals then
        settle_heal_writes(0)
        local query = dbQuery(heals, "INSERT INTO heals (serial, tick) VALUES (?, ?)", getPlayerSerial(player), getTickCount())
        if query then unwritten[#unwritten + 1] = query end
    end
    log(getPlayerName(player) .. " healed")
end)

-- /heals: how often the player was healed, read from the heal log in a callback.
addCommandHandler("heals", function(player)
    if player == 0 or not heals then return end
    dbQuery(function(query, who)
        local rows = dbPoll(query, 0)
        local count = rows and rows[1] and rows[1].n or 0
        outputChatBox("You have been healed " .. count .. " time(s).", who)
    end, {player}, heals, "SELECT COUNT(*) AS n FROM heals WHERE serial = ?", getPlayerSerial(player))
end)

-- /score: the player's kills, kept across restarts.
addCommandHandler("score", function(player)
    if player == 0 then return end
    outputChatBox("Your score: " .. (scores[getPlayerSerial(player)] or 0) .. ".", player)
end)

-- /where: the player's position, to find places for new spawns.
addCommandHandler("where", function(player)
    if player == 0 then return end
    local at = getPlayerPosition(player)
    if not at then
        outputChatBox("Your position is not known yet.", player)
        return
    end
    outputChatBox(string.format("You are at %.1f, %.1f, %.1f facing %.0f.", at.x, at.y, at.z, at.yaw), player)
end)

-- /say: speaks the words to the player who typed them, when the server has speech (tts.enabled;
-- docs/operators.md, "Trying speech"). Generation runs in the background: the audio is played
-- once the job is ready, and the job is released when its playback has ended.
local speakers = {}    -- job id to the player who asked
local playbacks = {}   -- playback id to its job id

addCommandHandler("say", function(player, _, ...)
    if player == 0 then return end
    local line = table.concat({...}, " ")
    if line == "" then
        outputChatBox("Type /say and the words to speak.", player)
        return
    end
    if not isTtsAvailable() then
        outputChatBox("Speech is off on this server.", player, 255, 120, 120)
        return
    end
    local job, code = generateTts(line, {engine = "chatterbox_v3", language = "en"})
    if not job then
        outputChatBox("Cannot speak that: " .. code, player, 255, 120, 120)
        return
    end
    speakers[job] = player
end)

addEventHandler("onTtsReady", root, function(job)
    local player = speakers[job]
    if not player then return end
    speakers[job] = nil
    local playback, code = playTts(job, {players = {player}})
    if playback then
        playbacks[playback] = job
    else
        log("say: cannot play to " .. tostring(player) .. ": " .. tostring(code))
        releaseTtsJob(job)
    end
end)

addEventHandler("onTtsError", root, function(job, note)
    local player = speakers[job]
    if not player then return end
    speakers[job] = nil
    outputChatBox("Speech failed: " .. tostring(note.error), player, 255, 120, 120)
    releaseTtsJob(job)
end)

addEventHandler("onTtsPlaybackStateChange", root, function(playback, note)
    local job = playbacks[playback]
    if not job or note.state == "playing" then return end
    playbacks[playback] = nil
    releaseTtsJob(job)
end)
