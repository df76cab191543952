#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zz::commands {

// Resolves a path given by the interface for the generic file commands and
// keeps it inside the product folder (the parent of the workspace root):
// ".." components and absolute paths elsewhere are refused here. The commands
// then open the product folder once and reach the path below it in one kernel
// step, so symbolic links that lead out are refused when the path is used,
// however they were swapped in. Writes never follow a link at the last
// component, and writers of one file (also in other processes) take turns.
std::expected<std::filesystem::path, std::string> resolve_file_command_path(std::string_view path);

std::expected<std::string, std::string> read_file_command(std::string_view path);
std::expected<bool, std::string> append_to_file_command(std::string_view path, std::string_view content);
std::expected<bool, std::string> prepend_to_file_command(std::string_view path, std::string_view content);
std::expected<bool, std::string> delete_file_command(std::string_view path);
std::expected<bool, std::string> create_directory_command(std::string_view path);
std::expected<bool, std::string> file_exists_command(std::string_view path);

}  // namespace zz::commands
