#pragma once
// The workspace root (documents folder / "Zuzorir" / "trading"), cached once at
// start-up, and the mapping of interface paths onto real folders.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zz::data {

// Computes the root and caches it; a cached root is answered as it is.
std::expected<std::filesystem::path, std::string> init_workspace_root();

// The cached root, or the root computed afresh (not cached) before
// `init_workspace_root` has run.
std::expected<std::filesystem::path, std::string> get_workspace_root();

// `relative` appended to `root` by ordinary path joining (an absolute
// `relative` replaces the root), as text.
std::string join_workspace_path(const std::filesystem::path& root, std::string_view relative);

// "Documents/..." goes under the real documents folder, an absolute path stays
// as it is, anything else goes under `root`.
std::expected<std::string, std::string> resolve_documents_path(const std::filesystem::path& root,
                                                               std::string_view path);

// Forgets the cached root; for tests that change the environment.
void reset_workspace_root_for_tests();

}  // namespace zz::data
