#pragma once
// Module references (a built-in id or a compiled file of the workspace) and
// the conversion of user parameter values into a module's typed list.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/metadata.hpp"

namespace zz::executor {

using WorkspaceRootFn = std::function<std::expected<std::filesystem::path, std::string>()>;
using UserParams = std::map<std::string, nlohmann::json>;
using ParameterList = std::vector<std::pair<std::string, records::ParameterValue>>;

// A JSON integer that fits in int64 (a large unsigned one does not).
bool is_int64(const nlohmann::json& v);

// Trims Unicode white space from both ends.
std::string trim_unicode(std::string_view text);

// "native::ID" for a built-in reference (no disk access), else the absolute
// path of an existing file, ".tbc" added when the bare path does not exist.
[[nodiscard]] std::expected<std::string, std::string> resolve_module_path(std::string_view reference,
                                                                          const WorkspaceRootFn& root);

// A compiled indicator by name in the workspace folder "indicators".
[[nodiscard]] std::expected<std::string, std::string> find_workspace_indicator(std::string_view reference,
                                                                               const WorkspaceRootFn& root);

// One (name, value) per declared parameter, in declaration order. A value is
// looked up by name, then by the positional key "param_{i}".
[[nodiscard]] std::expected<ParameterList, std::string> apply_user_parameters(
    std::span<const records::ParameterDefinition> definitions, const UserParams& user);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// The digest of an instance's reference and converted parameters.
std::string parameter_digest(std::string_view reference, const ParameterList& params);

}  // namespace zz::executor
