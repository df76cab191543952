#pragma once
// Writes the text of a file, folders included, for the engine service tests.
#include <filesystem>
#include <fstream>
#include <string_view>

namespace zz::engine::service_test {

inline void write_text(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace zz::engine::service_test
