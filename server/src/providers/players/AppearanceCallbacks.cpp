/*
 * Reads and rewrites the look records kept in a player's StateImages: customization, skin, and
 * body with head. Setters refuse unknown names or inconsistent records before they touch anything,
 * then store the record with the next revision and the clock's time and send it to the player and
 * the viewers. Skin, body and head changes raise their events last, with the old names taken
 * before the overwrite. Stored indexes share one numbering, where 0 means "default" and n means
 * table row n - 1, and the getters turn them back into names.
 */
#include "providers/players/AppearanceCallbacks.h"

#include <algorithm>
#include <span>

#include "protocol/data/AppearanceTables.h"
#include "protocol/packets/PacketSend.h"
#include "protocol/packets/Sequence.h"
#include "protocol/packets/ViewerSend.h"
#include "protocol/players/Appearance.h"
#include "protocol/sessions/PlayerPredicates.h"

namespace QELMP::Server {

namespace {

// Names index 0, and also stands in as the "before" name in events when the old index has no table
// row.
constexpr std::string_view kDefaultName = "default";
constexpr std::uint8_t kMaxCustomizationMode = 3;
// With modes limited to 0 to 3, this bit is set in modes 2 and 3, the only ones in which a tattoo
// number other than 0 is accepted.
constexpr std::uint8_t kTattooSetBit = 2;
constexpr std::uint16_t kCustomizationFormat = 1;
constexpr std::uint16_t kBodyFormat = 5;
// Byte offsets into the packet, the end exclusive: bytes 23 to 28 are compared. They must follow
// the packet's layout, and must leave out the revision and server time, or an unchanged look would
// be taken for a change.
constexpr std::size_t kCustomizationFieldsBegin = 23;
constexpr std::size_t kCustomizationFieldsEnd = 29;  // mode, three colour bytes, the tattoo number

// The name of a stored index: "default" for 0, the table's name for row + 1, none beyond it.
template <class Rows, class NameOf>
std::optional<std::string> index_name(const Rows& rows, std::uint8_t index, NameOf name_of) {
    // Handled first so that index - 1 cannot wrap. With 10 rows, index 1 reads rows[0], index 10
    // reads rows[9], and index 11 gives nothing.
    if (index == 0) return std::string(kDefaultName);
    if (index > rows.size()) return std::nullopt;
    return std::string(name_of(rows[index - 1]));
}

std::optional<std::string> skin_name(std::uint8_t index) {
    return index_name(character_skin_table(), index, [](std::string_view name) { return name; });
}
// Identity rows are structs, so the name field is picked out here; the skin and head tables hold
// the names themselves.
std::optional<std::string> body_name(std::uint8_t index) {
    return index_name(identity_table(), index, [](const IdentityRow& row) { return row.name; });
}
std::optional<std::string> head_name(std::uint8_t index) {
    return index_name(head_table(), index, [](std::string_view name) { return name; });
}

// The caller's record is later stored whole, so its header, format and player id are checked along
// with the look itself. Player 0 and revision 0 are refused. A tattoo must be a valid table index
// and, unless 0, needs its mode bit: tattoo 4 with mode 1 fails, while mode 2 or 3 lets it through
// if the table is long enough.
bool record_consistent(const Net::PlayerCustomizationStatePacket& record, std::uint32_t player) {
    const std::uint8_t mode = record.get(Net::PlayerCustomizationStatePacket::set_flags);
    const std::uint16_t tattoo = record.get(Net::PlayerCustomizationStatePacket::tattoo);
    const Net::PacketHeader head = Net::PacketHeader::read(record.data());
    const bool header = head.magic == Net::kPacketMagic && head.version == Net::kProtocolVersion &&
                        head.type == Net::PlayerCustomizationStatePacket::kType;
    return header && record.get(Net::PlayerCustomizationStatePacket::player_id) == player && player != 0 &&
           record.get(Net::PlayerCustomizationStatePacket::revision) != 0 &&
           record.get(Net::PlayerCustomizationStatePacket::format) == kCustomizationFormat &&
           mode <= kMaxCustomizationMode && tattoo < tattoo_table().size() &&
           (tattoo == 0 || (mode & kTattooSetBit) != 0);
}

template <class Record>
void send_to_player_and_viewers(PlayerSessionMap& sessions, const PlayerSession& session, const Record& record) {
    Net::send_reliable(session.peer, record);
    send_to_viewers(sessions, session, record);
}

// One argument order for the skin, body, face and head events: player, old name, new name,
// resource.
ScriptValueList change_arguments(std::uint32_t player, const std::string& before, const std::string& after,
                                 const std::string& resource) {
    return {ScriptValue::from_integer(player), ScriptValue::from_string(before), ScriptValue::from_string(after),
            ScriptValue::from_string(resource)};
}

}  // namespace

AppearanceCallbacks::AppearanceCallbacks(PlayerSessionMap& sessions, Clock clock, RaiseEvent raise)
    : sessions_(sessions), clock_(std::move(clock)), raise_(std::move(raise)) {}

std::optional<Net::PlayerCustomizationStatePacket> AppearanceCallbacks::get_player_customization(
    std::uint32_t player) const {
    const PlayerSession* session = sessions_.find_by_player_id(player);
    if (session == nullptr) return std::nullopt;
    // No flag is consulted here, unlike the skin and body getters, so a known player gets the
    // stored record even if no script has set it.
    return session->state_images.customization;
}

bool AppearanceCallbacks::set_player_customization(const std::string& /*resource*/, std::uint32_t player,
                                                   const Net::PlayerCustomizationStatePacket& record) {
    PlayerSession* session = sessions_.find_by_player_id(player);
    // This setter asks for an admitted peer, where the skin and appearance setters ask only that a
    // peer exists.
    if (session == nullptr || !has_admitted_peer(*session) || !record_consistent(record, player)) return false;
    Net::PlayerCustomizationStatePacket& stored = session->state_images.customization;
    const auto fields = [](const Net::PlayerCustomizationStatePacket& packet) {
        return std::span(packet.bytes)
            .subspan(kCustomizationFieldsBegin, kCustomizationFieldsEnd - kCustomizationFieldsBegin);
    };
    // An equal look succeeds without a new revision, a new time or a send.
    if (std::ranges::equal(fields(stored), fields(record))) return true;
    // Must be read before the assignment below overwrites it. The caller's own revision is
    // discarded: with 7 stored and 1 in the record, the result is the revision after 7.
    const std::uint32_t revision = next_revision(stored.get(Net::PlayerCustomizationStatePacket::revision));
    stored = record;
    stored.set(Net::PlayerCustomizationStatePacket::revision, revision);
    stored.set(Net::PlayerCustomizationStatePacket::server_time_ms, clock_());
    send_to_player_and_viewers(sessions_, *session, stored);
    return true;
}

std::optional<std::string> AppearanceCallbacks::get_player_skin(std::uint32_t player) const {
    const PlayerSession* session = sessions_.find_by_player_id(player);
    // has_skin tells a skin that was never set from one set to index 0, which reads as "default".
    if (session == nullptr || !session->state_images.has_skin) return std::nullopt;
    return skin_name(session->state_images.skin.get(Net::PlayerSkinPacket::skin_index));
}

bool AppearanceCallbacks::set_player_skin(const std::string& resource, std::uint32_t player, const std::string& skin) {
    const std::uint8_t index = find_skin_index(skin);
    PlayerSession* session = sessions_.find_by_player_id(player);
    if (session == nullptr || session->peer == nullptr || index == kUnknownAppearanceIndex) return false;
    StateImages& images = session->state_images;
    const std::uint8_t old_index = images.skin.get(Net::PlayerSkinPacket::skin_index);
    // Until has_skin is set, even an equal index counts as a change, so the first skin always
    // raises the event.
    const bool unchanged = old_index == index && images.has_skin;
    // Taken now because the image is replaced below and the old index is then gone.
    const std::string before = skin_name(old_index).value_or(std::string(kDefaultName));

    // The revision is kept in the session, outside the image, so it survives the reset on the next
    // line.
    session->skin_revision = next_revision(session->skin_revision);
    images.skin = Net::PlayerSkinPacket{};
    images.skin.set(Net::PlayerSkinPacket::player_id, session->player_id);
    images.skin.set(Net::PlayerSkinPacket::revision, session->skin_revision);
    images.skin.set(Net::PlayerSkinPacket::server_time_ms, clock_());
    images.skin.set(Net::PlayerSkinPacket::skin_index, index);
    images.skin.set(Net::PlayerSkinPacket::format, 1);
    images.has_skin = true;
    send_to_player_and_viewers(sessions_, *session, images.skin);

    // Raised after the send, so the stored skin is already the new one when handlers run. The
    // dereference relies on find_skin_index and skin_name sharing one numbering.
    if (!unchanged) raise_("onPlayerSkinChange", change_arguments(player, before, *skin_name(index), resource));
    return true;
}

std::optional<std::pair<std::string, std::string>> AppearanceCallbacks::get_player_body_and_head(
    std::uint32_t player) const {
    const PlayerSession* session = sessions_.find_by_player_id(player);
    if (session == nullptr || !session->state_images.has_body) return std::nullopt;
    const auto body = body_name(session->state_images.body.get(Net::PlayerBodyPacket::body_index));
    const auto head = head_name(session->state_images.body.get(Net::PlayerBodyPacket::head_index));
    // Both names or nothing: one index beyond its table hides the other name too.
    if (!body || !head) return std::nullopt;
    return make_appearance_name_pair(*body, *head);
}

bool AppearanceCallbacks::set_player_appearance(const std::string& resource, std::uint32_t player,
                                                const std::string& body, const std::string& head) {
    const std::uint8_t body_index = find_identity_index(body);
    const std::uint8_t head_index = find_head_index(head);
    PlayerSession* session = sessions_.find_by_player_id(player);
    // Both names are resolved before any write, so one unknown name leaves body and head as they
    // were.
    if (session == nullptr || session->peer == nullptr || body_index == kUnknownAppearanceIndex ||
        head_index == kUnknownAppearanceIndex) {
        return false;
    }
    StateImages& images = session->state_images;
    const std::uint8_t old_body = images.body.get(Net::PlayerBodyPacket::body_index);
    const std::uint8_t old_head = images.body.get(Net::PlayerBodyPacket::head_index);
    // Body and head are judged separately but share has_body, because they travel in one record.
    // The same body with a new head raises only the head event; the first appearance raises all
    // three.
    const bool body_changed = !(old_body == body_index && images.has_body);
    const bool head_changed = !(old_head == head_index && images.has_body);
    const std::string body_before = body_name(old_body).value_or(std::string(kDefaultName));
    const std::string head_before = head_name(old_head).value_or(std::string(kDefaultName));

    session->body_revision = next_revision(session->body_revision);
    // Starting from an empty packet keeps nothing of the old record; each field that matters has
    // to be set again here.
    images.body = Net::PlayerBodyPacket{};
    images.body.set(Net::PlayerBodyPacket::player_id, session->player_id);
    images.body.set(Net::PlayerBodyPacket::revision, session->body_revision);
    images.body.set(Net::PlayerBodyPacket::server_time_ms, clock_());
    images.body.set(Net::PlayerBodyPacket::body_index, body_index);
    images.body.set(Net::PlayerBodyPacket::head_index, head_index);
    images.body.set(Net::PlayerBodyPacket::format, kBodyFormat);
    images.has_body = true;
    send_to_player_and_viewers(sessions_, *session, images.body);

    // The face event repeats the body event's arguments, so it carries body names. Handlers see
    // body, then face, then head.
    if (body_changed) {
        const ScriptValueList arguments = change_arguments(player, body_before, *body_name(body_index), resource);
        raise_("onPlayerBodyChange", arguments);
        raise_("onPlayerFaceChange", arguments);
    }
    // head_before was saved before the write, so body and face handlers that change the appearance
    // again do not alter the old name reported here.
    if (head_changed)
        raise_("onPlayerHeadChange", change_arguments(player, head_before, *head_name(head_index), resource));
    return true;
}

}  // namespace QELMP::Server
