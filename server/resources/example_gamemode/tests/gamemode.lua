-- The example game mode played by bots: run with scripts/resource-test.sh server/resources/example_gamemode

test("a new player is spawned beside the guard and welcomed with apples", function()
    local alice = joinBot("Alice")
    expect(alice:waitSpawn(), "no spawn reached the bot")
    expect(alice:waitChat("Welcome, Alice! Have some apples."), "no welcome")
    expect(server.waitFor("Alice joined, visit 1"), "the join was not logged")
    local x, y = alice:position()
    expectEqual(x, -2, "spawn x")
    expectEqual(y, 0, "spawn y")
end)

test("/where reports where the player walked to", function()
    local bob = joinBot("Bob")
    expect(bob:waitSpawn(), "no spawn")
    expect(bob:walkTo(1, 3, 0), "the walk did not finish")
    bob:say("/where")
    local line = bob:waitChat("You are at")
    expectEqual(line, "You are at 1.0, 3.0, 0.0 facing 45.", "where")
end)

test("the visit count survives a restart", function()
    local carol = joinBot("Carol")
    expect(carol:waitChat("Have some apples."), "first visit")
    server.restart()
    carol = joinBot("Carol")
    expect(carol:waitChat("Welcome back, Carol. Visit number 2."), "the count was not kept")
end)

test("a kill scores, and the score survives a restart", function()
    local dana, eve = joinBot("Dana"), joinBot("Eve")
    expect(dana:waitSpawn(), "Dana was not spawned")
    expect(eve:waitSpawn(), "Eve was not spawned")
    -- Both stand at the spawn: Dana swings until Eve falls (a swing at a stunned or fallen
    -- player is not allowed, so only the hits count).
    local health = 100
    for _ = 1, 100 do
        local result, _, left = dana:attack(eve.id)
        expect(result, "the server did not answer a swing")
        if result == "hit" then health = left end
        if health <= 0 then break end
    end
    expectEqual(health, 0, "Eve's health")
    expect(server.waitFor("Dana killed Eve, score 1"), "the kill was not scored")
    dana:say("/score")
    expectEqual(dana:waitChat("Your score"), "Your score: 1.")

    server.restart()
    dana = joinBot("Dana")
    expect(dana:waitSpawn(), "Dana was not spawned again")
    dana:say("/score")
    expectEqual(dana:waitChat("Your score"), "Your score: 1.", "after the restart")
end)
