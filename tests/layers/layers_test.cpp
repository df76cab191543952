// The layer order of cmake/layers.txt, checked against every quoted include
// under src/: a lower area never includes a higher one, and every folder that
// builds a target is in the list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> read_layers(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        line.erase(0, line.find_first_not_of(" \t"));
        line.erase(line.find_last_not_of(" \t\r") + 1);
        if (!line.empty() && line[0] != '#') out.push_back(line);
    }
    return out;
}

bool is_source(const fs::path& p) {
    static const std::vector<std::string> kExt = {".hpp", ".cpp", ".h", ".inc", ".ipp", ".cc"};
    return std::find(kExt.begin(), kExt.end(), p.extension().string()) != kExt.end();
}

// The rank of the area that holds `rel` (a path below the root such as
// "src/state/x.hpp"): the longest listed folder that contains it, or -1.
int area_of(const std::string& rel, const std::vector<std::string>& layers) {
    int best = -1;
    std::size_t best_len = 0;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const std::string prefix = layers[i] + "/";
        if (rel.starts_with(prefix) && prefix.size() > best_len) {
            best = static_cast<int>(i);
            best_len = prefix.size();
        }
    }
    return best;
}

// Every fault, one text each, in file order.
std::vector<std::string> layer_violations(const fs::path& root, const std::vector<std::string>& layers) {
    std::vector<std::string> out;
    static const std::regex kInclude(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(root / "src")) {
        if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        const std::string rel = fs::relative(file, root).generic_string();
        if (file.filename() == "CMakeLists.txt") {
            const std::string dir = fs::path(rel).parent_path().generic_string();
            if (std::find(layers.begin(), layers.end(), dir) == layers.end())
                out.push_back(dir + " builds a target but is not in cmake/layers.txt");
            continue;
        }
        if (!is_source(file)) continue;
        const int own = area_of(rel, layers);
        if (own < 0) {
            out.push_back(rel + " is in no area of cmake/layers.txt");
            continue;
        }
        std::ifstream in(file);
        int line_no = 0;
        for (std::string line; std::getline(in, line);) {
            ++line_no;
            std::smatch m;
            if (!std::regex_search(line, m, kInclude)) continue;
            const std::string inc = m[1];
            std::string target;
            if (fs::exists(root / "src" / inc)) target = "src/" + inc;
            else if (fs::exists(file.parent_path() / inc))
                target = fs::relative(file.parent_path() / inc, root).lexically_normal().generic_string();
            else continue;  // generated or outside the tree
            const int theirs = area_of(target, layers);
            if (theirs > own) {
                out.push_back(rel + ":" + std::to_string(line_no) + " includes \"" + inc + "\" of " +
                              layers[theirs] + ", which is above " + layers[own] + " in cmake/layers.txt");
            }
        }
    }
    return out;
}

class Tree {
public:
    Tree() {
        char tmpl[] = "/tmp/zz-layers-XXXXXX";
        root_ = mkdtemp(tmpl);
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    void write(const std::string& rel, const std::string& text) const {
        fs::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel) << text;
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

}  // namespace

TEST(Layers, SourceTreeFollowsTheList) {
    const fs::path root = ZZ_SOURCE_DIR;
    const auto layers = read_layers(root / "cmake/layers.txt");
    ASSERT_FALSE(layers.empty());
    auto faults = layer_violations(root, layers);
    std::string all;
    for (const auto& f : faults) all += f + "\n";
    EXPECT_TRUE(faults.empty()) << all;
}

TEST(Layers, FaultsNameTheFileAndTheInclude) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::string> faults;
    };
    const std::vector<std::string> layers = {"src/low", "src/low/deep", "src/high"};
    const std::vector<Case> cases = {
        {"downward and own includes pass",
         {{"src/low/a.hpp", ""},
          {"src/low/deep/b.hpp", "#include \"low/a.hpp\"\n"},
          {"src/high/c.cpp", "#include \"high/c.hpp\"\n#include \"low/deep/b.hpp\"\n"},
          {"src/high/c.hpp", "#include <vector>\n#include \"generated.hpp\"\n"}},
         {}},
        {"a lower area including a higher one",
         {{"src/high/c.hpp", ""}, {"src/low/a.cpp", "// x\n  #  include \"high/c.hpp\"\n"}},
         {"src/low/a.cpp:2 includes \"high/c.hpp\" of src/high, which is above src/low in cmake/layers.txt"}},
        {"a parent area including its listed subfolder above it",
         {{"src/low/deep/b.hpp", ""}, {"src/low/a.hpp", "#include \"low/deep/b.hpp\"\n"}},
         {"src/low/a.hpp:1 includes \"low/deep/b.hpp\" of src/low/deep, which is above src/low in "
          "cmake/layers.txt"}},
        {"an include relative to the file",
         {{"src/high/c.hpp", ""}, {"src/low/a.cpp", "#include \"../high/c.hpp\"\n"}},
         {"src/low/a.cpp:1 includes \"../high/c.hpp\" of src/high, which is above src/low in cmake/layers.txt"}},
        {"an unlisted area",
         {{"src/other/CMakeLists.txt", ""}, {"src/other/x.cpp", ""}},
         {"src/other builds a target but is not in cmake/layers.txt",
          "src/other/x.cpp is in no area of cmake/layers.txt"}},
    };
    for (const auto& c : cases) {
        Tree t;
        for (const auto& [rel, text] : c.files) t.write(rel, text);
        EXPECT_EQ(layer_violations(t.root(), layers), c.faults) << c.name;
    }
}
