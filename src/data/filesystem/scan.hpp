#pragma once
// The whole workspace as a tree of entries, for the file explorer and the
// engine's indicator listing.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "records/command_records.hpp"

namespace zz::filesystem {

// The root's entries; a missing root is made with its standard folders.
std::expected<std::vector<records::FileTreeNode>, std::string> scan_workspace(const std::filesystem::path& root);

// The sorted entries of one folder (depth 0 for the root itself); errors
// inside are absorbed.
std::vector<records::FileTreeNode> walk_directory(const std::filesystem::path& folder, std::size_t depth,
                                                  const std::filesystem::path& root, bool top_level);

// The kind of a non-folder entry by its name's extension.
records::FileItemType item_type_of(std::string_view name);

}  // namespace zz::filesystem
