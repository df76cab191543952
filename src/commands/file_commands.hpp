#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zz::commands {

// Resolves a path given by the interface for the generic file commands and
// keeps it inside the product folder (the parent of the workspace root):
// ".." components, absolute paths elsewhere and symbolic links that lead out
// are refused.
std::expected<std::filesystem::path, std::string> resolve_file_command_path(std::string_view path);

std::expected<std::string, std::string> read_file_command(std::string_view path);
std::expected<bool, std::string> append_to_file_command(std::string_view path, std::string_view content);
std::expected<bool, std::string> prepend_to_file_command(std::string_view path, std::string_view content);
std::expected<bool, std::string> delete_file_command(std::string_view path);
std::expected<bool, std::string> create_directory_command(std::string_view path);
std::expected<bool, std::string> file_exists_command(std::string_view path);

}  // namespace zz::commands
