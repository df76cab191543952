/*
 * Declares plain data records, each paired with a Boost.Describe list that gives generic JSON code
 * its member names. Specialisations of json_options then adjust single types: key spelling, extra
 * accepted keys, defaults, or the tag of a variant. Output goes through a JsonWriter that the
 * caller owns, partly by way of the small inline writers at the end. A new member has to be added
 * to both the struct and its list, since neither is derived from the other.
 */
#pragma once
// Records that cross the boundary to the web interface as command arguments,
// parts of command results and event payloads.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/describe.hpp>

#include "records/json/forms.hpp"

namespace zz::records {

// Equality covers the tokens and the secret too. client_id and client_secret are plain strings
// with no absent state, while refresh_token, currency and broker_name can be absent as distinct
// from empty.
struct CTraderCredentials {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::uint64_t account_id = 0;
  std::string client_id;
  std::string client_secret;
  bool is_live = false;
  std::optional<std::string> currency;
  std::optional<std::string> broker_name;
  bool operator==(const CTraderCredentials&) const = default;
};
BOOST_DESCRIBE_STRUCT(CTraderCredentials, (),
                      (access_token, refresh_token, account_id, client_id, client_secret, is_live,
                       currency, broker_name))

template <>
struct json_options<CTraderCredentials> {
  static constexpr JsonField fields[] = {
      {.name = "client_id", .has_default = true},
      {.name = "client_secret", .has_default = true},
      {.name = "currency", .has_default = true},
      {.name = "broker_name", .has_default = true},
  };
};

struct AIContext {
  std::optional<std::string> current_symbol;
  std::optional<std::string> chart_timeframe;
  std::vector<std::string> open_files;
  std::optional<std::string> trading_mode;
  std::optional<std::string> chart_data;
  std::optional<std::string> market_data;
  std::optional<std::string> portfolio;
  bool operator==(const AIContext&) const = default;
};
BOOST_DESCRIBE_STRUCT(AIContext, (),
                      (current_symbol, chart_timeframe, open_files, trading_mode, chart_data,
                       market_data, portfolio))

struct ChartIndicatorFill {
  std::uint64_t series_a = 0;
  std::uint64_t series_b = 0;
  std::optional<std::string> color;
  std::optional<std::string> color_up;
  std::optional<std::string> color_down;
  std::optional<double> opacity;
  bool operator==(const ChartIndicatorFill&) const = default;
};
BOOST_DESCRIBE_STRUCT(ChartIndicatorFill, (),
                      (series_a, series_b, color, color_up, color_down, opacity))

template <>
struct json_options<ChartIndicatorFill> {
  // camel_case() drops each underscore and raises the lower-case letter after it, so color_up
  // becomes colorUp while opacity stays as it is.
  static constexpr JsonKeyStyle key_style = JsonKeyStyle::camel_case;
  // Entries use the C++ member spelling. The style above keys series_a as seriesA, so the snake
  // form has to be an alias to be read too: seriesA, series_a, bufferA and buffer_a all fill it.
  static constexpr JsonField fields[] = {
      {.name = "series_a", .aliases = {"series_a", "bufferA", "buffer_a"}, .int_name = "usize"},
      {.name = "series_b", .aliases = {"series_b", "bufferB", "buffer_b"}, .int_name = "usize"},
      {.name = "color_up", .aliases = {"color_up"}},
      {.name = "color_down", .aliases = {"color_down"}},
  };
};

namespace ide_operation {
// Same shape as CloseFile and SaveFile; the separate types let the variant's active alternative
// say which operation is meant.
struct OpenFile {
  std::string path;
};
struct UpdateContent {
  std::string path;
  std::string content;
};
struct CloseFile {
  std::string path;
};
struct SaveFile {
  std::string path;
};
// These lists stay inside ide_operation because Boost.Describe looks them up through the namespace
// of the type.
BOOST_DESCRIBE_STRUCT(OpenFile, (), (path))
BOOST_DESCRIBE_STRUCT(UpdateContent, (), (path, content))
BOOST_DESCRIBE_STRUCT(CloseFile, (), (path))
BOOST_DESCRIBE_STRUCT(SaveFile, (), (path))
}  // namespace ide_operation

// One operation of the editor's bulk command, tagged by its "type" member.
struct IDEOperation : std::variant<ide_operation::OpenFile, ide_operation::UpdateContent,
                                   ide_operation::CloseFile, ide_operation::SaveFile> {
  using variant::variant;
};

template <>
struct json_options<IDEOperation> {
  static constexpr std::string_view name = "IDEOperation";
  static constexpr std::string_view tag = "type";
};
// Set for the three operations whose only member is path; UpdateContent, with two members, goes
// without.
template <>
struct json_options<ide_operation::OpenFile> {
  static constexpr bool struct_variant = true;
};
template <>
struct json_options<ide_operation::CloseFile> {
  static constexpr bool struct_variant = true;
};
template <>
struct json_options<ide_operation::SaveFile> {
  static constexpr bool struct_variant = true;
};

enum class FileItemType { File, Folder, TradingDSL, TradingDebug, TradingBytecode, Config };
// Boost.Describe knows only the enumerators listed here, so a new one must be added in both
// places.
BOOST_DESCRIBE_ENUM(FileItemType, File, Folder, TradingDSL, TradingDebug, TradingBytecode, Config)

struct FileTreeNode {
  std::string name;
  std::string path;
  FileItemType item_type = FileItemType::File;
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> modified;
  // A vector may be declared over the still incomplete FileTreeNode, which makes the recursion
  // possible. Absent and empty are distinct states, and equality compares whole subtrees.
  std::optional<std::vector<FileTreeNode>> children;
  bool operator==(const FileTreeNode&) const = default;
};
BOOST_DESCRIBE_STRUCT(FileTreeNode, (), (name, path, item_type, size, modified, children))

struct TokenUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  // Carried as given, not summed from the two counts above.
  std::uint32_t total_tokens = 0;
  bool operator==(const TokenUsage&) const = default;
};
BOOST_DESCRIBE_STRUCT(TokenUsage, (), (prompt_tokens, completion_tokens, total_tokens))

struct DiagnosticLocation {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  bool operator==(const DiagnosticLocation&) const = default;
};
BOOST_DESCRIBE_STRUCT(DiagnosticLocation, (), (line, column, offset, length))

enum class ExecutionType { Market, Limit, Stop, StopLoss, TakeProfit, Liquidation, Expiry };
BOOST_DESCRIBE_ENUM(ExecutionType, Market, Limit, Stop, StopLoss, TakeProfit, Liquidation, Expiry)

// Member writers for the owners' objects: "usage", "location", "execution_type".
inline void write_token_usage(json::JsonWriter& w, const std::optional<TokenUsage>& usage) {
  // Writes a key and its value, so the caller must have an object open. The optional is handed on
  // whole, leaving the absent case to write_field.
  json::write_field(w, "usage", usage);
}
inline void write_diagnostic_location(json::JsonWriter& w, const DiagnosticLocation& location) {
  json::write_field(w, "location", location);
}
inline void write_execution_type(json::JsonWriter& w, ExecutionType type) {
  json::write_field(w, "execution_type", type);
}
// The workspace tree: an array of nodes, recursing into children.
inline void write_file_tree(json::JsonWriter& w, const std::vector<FileTreeNode>& nodes) {
  // Writes a value without a key, unlike the member writers above; inside an object the caller
  // writes the key first.
  json::write_json_to(w, nodes);
}

}  // namespace zz::records
