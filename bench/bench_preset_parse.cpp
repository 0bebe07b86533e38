// Reading a large mirrored snapshot (about 1 MiB, a few hundred widgets) and writing it
// back out as the editor view does. The phone can send up to 2 MiB, read on the
// session's task, so this is the cost one phone's preset adds to it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/preset/preset_mirror.hpp"
#include "core/preset/record_json.hpp"
#include "core/preset/snapshot.hpp"

namespace {

// Builds one JSON text by plain string appending and times five operations on it: a full read, a
// write back to text, a bare skip, delivery to a mirror in frames, and the mirror's view turned
// into text. The text is made on the first call to snapshot_text and shared from then on, so the
// figures compare work on the same input. The two mirror benchmarks cut it into frames and apply
// them in order to a mirror that already watches the matching preset. Setup stays outside the
// timed loops.
std::string data_url(std::size_t length, char seed) {
  std::string out = "data:image/png;base64,";
  // The sum is unsigned, so a seed that wrapped negative still leaves a remainder of 0 to 25 and
  // the letter stays within A to Z. Seed 0 gives A, H, O and so on; different seeds keep the icons
  // from all being the same text.
  for (std::size_t i = 0; i < length; ++i) out.push_back(static_cast<char>('A' + (seed + i * 7) % 26));
  return out;
}

// Appends every piece in turn (no operator+ on temporaries, which GCC 12 misreads).
template <class... Pieces>
void add(std::string& out, const Pieces&... pieces) {
  (out.append(pieces), ...);
}

// Adds the quotes but escapes nothing, so the input must hold no quote, backslash or control
// character. The strings from data_url meet this.
std::string quoted(const std::string& s) {
  std::string out;
  add(out, "\"", s, "\"");
  return out;
}

// Widgets fill a grid 12 wide, row by row: widget 25 lands at col 1, row 2. With 300 widgets the
// last row used is 24, inside the document's 30 rows and clear of the blocked row 29.
std::string widget_text(int i) {
  const std::string n = std::to_string(i);
  std::string w;
  // The doubled backslash puts a six-character JSON escape in the text, so reading each label
  // includes decoding one.
  add(w, "{\"id\":\"w", n, "\",\"label\":\"Key \\u00e9 ", n, "\"");
  add(w, ",\"col\":", std::to_string(i % 12), ",\"row\":", std::to_string(i / 12), ",\"cols\":1,\"rows\":1");
  add(w, ",\"type\":\"KEY\",\"caption\":null,\"icon\":", quoted(data_url(1900, static_cast<char>(i))));
  add(w, ",\"picture\":null,\"glyphs\":[{\"icon\":null,\"text\":\"A\"},{\"icon\":\"star\",\"text\":null}]");
  add(w, ",\"fill_rgb\":16711680,\"ink_rgb\":255,\"mouse_buttons\":null,\"can_delete\":true,\"can_duplicate\":true");
  add(w, ",\"can_rotate\":false,\"min_cols\":1,\"min_rows\":1");
  // This object stays open until the show_label piece closes it. The action, keyboard, icon and
  // fill pieces in between belong to the key, so that icon does not repeat the widget's own.
  add(w, ",\"key\":{\"label\":\"A\",\"shortcut\":\"Ctrl+Shift+A\",\"usages\":[224,225,4],\"consumer_usage\":null");
  if (i % 3 == 0) {
    // The remainder keeps the target among m0 to m9, the macros that large_snapshot lists: widget
    // 33 points at m3.
    add(w, ",\"action\":{\"kind\":\"macro\",\"target\":\"m", std::to_string(i % 10), "\"}");
  } else {
    add(w, ",\"action\":null");
  }
  add(w, ",\"keyboard\":false,\"icon\":\"\",\"fill\":\"solid\",\"show_label\":true}");
  // With 300 widgets this picks 0, 50, 100, 150, 200 and 250, so six carry a tool.
  if (i % 50 == 0) {
    add(w, ",\"tools\":[{\"id\":\"scroll\",\"label\":\"Scroll\",\"icon\":", quoted(data_url(300, 'x')),
        ",\"enabled\":true,\"active\":false,\"locked\":false}]");
  }
  add(w, "}");
  return w;
}

// Goes before each element, so the first gets nothing and no list ends in a trailing comma.
const char* comma(int i) { return i > 0 ? "," : ""; }

// The pieces open and close brackets across separate calls, so their order matters. The document
// object runs from its id to the dirty field; what follows belongs to the root. Most of the size
// comes from the widget icons, about 570,000 bytes, and the 200,000 letters of the preview.
std::string large_snapshot(int widgets) {
  std::string s = "{\"library\":[";
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    add(s, comma(i), "{\"id\":\"p", n, "\",\"name\":\"Preset ", n, "\",\"icon\":\"star\",\"picture\":",
        quoted(data_url(800, static_cast<char>(i))), "}");
  }
  add(s, "],\"macros\":[");
  for (int i = 0; i < 10; ++i) add(s, comma(i), "{\"id\":\"m", std::to_string(i), "\",\"name\":\"M\"}");
  add(s, "],\"document\":{\"id\":\"p1\",\"revision\":42,\"columns\":12,\"rows\":30,\"widgets\":[");
  for (int i = 0; i < widgets; ++i) add(s, comma(i), widget_text(i));
  add(s, "],\"canvas_preview\":", quoted(data_url(200'000, 'c')));
  add(s, ",\"canvas_background\":1118481,\"canvas_dark\":true,\"canvas_artwork_version\":3");
  add(s, ",\"preset_settings\":{\"name\":\"Desk\",\"description\":\"\",\"volume\":{\"up\":[1,2],\"down\":null}}");
  add(s, ",\"can_undo\":true,\"can_redo\":false,\"can_reset\":true,\"blocked\":[{\"col\":0,\"row\":29,\"cols\":12,\"rows\":1}]");
  add(s, ",\"feedback\":{\"accent\":\"#3366ff\",\"sizes\":[1.5,2.25,3]},\"dirty\":false}");
  add(s, ",\"error\":null,\"can_save\":true,\"browse_supported\":true,\"result\":\"applied\",\"response\":7");
  add(s, ",\"active_id\":\"p1\",\"editing_id\":\"p1\",\"copied_id\":null,\"palette\":[");
  for (int i = 0; i < 12; ++i) {
    add(s, comma(i), "{\"type\":\"KEY\",\"label\":\"Key\",\"icon\":\"k\",\"cols\":1,\"rows\":1,\"action\":null}");
  }
  add(s, "],\"action_palette\":[{\"type\":\"KEY\",\"label\":\"Macro\",\"icon\":\"m\",\"cols\":1,\"rows\":1,\"action\":\"macro\"}]");
  add(s, ",\"fills\":[\"solid\",\"glass\",\"outline\"],\"action_icons\":{");
  for (int i = 0; i < 20; ++i) add(s, comma(i), "\"icon", std::to_string(i), "\":", quoted(data_url(1500, 'i')));
  add(s, "},\"editor_catalog\":{\"keys\":[");
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    add(s, comma(i), "{\"id\":\"k", n, "\",\"usage\":", n, ",\"label\":\"Key\"}");
  }
  add(s, "]}}");
  return s;
}

// The static is filled once, by whichever benchmark asks first, and the reference stays good until
// the program exits. A text that does not read aborts the run, since timings of a failed read
// would mean nothing.
const std::string& snapshot_text() {
  static const std::string text = [] {
    std::string t = large_snapshot(300);
    if (!mirevo::read_snapshot(t)) {
      std::fprintf(stderr, "generated snapshot does not read\n");
      std::abort();
    }
    return t;
  }();
  return text;
}

void BM_ReadSnapshot(benchmark::State& state) {
  const std::string& text = snapshot_text();
  for (auto _ : state) {
    // The result is destroyed at the end of each pass, so freeing it is part of the measured time.
    auto snapshot = mirevo::read_snapshot(text);
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
  // Repeats the count given to large_snapshot in snapshot_text; change both together.
  state.counters["widgets"] = 300;
}
BENCHMARK(BM_ReadSnapshot)->Unit(benchmark::kMillisecond);

// The editor view: the records written out as JSON and then as text.
void BM_WriteSnapshotView(benchmark::State& state) {
  // Dereferenced without a test because snapshot_text has already checked that this same text
  // reads.
  const auto snapshot = *mirevo::read_snapshot(snapshot_text());
  std::size_t written = 0;
  for (auto _ : state) {
    const std::string text = mirevo::write_json_text(mirevo::snapshot_json(snapshot));
    written = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  // Counts the bytes of the JSON written, not of the text that was read.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written));
}
BENCHMARK(BM_WriteSnapshotView)->Unit(benchmark::kMillisecond);

// Reading the same bytes without keeping anything: the floor of the strict reader.
void BM_SkipSnapshot(benchmark::State& state) {
  const std::string& text = snapshot_text();
  for (auto _ : state) {
    // A new reader for each pass, so each one starts at the beginning of the text.
    mirevo::JsonReader reader(text);
    auto status = reader.skip_value();
    benchmark::DoNotOptimize(status);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SkipSnapshot)->Unit(benchmark::kMillisecond);

// A mirror watching "p1" under generation 1, as the session has it.
mirevo::NewPresetMirror watched_mirror() {
  mirevo::NewPresetMirror made = mirevo::new_preset_mirror();
  mirevo::PresetWatch watch;
  watch.watching = true;
  // Must match the document id in large_snapshot, as the generation below must match the 0, 0, 0,
  // 1 that opens the frames.
  watch.preset_id = "p1";
  watch.generation = 1;
  made.mirror->watch_channel.store(watch);
  return made;
}

// The kind 76 frames of the snapshot as the phone sends them: 4096 bytes of text each.
std::vector<std::vector<std::uint8_t>> snapshot_frames() {
  const std::string& text = snapshot_text();
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::size_t at = 0; at < text.size(); at += mirevo::mirror_text_max) {
    const std::size_t end = std::min(text.size(), at + mirevo::mirror_text_max);
    // Bit 1 marks the first chunk and bit 2 the last. A text of 10,000 bytes gives chunks of 4096,
    // 4096 and 1808 with types 1, 0 and 2; one that fits a single chunk gets 3.
    std::uint8_t type = 0;
    if (at == 0) type |= 1;
    if (end == text.size()) type |= 2;
    std::vector<std::uint8_t> frame{0, 0, 0, 1, type};
    frame.insert(frame.end(), text.begin() + static_cast<std::ptrdiff_t>(at),
                 text.begin() + static_cast<std::ptrdiff_t>(end));
    frames.push_back(std::move(frame));
  }
  return frames;
}

// The whole mirror path of one snapshot: every chunk collected, the text read and the
// snapshot kept (its catalogue moved out).
void BM_MirrorChunkedSnapshot(benchmark::State& state) {
  const auto frames = snapshot_frames();
  mirevo::NewPresetMirror made = watched_mirror();
  for (auto _ : state) {
    mirevo::MirrorChange change = mirevo::MirrorChange::none;
    // Each frame overwrites the result, so the test below sees only what the last frame brought
    // about.
    for (const auto& frame : frames) change = mirevo::apply_mirror_frame(*made.mirror, frame);
    if (change != mirevo::MirrorChange::snapshot) state.SkipWithError("snapshot not kept");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * snapshot_text().size()));
  state.counters["frames"] = static_cast<double>(frames.size());
}
BENCHMARK(BM_MirrorChunkedSnapshot)->Unit(benchmark::kMillisecond);

// The snapshot view as the "preset_snapshot" command builds it under the state lock (the
// copy into JSON, interaction included), and then as the text the bridge sends.
void BM_MirrorSnapshotView(benchmark::State& state) {
  mirevo::NewPresetMirror made = watched_mirror();
  // The snapshot goes in before the interaction and outside the timing.
  for (const auto& frame : snapshot_frames()) (void)mirevo::apply_mirror_frame(*made.mirror, frame);
  // Revision 42 is the document's, and w1 and w2 are widgets in it.
  const std::string interaction = R"({"revision":42,"selected":"w1","ghost":[0,0,1,1],"valid":true,)"
                                  R"("from_mac":false,"hovered":"w2"})";
  std::vector<std::uint8_t> frame{0, 0, 0, 1, 4};
  frame.insert(frame.end(), interaction.begin(), interaction.end());
  (void)mirevo::apply_mirror_frame(*made.mirror, frame);
  std::int64_t copy_ns = 0;
  std::size_t written = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto view = mirevo::mirror_snapshot_view(*made.mirror);
    // Sums only the view building, while the benchmark's own time also covers the writing. The
    // counter divides by iterations: 3,000,000,000 ns over 1000 passes shows as 3 ms.
    copy_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    const std::string text = mirevo::write_json_text(*view);
    written = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written));
  // The part spent under the server-state lock in the program.
  state.counters["view_ms_under_lock"] =
      benchmark::Counter(static_cast<double>(copy_ns) / 1e6, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MirrorSnapshotView)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
