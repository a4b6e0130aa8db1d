// The melee swing selection, the action state revisions and the interaction rules that have no
// visible trace in the process tests.
#include <gtest/gtest.h>

#include <string>

#include "protocol/players/ActionState.h"
#include "protocol/players/InteractionState.h"
#include "providers/players/InteractionMontageTable.h"
#include "world/melee/MeleeAttackAnimations.h"

namespace QELMP::Server {
namespace {

TEST(MeleeSwingSelection, BuiltInFallbacksAndTableRows) {
    struct Case {
        std::uint8_t kind;
        std::uint32_t sequence;
        std::uint8_t skill;
        std::uint32_t id;
        std::uint32_t duration_ms;
        std::uint32_t hit_delay_ms;
        float start;
    };
    const Case cases[] = {
        {1, 7, 0, 0x0D90B9DAu, 2456, 407, 0.18f},  // untrained sword, right swing
        {1, 8, 0, 0xE578816Au, 2539, 400, 0.18f},  // and left
        {2, 3, 0, 0x97C820EAu, 2867, 499, 0.18f},
        {2, 4, 0, 0xE6A93E0Au, 2967, 549, 0.18f},
        {0, 1, 0, 0x8C8C7415u, 2867, 600, 0.0f},        // fists: the table has no row of the id
        {1, 1, 3, 0, 0, 0, 0.18f},                      // no fourth skill tier
        {9, 1, 0, 0, 0, 0, 0.18f},                      // magic has no swing
        {3, 1, 0, 0, 0, 0, 0.18f},                      // an axe group without rows
        {1, 1, 2, 0x6BF76424u, 2800, 494, 0.1646750f},  // the master row, the only one of its group
    };
    for (const Case& c : cases) {
        const MeleeAttackAnimation swing = select_melee_attack_animation(c.kind, c.sequence, c.skill);
        const std::string label =
            std::to_string(c.kind) + "/" + std::to_string(c.sequence) + "/" + std::to_string(c.skill);
        EXPECT_EQ(swing.animation_id, c.id) << label;
        EXPECT_EQ(swing.duration_ms, c.duration_ms) << label;
        EXPECT_EQ(swing.hit_delay_ms, c.hit_delay_ms) << label;
        EXPECT_NEAR(swing.start_position_s, c.start, 1e-5) << label;
    }
}

TEST(MeleeSwingSelection, TableIdsAreTheMontagePathHashes) {
    const std::u32string base = U"/Game/AnimLibrary/Humanoid/Man/Items/";
    EXPECT_EQ(montage_path_hash(base +
                                U"Sword1H/Attacks/Untrained/A_Man_S1H_Un_A_R01_Montage.A_Man_S1H_Un_A_R01_Montage"),
              0x0D90B9DAu);
    EXPECT_EQ(montage_path_hash(base +
                                U"Sword2H/Attack/Untrained/A_Man_S2H_Un_A_L01_Montage.A_Man_S2H_Un_A_L01_Montage"),
              0xE6A93E0Au);
}

TEST(ActionState, StopsAndRevisions) {
    Net::ActionStatePacket packet;
    std::uint32_t revision = 0;
    bool has = false;
    // A stop before any start names nothing and still counts as a change.
    ASSERT_TRUE(build_action_state(packet, revision, has, 5, 100));
    EXPECT_EQ(packet.get(Net::ActionStatePacket::animation_index), 0u);
    EXPECT_EQ(packet.get(Net::ActionStatePacket::action_flags), 4u);
    EXPECT_FALSE(build_action_state(packet, revision, has, 5, 200));
    EXPECT_EQ(packet.get(Net::ActionStatePacket::server_time_ms), 100u);

    revision = 4294967295u;
    build_action_start(packet, revision, has, 5, 300, 12, 150, false);
    EXPECT_EQ(packet.get(Net::ActionStatePacket::revision), 1u);  // never 0
    EXPECT_EQ(packet.get(Net::ActionStatePacket::action_flags), 5u);
}

TEST(InteractionRules, EveryKindMayCancel) {
    EXPECT_FALSE(interaction_state_allowed(1, 2));
    for (std::uint8_t kind = 1; kind <= 9; ++kind) EXPECT_TRUE(interaction_state_allowed(kind, 22)) << int(kind);
    EXPECT_FALSE(interaction_state_allowed(9, 19));
}

}  // namespace
}  // namespace QELMP::Server
