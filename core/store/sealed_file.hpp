#pragma once
// Reading and atomically replacing the sealed files of the app-data folder. These move
// bytes only; sealing is the caller's.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirevo {

// The whole file, or none when (and only when) it does not exist. A directory, a
// dangling link or any read error is an error with the OS's text.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_sealed_file(
    const std::filesystem::path& path);

// `path` with its extension replaced by "tmp": phones.bin -> phones.tmp.
[[nodiscard]] std::filesystem::path temporary_path_for(const std::filesystem::path& path);

// Writes `bytes` to temporary_path_for(path) (mode 0600, created or truncated), flushes
// it to disk, renames it over `path` and flushes the folder, so that a crash leaves
// either the old or the new file whole. On an error before the rename `path` keeps its
// previous content (the temporary file may stay behind; the next write truncates it).
[[nodiscard]] std::expected<void, std::string> replace_sealed_file(const std::filesystem::path& path,
                                                                   std::string_view bytes);

// How a store replaces its sealed file: system_file_writer() in the program. Tests and
// benchmarks give a store their own (one that waits on a latch, fails, or makes each
// flush slow) to see what a slow or broken disk does to the rest of the program.
class SealedFileWriter {
public:
    virtual ~SealedFileWriter() = default;
    // As replace_sealed_file; called from whichever thread saves.
    [[nodiscard]] virtual std::expected<void, std::string> replace(const std::filesystem::path& path,
                                                                   std::string_view bytes) = 0;
};

// The writer that calls replace_sealed_file. One object, shared.
[[nodiscard]] std::shared_ptr<SealedFileWriter> system_file_writer();

// Test hook: called after each step that makes a replacement durable, with the step
// ("flush file", "rename", "flush folder") and the path it acted on. Set it only while no
// save runs; an empty function removes it.
using ReplaceStepObserver = std::function<void(std::string_view step, const std::filesystem::path& path)>;
void set_replace_observer_for_tests(ReplaceStepObserver observer);

}  // namespace mirevo
