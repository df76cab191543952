#pragma once
// The interface's panel sizes (kept in memory only), the subscription
// commands, and the reader of a JSON value holding one id or a list of ids.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zz::state {

// Each getter and setter holds the lock of the process-wide sizes for one value.
float get_left_width();
void set_left_width(float v);
float get_right_width();
void set_right_width(float v);
float get_bottom_height();
void set_bottom_height(float v);

struct PanelSizes {
    float left_width = 200.0f;
    float right_width = 300.0f;
    float bottom_height = 150.0f;
};

// Body of `get_panel_sizes`: left width, right width, bottom height.
PanelSizes get_panel_sizes();
// The answer of `get_panel_sizes` as JSON text: each value in the shortest form
// that reads back as the same 32-bit float (200.0), null when not finite.
std::string panel_sizes_json(const PanelSizes& sizes);
// Body of `set_panel_sizes`: stores the three values in this order.
void set_panel_sizes(float left_width, float right_width, float bottom_height);
// The largest panel size taken (pixels): far beyond any screen.
inline constexpr double kMaxPanelSize = 100000;
// Why `value` cannot be the panel size `name` (not finite, negative or above
// kMaxPanelSize), or nothing when it can.
std::optional<std::string> check_panel_size(std::string_view name, double value);
// Shortest JSON text of a 32-bit float by the writer's number rules.
std::string f32_json_text(float v);

// Bodies of `subscribe_symbol` / `unsubscribe_symbol`: one line on standard
// output; the answer is always true.
bool subscribe_symbol(std::string_view symbol);
bool unsubscribe_symbol(std::string_view symbol);

// One id, a list of ids or null (nothing).
inline constexpr std::string_view kIdOrIdsError = "data did not match any variant of untagged enum IdOrIds";
std::expected<std::optional<std::vector<std::uint64_t>>, std::string> deserialize_id_or_ids(
    const nlohmann::json& value);

}  // namespace zz::state
