// Downloads of the gamepad driver's installer: libcurl over HTTP or HTTPS into a file that
// only this user can touch.
//
// The temporary folder is shared by every user of the machine, so the installer never lands
// in a place that someone else could write or swap: its folder is this user's, mode 0700, and
// not a link; the file is created new (O_EXCL), not through a link (O_NOFOLLOW), mode 0600,
// and is then held open read-only, so that what the caller checks is what it runs.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <system_error>

#include "platform/driver_installer.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace mirevo::platform {
namespace {


using Fd = UniqueFd;

class PrivateFile final : public DownloadedFile {
public:
    PrivateFile(std::filesystem::path path, int read_fd) : path_(std::move(path)), fd_(read_fd) {}

    const std::filesystem::path& path() const override { return path_; }

    std::expected<std::string, std::string> read_all() override {
        std::string bytes;
        char buffer[64 * 1024];
        for (off_t at = 0;;) {
            const ssize_t got = ::pread(fd_.get(), buffer, sizeof buffer, at);
            if (got < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(os_error_text(errno));
            }
            if (got == 0) return bytes;
            bytes.append(buffer, static_cast<std::size_t>(got));
            at += got;
        }
    }

    std::expected<void, std::string> make_runnable() override {
        if (::fchmod(fd_.get(), S_IRWXU) != 0) return std::unexpected(os_error_text(errno));
        return {};
    }

    void remove() override {
        if (removed_) return;
        removed_ = true;
        ::unlink(path_.c_str());
    }

private:
    std::filesystem::path path_;
    Fd fd_;
    bool removed_ = false;
};

// Where libcurl's body goes: the new file, up to the limit.
struct BodySink {
    int fd = -1;
    std::uint64_t written = 0;
    std::uint64_t limit = 0;
    bool over_limit = false;
    int write_error = 0;
};

// libcurl takes a short count as the end of the transfer (CURLE_WRITE_ERROR).
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& sink = *static_cast<BodySink*>(user);
    const std::size_t length = size * count;
    if (length > sink.limit - sink.written) {
        sink.over_limit = true;
        return 0;
    }
    for (std::size_t done = 0; done < length;) {
        const ssize_t wrote = ::write(sink.fd, data + done, length - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            sink.write_error = errno;
            return 0;
        }
        done += static_cast<std::size_t>(wrote);
    }
    sink.written += length;
    return length;
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlFree {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

class CurlDownloads final : public InstallerDownloads {
public:
    explicit CurlDownloads(DownloadOptions options) : options_(std::move(options)) {
        if (options_.temp_folder.empty()) {
            std::error_code ignored;
            options_.temp_folder = std::filesystem::temp_directory_path(ignored);
            if (options_.temp_folder.empty()) options_.temp_folder = "/tmp";
        }
    }

    std::expected<std::filesystem::path, std::string> create_download_folder(std::string_view name) override {
        std::error_code error;
        std::filesystem::create_directories(options_.temp_folder, error);
        if (error) return std::unexpected(os_error_text(error));
        const auto folder = options_.temp_folder / name;
        if (::mkdir(folder.c_str(), S_IRWXU) != 0 && errno != EEXIST) return std::unexpected(os_error_text(errno));
        // An existing folder must be this user's own directory, not a link to one.
        const Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) return std::unexpected(os_error_text(errno));
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0) return std::unexpected(os_error_text(errno));
        if (info.st_uid != ::geteuid()) {
            return std::unexpected(folder.string() + " belongs to another user (os error " + std::to_string(EPERM) +
                                   ")");
        }
        if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::fchmod(fd.get(), S_IRWXU) != 0) {
            return std::unexpected(os_error_text(errno));
        }
        return folder;
    }

    void remove_file(const std::filesystem::path& path) override { ::unlink(path.c_str()); }

    std::expected<std::unique_ptr<DownloadedFile>, DownloadFailure> download(std::string_view url,
                                                                             const std::filesystem::path& path,
                                                                             std::uint64_t max_bytes) override {
        Fd writer(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
        if (writer.get() < 0) return std::unexpected(DownloadFailure{.message = os_error_text(errno)});
        auto failed = [&](DownloadFailure failure) -> std::unexpected<DownloadFailure> {
            writer.reset();
            ::unlink(path.c_str());
            return std::unexpected(std::move(failure));
        };
        // The mode asked for above went through the umask; this is the mode meant.
        if (::fchmod(writer.get(), S_IRUSR | S_IWUSR) != 0) return failed({.message = os_error_text(errno)});

        BodySink sink{.fd = writer.get(), .limit = max_bytes};
        if (auto fetched = fetch(url, sink); !fetched) return failed(std::move(fetched.error()));

        // From here on the file is read through a read-only handle of the same file; no
        // writable handle stays open (one would keep it from being run).
        Fd reader(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (reader.get() < 0) return failed({.message = os_error_text(errno)});
        struct stat written {}, read {};
        if (::fstat(writer.get(), &written) != 0 || ::fstat(reader.get(), &read) != 0) {
            return failed({.message = os_error_text(errno)});
        }
        if (written.st_dev != read.st_dev || written.st_ino != read.st_ino) {
            return failed({.message = path.string() + " was replaced during the download"});
        }
        writer.reset();
        return std::make_unique<PrivateFile>(path, reader.release());
    }

private:
    std::expected<void, DownloadFailure> fetch(std::string_view url, BodySink& sink) const {
        init_curl_once();
        std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
        if (!curl) return std::unexpected(DownloadFailure{.message = curl_easy_strerror(CURLE_FAILED_INIT)});
        char error_text[CURL_ERROR_SIZE] = {};
        const std::string target(url);
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
        curl_easy_setopt(c, CURLOPT_URL, target.c_str());
        // Only the web: no file:, ftp:, smb: or other scheme, first or after a redirect.
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);  // release downloads are redirected
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);  // an HTTP error status is a failure
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);     // called from pool threads
        curl_easy_setopt(c, CURLOPT_USERAGENT, "Mirevo");
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.connect_timeout.count()));
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stall_limit.count()));
        if (!options_.system_proxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
        // A declared length over the limit ends the transfer before the body (0 would mean
        // "no limit" to libcurl; the write callback holds that limit too).
        if (sink.limit > 0) {
            curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                             static_cast<curl_off_t>(std::min<std::uint64_t>(
                                 sink.limit, static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()))));
        }
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

        const CURLcode code = curl_easy_perform(c);
        if (code == CURLE_OK) return {};
        if (sink.over_limit || code == CURLE_FILESIZE_EXCEEDED) {
            return std::unexpected(DownloadFailure{
                .too_long = true, .message = "the body is longer than " + std::to_string(sink.limit) + " bytes"});
        }
        if (sink.write_error != 0) return std::unexpected(DownloadFailure{.message = os_error_text(sink.write_error)});
        return std::unexpected(
            DownloadFailure{.message = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code)});
    }

    DownloadOptions options_;
};

}  // namespace

std::unique_ptr<InstallerDownloads> create_installer_downloads(DownloadOptions options) {
    return std::make_unique<CurlDownloads>(std::move(options));
}

}  // namespace mirevo::platform
