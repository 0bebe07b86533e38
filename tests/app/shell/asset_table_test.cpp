/*
 * Checks the table of web files built into the program: that entries decompress to their sources,
 * that serving by path gives the right type and policy, and that a page's module scripts are found
 * and linked for early loading. Tests of the real table go through find_embedded and
 * decompress_asset to reach a page's text, while the parameterised module cases build small
 * Brotli-compressed tables with FixtureTable. The two helpers at the top read and hash files
 * independently of the code under test.
 */
#include "app/shell/asset_table.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace mirevo {
namespace {

// Opens in binary so that the bytes compare exactly. A file that can't be opened gives an empty
// string, which differs from an asset with content.
std::string read_source(const std::string& relative) {
    std::ifstream in(std::string(MIREVO_SOURCE_DIR) + "/" + relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string hash_source(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string encoded(64, '\0');
    // A SHA-256 digest of 32 bytes encodes to 44 characters. EVP_EncodeBlock also writes a closing
    // NUL, so 45 of the 64 reserved bytes are used; its result leaves the NUL out, and the string
    // shrinks to 44.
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
        // The icon just has to decompress. Every other entry is compared with the file of the same
        // path under ui/, so "/index.html" with "ui/index.html".
        if (file.path != "/icon.png") {
            EXPECT_EQ(*plain, read_source("ui" + std::string(file.path)));
        }
        // Brotli can make a tiny or already packed file larger, so up to 15 bytes more than the
        // source are allowed.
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
        // The hash is taken of the decompressed text and not of the stored bytes, since the text
        // is what a page runs.
        const std::string hash = hash_source(*decompress_asset(file));
        EXPECT_NE(page->policy->find(hash), std::string::npos) << file.path;
    }
    // The loop finds missing hashes; the equal count also rules out surplus ones, such as a hash
    // for a script that is no longer in the table.
    EXPECT_EQ(web_assets_script_hashes().size(), scripts);
}

TEST(WebAssets, DamagedEntryIsAnError) {
    const EmbeddedFile* page = find_embedded(web_assets(), "/index.html");
    ASSERT_NE(page, nullptr);
    // A copy, so the shared table stays as it is. The data is intact here and just the stated size
    // is one too big, so the length of the result has to be compared with it.
    EmbeddedFile wrong_size = *page;
    wrong_size.size += 1;
    EXPECT_FALSE(decompress_asset(wrong_size).has_value());
    EmbeddedFile cut = *page;
    cut.bytes = cut.bytes.substr(0, cut.bytes.size() / 2);
    EXPECT_FALSE(decompress_asset(cut).has_value());
}

// For a path that isn't found, type and policy hold no expectation: the test returns before it
// reads them.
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

// In these rows the two pages carry a policy and the other files don't. "/index.html?x=1#top" must
// find "/index.html", so the query and fragment don't take part in the lookup. "/" doesn't stand
// for the index page, and "/../index.html" isn't resolved to it.
INSTANTIATE_TEST_SUITE_P(
    Paths, ServeAssetTest,
    ::testing::Values(ServeCase{"Page", "/index.html", true, "text/html", true},
                      ServeCase{"Flyout", "/flyout.html", true, "text/html", true},
                      ServeCase{"PageWithQuery", "/index.html?x=1#top", true, "text/html", true},
                      ServeCase{"Script", "/js/app.js", true, "text/javascript", false},
                      // The preset editor's scripts, which the settings window loads when
                      // Presets opens.
                      ServeCase{"EditorRules", "/js/shared/preset-rules.js", true, "text/javascript", false},
                      ServeCase{"Editor", "/js/settings/presets/presets.js", true, "text/javascript", false},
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
        // The header read below ends at byte 24: 8 bytes of signature, 4 of length, 4 of type,
        // then 4 each for width and height.
        ASSERT_GT(png.size(), 24u) << name;
        // Both literals are given a length of 8, since the second one holds NUL bytes, at which a
        // plain C string would end.
        EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
        // IHDR width and height, big-endian.
        EXPECT_EQ(png.substr(16, 8), std::string_view("\0\0\0\x40\0\0\0\x40", 8)) << name;
    }
    EXPECT_TRUE(shell_image("missing.png").empty());
}

// A table of plain files, stored as the program stores them.
class FixtureTable {
public:
    void add(std::string path, std::string text) {
        std::string packed(BrotliEncoderMaxCompressedSize(text.size()), '\0');
        // Goes in as the room available and comes back as the number of bytes written. Empty text,
        // which several cases use, still gives a short stream and not zero bytes.
        std::size_t size = packed.size();
        BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                              reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                              reinterpret_cast<std::uint8_t*>(packed.data()));
        packed.resize(size);
        paths_.push_back(std::move(path));
        stored_.push_back(std::move(packed));
        sizes_.push_back(text.size());
    }
    std::vector<EmbeddedFile> table() const {
        std::vector<EmbeddedFile> out;
        for (std::size_t i = 0; i < paths_.size(); ++i) out.push_back({paths_[i], stored_[i], sizes_[i]});
        return out;
    }

private:
    // Index i in all three vectors is one file, so add() appends to each. sizes_ holds the plain
    // length, not the compressed one, because decompress_asset checks its result against it.
    std::vector<std::string> paths_, stored_;
    std::vector<std::size_t> sizes_;
};

// One page with the modules its table holds. Module paths are given without the folder, which the
// test adds as "/js/"; expected names are relative to the page and have no leading slash.
struct ModulesCase {
    const char* title;
    std::string page;
    std::vector<std::pair<std::string, std::string>> modules;  // path in js/, source
    std::vector<std::string> expected;
};

// The tests are named Case0 to Case4 because the titles have spaces, so a failure shows its title
// through this function.
void PrintTo(const ModulesCase& c, std::ostream* out) { *out << c.title; }

class PageModules : public ::testing::TestWithParam<ModulesCase> {};

TEST_P(PageModules, TheStaticGraphOfThePagesModuleScripts) {
    FixtureTable files;
    for (const auto& [name, source] : GetParam().modules) files.add("/js/" + name, source);
    const auto table = files.table();
    EXPECT_EQ(page_modules(table, GetParam().page), GetParam().expected);
}

// classic.js isn't a module script, so neither it nor its import never.js may appear in the
// result. The two module scripts are where the search starts, in page order.
const std::string two_scripts =
    "<head><script type=\"module\" async src=\"js/start.js\"></script><script src=\"js/classic.js\"></script>"
    "</head><body><script type=\"module\" src=\"js/app.js\"></script></body>";

// In the first case the page gives start and app; app adds a, side and c; a then adds b, as app is
// already listed. So b comes last, though a is read before side. In the folder case,
// "../../shared/u.js" from js/w/state/ becomes js/shared/u.js, "./w/./views/v.js" loses its dot
// step, and "../../../up.js" would leave js/ and is dropped. Import-like text inside a string and
// import() calls add nothing.
INSTANTIATE_TEST_SUITE_P(
    Graphs, PageModules,
    ::testing::Values(
        ModulesCase{"imports of every form, each once, breadth first", two_scripts,
                    {{"start.js", ""},
                     {"classic.js", "import './never.js';"},
                     {"never.js", ""},
                     {"app.js", "import {\n  a,\n  b,\n} from './a.js';\nimport \"./side.js\";\nexport { c } from \"./c.js\";"},
                     {"a.js", "import { app } from './app.js';\nimport { b } from './b.js';"},
                     {"b.js", "export const b = 1;"},
                     {"side.js", ""},
                     {"c.js", "import { a } from './a.js';"}},
                    {"js/start.js", "js/app.js", "js/a.js", "js/side.js", "js/c.js", "js/b.js"}},
        ModulesCase{"a module loaded on first use is not among them", two_scripts,
                    {{"start.js", ""},
                     {"app.js", "const editor = () => import('./editor.js');\nconst x = \"transform './t.js'\";"},
                     {"editor.js", ""},
                     {"t.js", ""}},
                    {"js/start.js", "js/app.js"}},
        ModulesCase{"names the table does not hold, or that could change the markup, are left out", two_scripts,
                    {{"start.js", "import './gone.js';\nimport '../up.js';\nimport './x\"><b>.js';\nimport 'https://x.example/y.js';"},
                     {"app.js", ""}},
                    {"js/start.js", "js/app.js"}},
        ModulesCase{"imports across folders, as paths from the page's folder, never above js/", two_scripts,
                    {{"start.js", ""},
                     {"app.js", "import './w/state/s.js';\nimport './w/./views/v.js';"},
                     {"w/state/s.js", "import '../../shared/u.js';\nimport '../views/v.js';\nimport '../../../up.js';"},
                     {"w/views/v.js", "import '../state/s.js';\nimport '../st\"ate/x.js';\nimport '..//state/s.js';"},
                     {"shared/u.js", ""}},
                    {"js/start.js", "js/app.js", "js/w/state/s.js", "js/w/views/v.js", "js/shared/u.js"}},
        ModulesCase{"a page without module scripts", "<head><script src=\"js/app.js\"></script></head>",
                    {{"app.js", "import './a.js';"}, {"a.js", ""}},
                    {}}),
    [](const ::testing::TestParamInfo<ModulesCase>& info) { return "Case" + std::to_string(info.index); });

TEST(PageModules, TheLinksComeBeforeTheFirstScript) {
    const std::string page = "<head><title>t</title><script type=\"module\" src=\"js/app.js\"></script></head>";
    EXPECT_EQ(with_module_preloads(page, {"js/app.js", "js/a.js"}),
              "<head><title>t</title><link rel=\"modulepreload\" href=\"js/app.js\">\n"
              "<link rel=\"modulepreload\" href=\"js/a.js\">\n<script type=\"module\" src=\"js/app.js\"></script></head>");
    // With no module to link, the page must come back unchanged.
    EXPECT_EQ(with_module_preloads(page, {}), page);
    // Only plain paths under js/ ever reach the markup.
    EXPECT_EQ(with_module_preloads(page, {"js/a\"b.js", "../x.js", "js/f\"/a.js", "js/../a.js", "js//a.js"}), page);
    EXPECT_EQ(with_module_preloads(page, {"js/w/views/a.js"}),
              "<head><title>t</title><link rel=\"modulepreload\" href=\"js/w/views/a.js\">\n"
              "<script type=\"module\" src=\"js/app.js\"></script></head>");
}

// The real pages: every module a page loads before it runs, and no module of another page.
TEST(PageModules, TheProgramsPagesNameTheirWholeStaticGraph) {
    for (const char* name : {"/index.html", "/flyout.html"}) {
        SCOPED_TRACE(name);
        const EmbeddedFile* page = find_embedded(web_assets(), name);
        ASSERT_NE(page, nullptr);
        const auto text = decompress_asset(*page);
        ASSERT_TRUE(text.has_value());
        const std::vector<std::string> modules = page_modules(web_assets(), *text);
        // Calling front() on an empty vector is undefined, so the test has to stop here first.
        ASSERT_FALSE(modules.empty());
        EXPECT_EQ(modules.front(), std::string(name) == "/index.html" ? "js/settings/state/start.js" : "js/flyout.js");
        // Module names are relative to the page, while table paths start with a slash.
        for (const std::string& module : modules) EXPECT_NE(find_embedded(web_assets(), "/" + module), nullptr) << module;
    }
}

// The settings window's first draw shows the phones page: the other sections, the dialogs and
// the preset editor load after it, so the page names none of them to load first.
TEST(PageModules, TheSettingsPageLoadsOnlyWhatItsFirstDrawShows) {
    const EmbeddedFile* page = find_embedded(web_assets(), "/index.html");
    ASSERT_NE(page, nullptr);
    const auto text = decompress_asset(*page);
    ASSERT_TRUE(text.has_value());
    const std::vector<std::string> modules = page_modules(web_assets(), *text);
    // This list also guards the next one: with an empty result, the checks for absence below would
    // pass without proving anything.
    for (const char* module : {"js/settings/views/phones.js", "js/settings/draw.js", "js/settings/state/later.js"}) {
        EXPECT_NE(std::find(modules.begin(), modules.end(), module), modules.end()) << module;
    }
    // A static import of one of these from anywhere in the settings page's graph would put it in
    // the list and fail here; an import() call wouldn't.
    for (const char* later : {"js/settings/views/dialogs.js", "js/settings/views/general.js", "js/settings/views/network.js",
                              "js/settings/views/gamepad.js", "js/settings/views/input-test.js", "js/settings/views/help.js",
                              "js/settings/views/about.js", "js/settings/presets/presets.js", "js/shared/preset-rules.js"}) {
        EXPECT_EQ(std::find(modules.begin(), modules.end(), later), modules.end()) << later;
    }
}

}  // namespace
}  // namespace mirevo
