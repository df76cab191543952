#include <gtest/gtest.h>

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

TEST(PackedAssets, ContentTypes) {
    EXPECT_EQ(content_type_for("/a.css", ""), "text/css");
    EXPECT_EQ(content_type_for("/a.svg", ""), "image/svg+xml");
    EXPECT_EQ(content_type_for("/blob", "\x89PNG...."), "image/png");
    EXPECT_EQ(content_type_for("/blob", "xyz"), "application/octet-stream");
}

}  // namespace
