#pragma once
// What the streamed answer shows and which actions it names: action JSON is
// kept out of the visible text, and the actions are read from the complete
// answer (the whole text as JSON, fenced JSON blocks, or a loose mention).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "inspector/actions.hpp"

namespace zz::inspector {

std::string clean_display_text(std::string_view text);
// How many characters at the end of `visible` may still become the start of
// a fence or an action object once more text arrives.
std::size_t held_back_tail(std::string_view visible);

std::vector<AIAction> find_stream_actions(std::string_view text);
void collect_actions_from_value(const nlohmann::json& v, std::vector<AIAction>& out);
void parse_ai_action(const nlohmann::json& params, const std::string& name, std::vector<AIAction>& out);
std::optional<std::string> extract_quoted_field(std::string_view text, std::string_view key);

// Characters (Unicode scalar values) of a UTF-8 text, and the text of the
// characters [from, to).
std::size_t char_count(std::string_view s);
std::string char_slice(std::string_view s, std::size_t from, std::size_t to);

}  // namespace zz::inspector
