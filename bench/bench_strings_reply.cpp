// What one get_strings call costs on the native side: the command's reply, the envelope
// text that goes to the page, and that text made a JavaScript string, as the bridge does it
// on the UI main loop for every call. English carries its table twice ("en" and "strings");
// Arabic carries English and its own. The round trip through the web process and the page's
// wait for the main loops come on top (see tests/e2e/measure_settings.py).

#include <benchmark/benchmark.h>
#include <jsc/jsc.h>

#include <string>

#include "app/commands/preference_commands.hpp"
#include "app/shell/bridge.hpp"
#include "app/text/language.hpp"

namespace {

mirevo::DesktopPreferenceCommands& commands() {
    static mirevo::DesktopPreferenceCommands body({}, {});
    return body;
}

bool use_language(benchmark::State& state, const std::string& code) {
    if (auto stored = mirevo::store_language_choice(code); !stored) {
        state.SkipWithError(stored.error().c_str());
        return false;
    }
    return true;
}

// The command alone.
void command(benchmark::State& state, std::string code) {
    if (!use_language(state, code)) return;
    for (auto _ : state) {
        auto reply = commands().get_strings();
        benchmark::DoNotOptimize(reply);
    }
}

// The command and the envelope text that goes to the page.
void reply_text(benchmark::State& state, std::string code) {
    if (!use_language(state, code)) return;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = mirevo::reply_envelope(commands().get_strings());
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The text made a string of the script context, as the bridge answers the page's promise.
void script_string(benchmark::State& state, std::string code) {
    if (!use_language(state, code)) return;
    const std::string text = mirevo::reply_envelope(commands().get_strings());
    JSCContext* context = jsc_context_new();
    for (auto _ : state) {
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        benchmark::DoNotOptimize(value);
        g_object_unref(value);
    }
    g_object_unref(context);
}

// The text made a string and parsed by the script engine, as the page's bridge script does
// with its reply (the same engine as the web process's).
void parsed(benchmark::State& state, std::string code) {
    if (!use_language(state, code)) return;
    const std::string text = mirevo::reply_envelope(commands().get_strings());
    JSCContext* context = jsc_context_new();
    JSCValue* parse = jsc_context_evaluate(context, "(function (t) { return JSON.parse(t).ok; })", -1);
    for (auto _ : state) {
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        JSCValue* result = jsc_value_function_call(parse, JSC_TYPE_VALUE, value, G_TYPE_NONE);
        benchmark::DoNotOptimize(result);
        g_object_unref(result);
        g_object_unref(value);
    }
    g_object_unref(parse);
    g_object_unref(context);
}

}  // namespace

BENCHMARK_CAPTURE(command, en, std::string("en"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(command, ar, std::string("ar"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(reply_text, en, std::string("en"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(reply_text, ar, std::string("ar"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(script_string, en, std::string("en"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(script_string, ar, std::string("ar"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(parsed, en, std::string("en"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(parsed, ar, std::string("ar"))->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();

