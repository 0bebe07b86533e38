// What the windows' scheme handler does for each file the pages load: look the path up,
// decompress the embedded bytes and build the content type (and, for the pages, the content
// security policy). This is the handler's own share of a page load, on the UI main loop.

#include <benchmark/benchmark.h>

#include <string>

#include "app/shell/asset_table.hpp"

namespace {

void serve(benchmark::State& state, std::string path) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto response = mirevo::serve_asset(mirevo::web_assets(), mirevo::web_assets_script_hashes(), path);
    if (!response) {
      state.SkipWithError(response.error().c_str());
      return;
    }
    bytes += response->body.size();
    benchmark::DoNotOptimize(response);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Every file that the settings window's page loads, one after another.
void BM_SettingsPageFiles(benchmark::State& state) {
  static const char* const files[] = {
      "/index.html",      "/css/base.css",  "/css/windows.css",     "/css/mac.css",  "/js/markup.js",
      "/js/strings.js",   "/js/model.js",   "/js/devices.js",       "/js/preset-rules.js", "/js/ui.js",
      "/js/phones.js",    "/js/dialogs.js", "/js/app.js",           "/js/presets.js", "/icon.png"};
  for (auto _ : state) {
    for (const char* path : files) {
      auto response = mirevo::serve_asset(mirevo::web_assets(), mirevo::web_assets_script_hashes(), path);
      if (!response) {
        state.SkipWithError(response.error().c_str());
        return;
      }
      benchmark::DoNotOptimize(response);
    }
  }
}

}  // namespace

BENCHMARK_CAPTURE(serve, index_html, std::string("/index.html"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(serve, base_css, std::string("/css/base.css"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(serve, app_js, std::string("/js/app.js"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(serve, presets_js, std::string("/js/presets.js"))->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SettingsPageFiles)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
