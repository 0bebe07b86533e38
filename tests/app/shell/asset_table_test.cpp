#include "app/shell/asset_table.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <string>

namespace mirevo {
namespace {

std::string read_source(const std::string& relative) {
    std::ifstream in(std::string(MIREVO_SOURCE_DIR) + "/" + relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string hash_source(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string encoded(64, '\0');
    encoded.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(length))));
    return "'sha256-" + encoded + "'";
}

TEST(WebAssets, EveryEntryDecompressesToItsSourceFile) {
    ASSERT_FALSE(web_assets().empty());
    for (const EmbeddedFile& file : web_assets()) {
        SCOPED_TRACE(std::string(file.path));
        auto plain = decompress_asset(file);
        ASSERT_TRUE(plain.has_value()) << plain.error();
        if (file.path != "/icon.png") {
            EXPECT_EQ(*plain, read_source("ui" + std::string(file.path)));
        }
        EXPECT_LT(file.bytes.size(), file.size + 16);
    }
}

TEST(WebAssets, BothPagesAndTheTextTablesAreThere) {
    for (const char* path : {"/index.html", "/flyout.html", "/i18n/en.json", "/icon.png"}) {
        EXPECT_NE(find_embedded(web_assets(), path), nullptr) << path;
    }
    EXPECT_EQ(find_embedded(web_assets(), "index.html"), nullptr);  // paths are exact
}

TEST(WebAssets, ThePagePolicyCarriesTheHashOfEveryScript) {
    auto page = serve_asset(web_assets(), web_assets_script_hashes(), "/index.html");
    ASSERT_TRUE(page.has_value() && page->policy.has_value());
    EXPECT_NE(page->policy->find("default-src 'self'"), std::string::npos);
    std::size_t scripts = 0;
    for (const EmbeddedFile& file : web_assets()) {
        if (!file.path.ends_with(".js")) continue;
        ++scripts;
        const std::string hash = hash_source(*decompress_asset(file));
        EXPECT_NE(page->policy->find(hash), std::string::npos) << file.path;
    }
    EXPECT_EQ(web_assets_script_hashes().size(), scripts);
}

TEST(WebAssets, DamagedEntryIsAnError) {
    const EmbeddedFile* page = find_embedded(web_assets(), "/index.html");
    ASSERT_NE(page, nullptr);
    EmbeddedFile wrong_size = *page;
    wrong_size.size += 1;
    EXPECT_FALSE(decompress_asset(wrong_size).has_value());
    EmbeddedFile cut = *page;
    cut.bytes = cut.bytes.substr(0, cut.bytes.size() / 2);
    EXPECT_FALSE(decompress_asset(cut).has_value());
}

struct ServeCase {
    const char* name;
    const char* path;
    bool found;
    const char* type;
    bool policy;
};

class ServeAssetTest : public ::testing::TestWithParam<ServeCase> {};

TEST_P(ServeAssetTest, Serves) {
    auto response = serve_asset(web_assets(), web_assets_script_hashes(), GetParam().path);
    ASSERT_EQ(response.has_value(), GetParam().found);
    if (!response) return;
    EXPECT_EQ(response->content_type, GetParam().type);
    EXPECT_EQ(response->policy.has_value(), GetParam().policy);
    EXPECT_FALSE(response->body.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ServeAssetTest,
    ::testing::Values(ServeCase{"Page", "/index.html", true, "text/html", true},
                      ServeCase{"Flyout", "/flyout.html", true, "text/html", true},
                      ServeCase{"PageWithQuery", "/index.html?x=1#top", true, "text/html", true},
                      ServeCase{"Script", "/js/app.js", true, "text/javascript", false},
                      // The preset editor's scripts, which the settings window loads when
                      // Presets opens.
                      ServeCase{"EditorRules", "/js/preset-rules.js", true, "text/javascript", false},
                      ServeCase{"Editor", "/js/presets.js", true, "text/javascript", false},
                      ServeCase{"Table", "/i18n/en.json", true, "application/json", false},
                      ServeCase{"Picture", "/icon.png", true, "image/png", false},
                      ServeCase{"Missing", "/nothing.html", false, "", false},
                      ServeCase{"Root", "/", false, "", false},
                      ServeCase{"Traversal", "/../index.html", false, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct TypeCase {
    const char* path;
    const char* type;
};

TEST(ContentType, ByExtension) {
    const TypeCase cases[] = {{"/a.html", "text/html"},     {"/a.js", "text/javascript"},  {"/a.css", "text/css"},
                              {"/a.json", "application/json"}, {"/a.png", "image/png"},      {"/a.webp", "image/webp"},
                              {"/a.woff2", "font/woff2"},   {"/a.bin", "application/octet-stream"}};
    for (const TypeCase& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

TEST(ShellImages, TrayImagesAre64PixelPngs) {
    for (const char* name : {"tray-waiting.png", "tray-connected.png"}) {
        const std::string_view png = shell_image(name);
        ASSERT_GT(png.size(), 24u) << name;
        EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
        // IHDR width and height, big-endian.
        EXPECT_EQ(png.substr(16, 8), std::string_view("\0\0\0\x40\0\0\0\x40", 8)) << name;
    }
    EXPECT_TRUE(shell_image("missing.png").empty());
}

}  // namespace
}  // namespace mirevo
