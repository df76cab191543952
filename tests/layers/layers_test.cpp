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
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Checks the source tree as plain text, without compiling it. One scan ranks each source file by
// the position of its folder in the layer list and reports quoted includes that reach a higher
// rank. The other collects class declarations and reports interfaces that no class in src or tools
// names as a base. Both return one text per fault, so an empty list is a pass. The tests run them
// on the real tree under ZZ_SOURCE_DIR and on small trees that Tree writes to a temporary folder.
std::vector<std::string> read_layers(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        // On a blank line the search returns npos and erase empties the line.
        line.erase(0, line.find_first_not_of(" \t"));
        // With nothing but blanks left, npos + 1 wraps to 0 and the rest is erased. The \r is
        // stripped so that a list with CRLF line ends still matches folder names.
        line.erase(line.find_last_not_of(" \t\r") + 1);
        // The number sign marks a comment at the start of a line; later in a line it would be part
        // of the folder name. The order kept here is the rank.
        if (!line.empty() && line[0] != '#') out.push_back(line);
    }
    return out;
}

bool is_source(const fs::path& p) {
    // Extensions are compared with their case. Files with other extensions are skipped by both
    // scans.
    static const std::vector<std::string> kExt = {".hpp", ".cpp", ".h", ".inc", ".ipp", ".cc"};
    return std::find(kExt.begin(), kExt.end(), p.extension().string()) != kExt.end();
}

// The rank of the area that holds `rel` (a path below the root such as
// "src/state/x.hpp"): the longest listed folder that contains it, or -1.
int area_of(const std::string& rel, const std::vector<std::string>& layers) {
    int best = -1;
    std::size_t best_len = 0;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        // The slash keeps "src/low" from claiming a file such as "src/lower/x.hpp".
        const std::string prefix = layers[i] + "/";
        // The longest match wins whatever the list order: "src/low/deep/b.hpp" fits "src/low/"
        // with 8 characters and "src/low/deep/" with 13, so it belongs to the second.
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
    // Matches one line at a time, with spaces allowed around the number sign. Includes in angle
    // brackets and lines commented out with slashes do not match.
    static const std::regex kInclude(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(root / "src")) {
        if (e.is_regular_file()) files.push_back(e.path());
    }
    // Directory iteration has no fixed order, and the tests compare the fault list element by
    // element.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        const std::string rel = fs::relative(file, root).generic_string();
        if (file.filename() == "CMakeLists.txt") {
            const std::string dir = fs::path(rel).parent_path().generic_string();
            // A folder with a CMakeLists.txt must be listed itself. For a source file a listed
            // folder further up is enough.
            if (std::find(layers.begin(), layers.end(), dir) == layers.end())
                out.push_back(dir + " builds a target but is not in cmake/layers.txt");
            continue;
        }
        if (!is_source(file)) continue;
        const int own = area_of(rel, layers);
        // Without a rank of its own the file has nothing to compare with, so it gives one fault
        // and its includes are not read.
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
            // The path below src/ is tried before the one beside the including file. The second
            // form is normalised, so "../high/c.hpp" in src/low becomes "src/high/c.hpp" and can
            // be matched against the list.
            if (fs::exists(root / "src" / inc)) target = "src/" + inc;
            else if (fs::exists(file.parent_path() / inc))
                target = fs::relative(file.parent_path() / inc, root).lexically_normal().generic_string();
            else continue;  // generated or outside the tree
            const int theirs = area_of(target, layers);
            // Equal ranks pass. A target in no area has rank -1 and passes here too. A reported
            // target ranks above own, which is at least 0, so both indexes into layers are valid.
            if (theirs > own) {
                out.push_back(rel + ":" + std::to_string(line_no) + " includes \"" + inc + "\" of " +
                              layers[theirs] + ", which is above " + layers[own] + " in cmake/layers.txt");
            }
        }
    }
    return out;
}


// Interfaces (classes with a pure virtual function) declared under src/ that
// nothing outside tests/ implements: a part that only tests connect. Those
// in `waiting` are named as waiting for a later subsystem and pass.
std::string read_all(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The body of the class whose declaration ends at `open` (its "{"), or empty.
std::string body_at(const std::string& text, std::size_t open) {
    // Depth goes up on "{" and down on "}". In "{ f() { } }" it runs 1, 2, 1, 0, and the text up
    // to the last brace is returned with both outer braces. The character at open must be a "{".
    int depth = 0;
    for (std::size_t i = open; i < text.size(); ++i) {
        if (text[i] == '{') ++depth;
        if (text[i] == '}' && --depth == 0) return text.substr(open, i - open + 1);
    }
    return {};
}

std::vector<std::string> unimplemented_interfaces(const fs::path& root, const std::vector<std::string>& waiting) {
    // Group 2 is the class name and group 5 the base list, which may span lines. The match ends at
    // the "{", so forward declarations are left out.
    static const std::regex kClass(R"re(\b(class|struct)\s+(\w+)\s*(final\s*)?(:\s*([^{;]*))?\{)re");
    // Asks for virtual, a closing parenthesis and "= 0" within one declaration. The excluded
    // semicolons and braces stop a match from running into the next one, so an assignment such as
    // "x = 0;" in a body does not count.
    static const std::regex kPure(R"re(\bvirtual\b[^;{}]*\)\s*(const\s*)?(noexcept\s*)?=\s*0\s*;)re");
    // Takes the last name of a base and drops access words, namespaces and a template argument:
    // "public low::Done" gives Done. Classes are therefore matched by bare name across namespaces.
    static const std::regex kBase(R"re((\w+)\s*(<[^,]*>)?\s*$)re");
    std::map<std::string, std::string> interfaces;  // name -> file
    std::set<std::string> implemented;
    std::vector<fs::path> files;
    // The tests folder is left out, so a fake written for a test does not count as an
    // implementation.
    for (const char* dir : {"src", "tools"}) {
        if (!fs::exists(root / dir)) continue;
        for (const auto& e : fs::recursive_directory_iterator(root / dir))
            if (e.is_regular_file() && is_source(e.path())) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        const std::string text = read_all(file);
        const bool in_src = fs::relative(file, root).generic_string().starts_with("src/");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), kClass); it != std::sregex_iterator(); ++it) {
            const auto& m = *it;
            const std::string name = m[2];
            std::string bases = m[5];
            // Splits the bases at commas. The last piece sets from to size + 1, which ends the
            // loop; an empty list makes one pass on an empty string and adds nothing.
            for (std::size_t from = 0; from <= bases.size();) {
                std::size_t comma = bases.find(',', from);
                if (comma == std::string::npos) comma = bases.size();
                std::string one = bases.substr(from, comma - from);
                std::smatch b;
                if (std::regex_search(one, b, kBase)) implemented.insert(b[1]);
                from = comma + 1;
            }
            // The bases are recorded before this exit, so classes in tools count as implementers
            // while interfaces declared there are not examined.
            if (!in_src) continue;
            const std::size_t open = static_cast<std::size_t>(m.position(0) + m.length(0) - 1);
            const std::string body = body_at(text, open);
            // emplace keeps the first entry, so a name declared in several files is reported with
            // the first path in sorted order.
            if (std::regex_search(body, kPure))
                interfaces.emplace(name, fs::relative(file, root).generic_string());
        }
    }
    std::vector<std::string> out;
    // The comparison waits until all files are read, because an implementation can come before its
    // interface, as src/high/impl.cpp comes before src/low/port.hpp.
    for (const auto& [name, file] : interfaces) {
        if (implemented.contains(name)) continue;
        if (std::find(waiting.begin(), waiting.end(), name) != waiting.end()) continue;
        out.push_back("interface " + name + " (" + file + ") has no implementation outside tests");
    }
    return out;
}

// A temporary source tree that lives as long as the object. The destructor deletes the folder, so
// an object must not be copied.
class Tree {
public:
    Tree() {
        // mkdtemp writes the final name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/zz-layers-XXXXXX";
        root_ = mkdtemp(tmpl);
    }
    ~Tree() {
        std::error_code ec;
        // The error_code form reports failure without throwing, which a destructor must not do.
        fs::remove_all(root_, ec);
    }
    void write(const std::string& rel, const std::string& text) const {
        fs::create_directories((root_ / rel).parent_path());
        // The unnamed stream is closed at the end of this statement, so the text is on disk before
        // a scan reads it.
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
    // A list file that cannot be opened reads as an empty list. Stopping here gives one clear
    // failure instead of a fault for each source file.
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
    // The subfolder src/low/deep ranks above the folder that contains it, so the cases can show
    // that nesting does not decide the order.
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
        // A new tree for each case keeps the files of one case out of the next.
        Tree t;
        for (const auto& [rel, text] : c.files) t.write(rel, text);
        EXPECT_EQ(layer_violations(t.root(), layers), c.faults) << c.name;
    }
}

// Interfaces waiting for the area that implements them (none today).
const std::vector<std::string> kWaitingInterfaces = {};

TEST(Interfaces, EveryInterfaceHasAnImplementationOutsideTests) {
    const fs::path root = ZZ_SOURCE_DIR;
    auto faults = unimplemented_interfaces(root, kWaitingInterfaces);
    std::string all;
    for (const auto& f : faults) all += f + "\n";
    EXPECT_TRUE(faults.empty()) << all;
}

TEST(Interfaces, AnInterfaceOnlyATestImplementsIsNamed) {
    Tree t;
    // Port is to be reported. Done has an implementer in the next file, Plain has "= 0" without
    // virtual, and Later is passed in as waiting.
    t.write("src/low/port.hpp", "class Port {\npublic:\n    virtual ~Port() = default;\n    virtual int get() const = 0;\n};\n"
                                "class Done {\n    void set() { x = 0; }\n    virtual void run() = 0;\n};\n"
                                "class Plain { void f() { y() = 0; } };\nstruct Later { virtual void go() = 0; };\n");
    // The base list stands on its own line and has a qualified name and a second base, so both the
    // split and the name match are needed to find Done.
    t.write("src/high/impl.cpp", "namespace x {\nclass RunIt final\n    : public low::Done, private std::mutex {\n  void run() override {}\n};\n}\n");
    t.write("tests/low/port_test.cpp", "class FakePort final : public Port { int get() const override { return 1; } };\n");
    EXPECT_EQ(unimplemented_interfaces(t.root(), {"Later"}),
              std::vector<std::string>{"interface Port (src/low/port.hpp) has no implementation outside tests"});
    // The same tree passes once a class under tools derives from Port.
    t.write("tools/peer/main.cpp", "struct RealPort : Port { int get() const override { return 2; } };\n");
    EXPECT_TRUE(unimplemented_interfaces(t.root(), {"Later"}).empty());
}
