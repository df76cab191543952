#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

#include "data/paths/workspace.hpp"

namespace zz::testing {

// A private HOME with XDG folders for one test; restores nothing but the
// cached workspace root, since tests of one binary run one after another.
class TempHome {
public:
    TempHome() {
        char tmpl[] = "/tmp/zz-home-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        ::setenv("HOME", root_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ / ".config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / ".local/share").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root_ / ".cache").c_str(), 1);
        std::filesystem::create_directories(root_ / ".config");
        std::filesystem::create_directories(documents());
        // Documents folder named by user-dirs, as a desktop session sets it.
        std::FILE* f = std::fopen((root_ / ".config/user-dirs.dirs").c_str(), "w");
        std::fputs("XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", f);
        std::fclose(f);
        data::reset_workspace_root_for_tests();
    }
    ~TempHome() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        data::reset_workspace_root_for_tests();
    }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path documents() const { return root_ / "Documents"; }
    std::filesystem::path product() const { return documents() / "Zuzorir"; }
    std::filesystem::path workspace() const { return product() / "trading"; }

private:
    std::filesystem::path root_;
};

}  // namespace zz::testing
