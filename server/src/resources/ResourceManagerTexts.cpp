// The 3D text store of the resource manager: the seven ScriptHost operations of the scripts, the
// client messages they send, and the removal of a stopped resource's texts. Every accepted change
// goes to every player as the text's whole state, on the owner resource's channel.
#include "resources/ResourceManager.h"

namespace QELMP::Server {

namespace {

constexpr const char* kUpsertEvent = "qel:3dText:upsert:v1";
constexpr const char* kDestroyEvent = "qel:3dText:destroy:v1";
constexpr std::uint32_t kEveryPlayer = 0;

}  // namespace

// The values carry no field names, so the receiver knows them only by position: inserting or
// reordering one shifts the meaning of all that follow. The id travels as decimal text, which
// keeps all 64 bits, whereas a double is exact only up to 2^53.
void ResourceManager::send_3d_text_upsert(const Text3D& text, std::uint32_t player) {
    const ScriptValueList values{
        ScriptValue::from_string(std::to_string(text.id)),
        ScriptValue::from_string(text.text),
        ScriptValue::from_double(text.x),
        ScriptValue::from_double(text.y),
        ScriptValue::from_double(text.z),
        ScriptValue::from_double(text.draw_distance),
        ScriptValue::from_double(text.scale),
        ScriptValue::from_integer(text.r),
        ScriptValue::from_integer(text.g),
        ScriptValue::from_integer(text.b),
        ScriptValue::from_integer(text.a),
    };
    trigger_client_event(text.owner, player, kUpsertEvent, values);
}

// Sends the id in the same decimal form as the upsert, so both name the same text. Owner and id
// are read from `text`, which must therefore still be in the store.
void ResourceManager::send_3d_text_destroy(const Text3D& text, std::uint32_t player) {
    trigger_client_event(text.owner, player, kDestroyEvent, {ScriptValue::from_string(std::to_string(text.id))});
}

std::optional<std::uint64_t> ResourceManager::create_3d_text(const std::string& resource, const std::string& text,
                                                             double x, double y, double z, double draw_distance,
                                                             double scale, std::uint8_t red, std::uint8_t green,
                                                             std::uint8_t blue, std::uint8_t alpha) {
    // The 0 is a placeholder that the store replaces with the id it picks. The store also makes
    // every check, so none is needed here.
    const auto id = texts3d_.create(Text3D{0, resource, text, x, y, z, draw_distance, scale, red, green, blue, alpha});
    // The text is read back because the stored one holds the final id; right after a successful
    // create the lookup cannot be null. A refused create sends nothing.
    if (id) send_3d_text_upsert(*texts3d_.find(*id), kEveryPlayer);
    return id;
}

// Common path of the setters: find the text by id and owner, let `change` edit it in place, then
// broadcast it. There is no rollback, so `change` must check its values before its first
// assignment and return false to refuse.
template <class Change>
bool ResourceManager::change_3d_text(const std::string& resource, std::uint64_t id, Change change) {
    Text3D* text = texts3d_.owned(resource, id);
    if (text == nullptr || !change(*text)) return false;
    // Sent also when nothing changed: an upsert always carries the whole state.
    send_3d_text_upsert(*text, kEveryPlayer);
    return true;
}

bool ResourceManager::set_3d_text_text(const std::string& resource, std::uint64_t id, const std::string& value) {
    return change_3d_text(resource, id, [&](Text3D& text) {
        if (!is_valid_3d_text(value)) return false;
        text.text = value;
        return true;
    });
}

bool ResourceManager::set_3d_text_position(const std::string& resource, std::uint64_t id, double x, double y,
                                           double z) {
    return change_3d_text(resource, id, [&](Text3D& text) {
        // All three coordinates are judged before the first is stored, so a bad z leaves x and y
        // as they were.
        if (!valid_3d_text_position(x, y, z)) return false;
        text.x = x;
        text.y = y;
        text.z = z;
        return true;
    });
}

bool ResourceManager::set_3d_text_color(const std::string& resource, std::uint64_t id, std::uint8_t red,
                                        std::uint8_t green, std::uint8_t blue, std::uint8_t alpha) {
    // Each 0..255 value is allowed, so this fails only for an unknown id or a text of another
    // resource.
    return change_3d_text(resource, id, [&](Text3D& text) {
        text.r = red;
        text.g = green;
        text.b = blue;
        text.a = alpha;
        return true;
    });
}

bool ResourceManager::set_3d_text_draw_distance(const std::string& resource, std::uint64_t id, double draw_distance) {
    return change_3d_text(resource, id, [&](Text3D& text) {
        // A distance of 0.5 or a NaN returns false here, which keeps the old value and sends
        // nothing.
        if (!valid_3d_text_draw_distance(draw_distance)) return false;
        text.draw_distance = draw_distance;
        return true;
    });
}

bool ResourceManager::set_3d_text_scale(const std::string& resource, std::uint64_t id, double scale) {
    return change_3d_text(resource, id, [&](Text3D& text) {
        if (!valid_3d_text_scale(scale)) return false;
        text.scale = scale;
        return true;
    });
}

bool ResourceManager::destroy_3d_text(const std::string& resource, std::uint64_t id) {
    const Text3D* text = texts3d_.owned(resource, id);
    if (text == nullptr) return false;
    // The players are told before the text leaves the store.
    send_3d_text_destroy(*text, kEveryPlayer);
    // Ends the life of what `text` points to; nothing may read it after this.
    texts3d_.erase(id);
    return true;
}

void ResourceManager::remove_resource_3d_texts(const std::string& resource) {
    // The ids come as a separate list, so erasing inside the loop does not disturb the iteration,
    // as it would when walking the map itself.
    for (const std::uint64_t id : texts3d_.ids_of(resource)) {
        const Text3D* text = texts3d_.find(id);
        if (text == nullptr) continue;
        send_3d_text_destroy(*text, kEveryPlayer);
        texts3d_.erase(id);
    }
}

// No destroy message goes out, unlike in remove_resource_3d_texts.
void ResourceManager::clear_3d_texts() { texts3d_.clear(); }

void ResourceManager::send_3d_texts_to_player(std::uint32_t player) {
    if (!connected_by_callback(player)) return;
    // Covers the texts of all resources, one upsert each, in the map's unspecified order.
    for (const auto& [id, text] : texts3d_.texts()) send_3d_text_upsert(text, player);
}

}  // namespace QELMP::Server
