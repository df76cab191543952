#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "shell/assets.hpp"

using namespace zz::shell;

namespace {

TEST(PackedAssets, ExactLookupAndFallbacks) {
    const auto& t = packed::kTable;
    ASSERT_GT(t.entry_count, 0u);
    ASSERT_NE(find_asset(t, "/index.html"), nullptr);
    EXPECT_EQ(find_asset(t, "/nope"), nullptr);
    EXPECT_EQ(find_asset(t, "index.html"), nullptr);  // paths begin with "/"

    auto page = serve_asset(t, "/index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->content_type, "text/html");
    EXPECT_NE(page->body.find("<title>Trading Platform</title>"), std::string::npos);
    // ".html" appended, then "/index.html", then the page itself for any route.
    EXPECT_EQ(serve_asset(t, "/index")->path, "/index.html");
    EXPECT_EQ(serve_asset(t, "/")->path, "/index.html");
    EXPECT_EQ(serve_asset(t, "/charts/EURUSD/H1")->path, "/index.html");
    auto js = serve_asset(t, "/assets/index-92ed3511.js");
    ASSERT_TRUE(js);
    EXPECT_EQ(js->content_type, "text/javascript");
    EXPECT_EQ(js->path, "/assets/index-92ed3511.js");
    // The page loads the bundle's fixed names; the stylesheet, logo and icon font are packed with it.
    EXPECT_NE(page->body.find("/assets/index-92ed3511.js"), std::string::npos);
    EXPECT_NE(page->body.find("/assets/index-1a1aef3a.css"), std::string::npos);
    EXPECT_NE(page->body.find("id=\"loading\""), std::string::npos);
    for (const char* path : {"/assets/index-1a1aef3a.css", "/assets/ZZR-302aeab5.svg", "/assets/codicon-0f1d5219.ttf"})
        EXPECT_NE(find_asset(t, path), nullptr) << path;
}

// The code editor's language modules are loaded by the main script on demand,
// under names that stay fixed from build to build.
constexpr const char* kLanguageModules[] = {
    "abap-cc08d55d.js", "apex-1f57875b.js", "azcli-01f8ceb4.js", "bat-927b90fa.js", "bicep-b6714a33.js",
    "cameligo-c6736a8d.js", "clojure-e525a5e8.js", "coffee-42de5eb2.js", "cpp-18c0fc4b.js",
    "csharp-a63eb606.js", "csp-165e95c8.js", "css-982ec3d9.js", "cssMode-b9f3c03a.js", "cypher-2044d661.js",
    "dart-95d35cad.js", "dockerfile-4446a57c.js", "ecl-12a2dbee.js", "elixir-02aec513.js", "flow9-a8f524dc.js",
    "freemarker2-b2afd4e4.js", "fsharp-7e8e6a66.js", "go-9d89e322.js", "graphql-ed4730b7.js",
    "handlebars-1bd015be.js", "hcl-fb184eb8.js", "html-c22563c2.js", "htmlMode-b6708dd8.js", "ini-d685139c.js",
    "java-e24ca7a1.js", "javascript-ed7689e0.js", "jsonMode-ca34e464.js", "julia-2ac6394f.js",
    "kotlin-8fc662c8.js", "less-bfd58748.js", "lexon-bac7d755.js", "liquid-fde69ff6.js", "lua-2826648b.js",
    "m3-3d2e9f6f.js", "markdown-661fcb5a.js", "mdx-3f869956.js", "mips-2dce1757.js", "msdax-00a309df.js",
    "mysql-98cf3b47.js", "objective-c-cc56e969.js", "pascal-81aa0fca.js", "pascaligo-48ad6fd9.js",
    "perl-88f67ba4.js", "pgsql-5ed4bbd0.js", "php-b4f95778.js", "pla-5b1cff9f.js", "postiats-85929be7.js",
    "powerquery-b7a070c4.js", "powershell-b8a6d6cc.js", "protobuf-05455955.js", "pug-90925ab8.js",
    "python-f1c0a9d9.js", "qsharp-a069f29b.js", "r-12e54150.js", "razor-a2b3cb98.js", "redis-bb3a1b76.js",
    "redshift-df35d8cf.js", "restructuredtext-d6d2caf0.js", "ruby-9316b7ff.js", "rust-21ab97eb.js",
    "sb-b997d7c8.js", "scala-400099bb.js", "scheme-b34f1909.js", "scss-04141591.js", "shell-1832544c.js",
    "solidity-895ee769.js", "sophia-3e132745.js", "sparql-e38155f4.js", "sql-528ba10f.js", "st-56011ceb.js",
    "swift-c11249a1.js", "systemverilog-6707b904.js", "tcl-5b54d5c8.js", "tsMode-1b6d41c6.js",
    "twig-6e0ba59b.js", "typescript-6bc9177f.js", "typespec-cd8d2038.js", "vb-f5dd6a56.js", "wgsl-093fb352.js",
    "xml-7cd144f3.js", "yaml-2cb2d2c5.js"
};

TEST(PackedAssets, EditorLanguageModulesKeepTheirNames) {
    const auto& t = packed::kTable;
    // The code editor's script, loaded when the editor is first opened, loads them.
    ASSERT_NE(find_asset(t, "/assets/editor-5d0c41e7.js"), nullptr);
    auto js = serve_asset(t, "/assets/editor-5d0c41e7.js");
    ASSERT_TRUE(js);
    EXPECT_EQ(std::size(kLanguageModules), 85u);
    for (const char* name : kLanguageModules) {
        const std::string path = std::string("/assets/") + name;
        auto module = serve_asset(t, path);
        ASSERT_TRUE(module) << path;
        EXPECT_EQ(module->path, path);
        EXPECT_EQ(module->content_type, "text/javascript") << path;
        EXPECT_NE(js->body.find(std::string("./") + name), std::string::npos) << name << " is not loaded by the code editor";
    }
    // The page and the editor share the one packed icon font.
    auto css = serve_asset(t, "/assets/index-1a1aef3a.css");
    ASSERT_TRUE(css);
    int fonts = 0;
    for (auto at = css->body.find(".ttf"); at != std::string::npos; at = css->body.find(".ttf", at + 1), ++fonts)
        EXPECT_EQ(css->body.rfind("/assets/codicon-0f1d5219", at), at - 24) << css->body.substr(at - 40, 44);
    EXPECT_GE(fonts, 2);
    // With the page, its script, the editor's script, stylesheet, logo,
    // font and nine venue images.
    EXPECT_EQ(t.entry_count, 100u);
}

TEST(PackedAssets, VenueImagesArePngUnderTheirNames) {
    const auto& t = packed::kTable;
    for (const char* path : {"/assets/vizovud-49de4a2f.png", "/assets/ctrader-8b71f07f.png", "/assets/mt5-92eab11f.png",
                             "/assets/icons/binance.png", "/assets/icons/bybit.png", "/assets/icons/vizovud.png",
                             "/assets/icons/ctrader.png", "/assets/icons/kraken.png", "/assets/icons/okx.png"}) {
        auto image = serve_asset(t, path);
        ASSERT_TRUE(image) << path;
        EXPECT_EQ(image->path, path);  // served itself, not the page fallback
        EXPECT_EQ(image->content_type, "image/png") << path;
        EXPECT_TRUE(image->body.starts_with("\x89PNG\r\n\x1a\n")) << path;
    }
    // A venue's picture and its icon are one image.
    EXPECT_EQ(serve_asset(t, "/assets/vizovud-49de4a2f.png")->body, serve_asset(t, "/assets/icons/vizovud.png")->body);
    EXPECT_EQ(serve_asset(t, "/assets/ctrader-8b71f07f.png")->body, serve_asset(t, "/assets/icons/ctrader.png")->body);
}

// What a trader runs, and no driver of the tests: none is packed under a
// folder of its own, and no script reacts to the address fragments that
// started them or writes their logs.
TEST(PackedAssets, HoldNoTestDriver) {
    const auto& t = packed::kTable;
    constexpr std::string_view kDriverMarks[] = {"#selftest", "#e2e=", "#e2e-measure", "selftest.log", "e2e.log"};
    std::size_t listed = 0;
    for (std::size_t i = 0; i < t.slot_count; ++i) {
        const char* path = t.slots[i].path;
        if (path == nullptr) continue;
        ++listed;
        const std::string_view p(path);
        EXPECT_EQ(p.find("driver"), std::string_view::npos) << p;
        EXPECT_EQ(p.find("selftest"), std::string_view::npos) << p;
        if (!p.ends_with(".js") && !p.ends_with(".html")) continue;
        const auto asset = serve_asset(t, p);
        ASSERT_TRUE(asset && asset->path == p) << p;
        for (const auto mark : kDriverMarks)
            EXPECT_EQ(asset->body.find(mark), std::string::npos) << p << " holds \"" << mark << "\"";
    }
    EXPECT_EQ(listed, t.entry_count);
}

TEST(PackedAssets, ContentTypes) {
    EXPECT_EQ(content_type_for("/a.css", ""), "text/css");
    EXPECT_EQ(content_type_for("/a.svg", ""), "image/svg+xml");
    EXPECT_EQ(content_type_for("/blob", "\x89PNG...."), "image/png");
    EXPECT_EQ(content_type_for("/blob", "xyz"), "application/octet-stream");
}

}  // namespace
