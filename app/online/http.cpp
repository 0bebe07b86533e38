/*
 * Sends one blocking HTTPS request per call through libcurl, each with its own handle and
 * connection. A call first lets check_url refuse the URL, then fills a Transfer, and perform sets
 * the options and runs it. libcurl's callbacks write into that same Transfer: on_header finds the
 * status, on_body keeps the bytes, on_progress watches for stalls. A callback may end the transfer
 * on purpose, which libcurl reports as a failure, so the callers read the Transfer's fields as
 * well as the curl code, and the order of those checks matters.
 */
#include "app/online/http.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "app/state/install_kind.hpp"
#include "platform/os_error.hpp"

namespace mirevo::online {
namespace {

using Clock = std::chrono::steady_clock;

// Decides where on_header ends the transfer and whether on_body fills the string or the
// descriptor.
enum class Mode { post, get, download };

// What one transfer's callbacks share with the call that runs it.
struct Transfer {
    Mode mode = Mode::post;
    // Set by perform so that on_header can ask for the response code; null again once the handle
    // is about to be freed.
    CURL* curl = nullptr;
    std::optional<HttpStatus> status{};  // the final (non-1xx) status, once its head is complete

    // get: the body, up to max_body.
    std::string body{};
    // Zero means that no body byte is accepted, not that there is no limit.
    std::uint64_t max_body = 0;
    bool too_long = false;

    // download: the body into fd, up to max_body.
    int fd = -1;
    // Grows by whole chunks, after each is completely written; on_body measures the limit against
    // it.
    std::uint64_t written = 0;
    int write_error = 0;

    // Any transfer with a stall limit: the time of the last byte moved either way.
    std::chrono::milliseconds stall_limit{0};
    Clock::time_point last_byte{};
    curl_off_t last_moved = 0;
    bool stalled = false;

    // Points into the caller's HttpOptions, which must stay alive until perform returns.
    const std::filesystem::path* extra_ca = nullptr;
    bool extra_ca_failed = false;
};

bool is_2xx(HttpStatus status) { return status >= 200 && status <= 299; }

// Also guards the content type, where a CR LF would begin another header line. The cast keeps
// UTF-8 bytes out: as a signed char, 0xC3 is -61 and would pass for a control character.
bool has_control_character(std::string_view text) {
    return std::ranges::any_of(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// libcurl's global setup must be complete before the first handle is made; call_once makes threads
// that arrive together wait for it.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlFree {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The URL must parse and be https; checked here so that the refusal is clear and certain to
// come before any connection (libcurl's protocol list holds the same rule).
std::expected<void, std::string> check_url(std::string_view url) {
    if (has_control_character(url) || url.find('\0') != std::string_view::npos) {
        return std::unexpected("the URL holds a control character");
    }
    const std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
    if (!parsed) return std::unexpected(std::string(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
    const std::string text(url);
    // With flags 0 libcurl guesses no scheme, so "example.com/x" is refused here instead of being
    // taken for some default.
    if (const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0); code != CURLUE_OK) {
        return std::unexpected("the URL does not parse: " + std::string(curl_url_strerror(code)));
    }
    char* scheme = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
        return std::unexpected("the URL has no scheme");
    }
    // The comparison comes before curl_free because the view points into the string that is freed.
    const bool https = std::string_view(scheme) == "https";
    curl_free(scheme);
    if (!https) return std::unexpected("only https:// URLs are allowed");
    return {};
}

// Called at each line of every head. At the blank line that ends a final head, the status is
// known; a POST needs nothing more, and a GET whose status is not 2xx keeps no body: both end
// the transfer there (libcurl then reports a write error, which the call sets aside).
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    // Returning the full length tells libcurl to go on; other header lines are not looked at.
    if (line != "\r\n" && line != "\n") return length;
    long code = 0;
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return length;  // an interim head (100 Continue): the final one follows
    // Clamped to the range of HttpStatus first, so that an odd code cannot wrap into another one
    // in the cast.
    transfer.status = static_cast<HttpStatus>(std::clamp<long>(code, 0, std::numeric_limits<HttpStatus>::max()));
    // The status is stored before the transfer is stopped; the callers depend on it to tell this
    // stop from a real failure. A download answered with 404 ends here too, with nothing written
    // to fd.
    if (transfer.mode == Mode::post || !is_2xx(*transfer.status)) return 0;
    return length;
}

// Any return value other than the chunk's length makes libcurl end the transfer, so each refusal
// below first records its reason where the caller needs one.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (!transfer.status || !is_2xx(*transfer.status)) return 0;
    const std::uint64_t so_far = transfer.mode == Mode::get ? transfer.body.size() : transfer.written;
    // Written as a subtraction so that no sum can overflow; so_far never exceeds max_body. With a
    // limit of 100 and 90 bytes kept, a chunk of 10 fits, while one of 11 sets too_long and is
    // dropped whole.
    if (length > transfer.max_body - so_far) {
        transfer.too_long = true;
        return 0;
    }
    if (transfer.mode == Mode::get) {
        // An exception must not travel through libcurl's C frames, so running out of memory
        // becomes a write error.
        try {
            transfer.body.append(data, length);
        } catch (const std::bad_alloc&) {
            return 0;
        }
        return length;
    }
    // write may take only part of the chunk: of 16384 bytes it may accept 10000, and the next pass
    // offers the other 6384. A signal that interrupts it (EINTR) only means another try.
    for (std::size_t done = 0; done < length;) {
        const ssize_t wrote = ::write(transfer.fd, data + done, length - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            // Kept at once, because later calls may change errno; download_blocking makes its
            // message from it.
            transfer.write_error = errno;
            return 0;
        }
        done += static_cast<std::size_t>(wrote);
    }
    // Not reached when a write fails, so fd may then hold more bytes than `written` says.
    transfer.written += length;
    return length;
}

// libcurl calls this about once a second while idle, and whenever bytes move.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto& transfer = *static_cast<Transfer*>(user);
    const auto now = Clock::now();
    // Both directions are added up, so an upload in progress also counts as life.
    const curl_off_t moved = received + sent;
    if (moved != transfer.last_moved) {
        transfer.last_moved = moved;
        transfer.last_byte = now;
        return 0;
    }
    // With a limit of 30000 ms and the last byte at second 10, the first call at or after second
    // 40 ends the transfer. The stop can come a little late, as it waits for libcurl's next call.
    if (now - transfer.last_byte >= transfer.stall_limit) {
        transfer.stalled = true;
        // A nonzero return makes libcurl abort; the flag lets the caller name the stall as the
        // reason.
        return 1;
    }
    return 0;
}

// Adds the extra CA file to the certificates that this connection trusts (the system's stay).
CURLcode add_extra_ca(CURL*, void* ssl_context, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    // The store still belongs to the SSL context, so it is not freed here.
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
    if (store == nullptr || X509_STORE_load_file(store, transfer.extra_ca->c_str()) != 1) {
        // perform reads this flag to name the CA file in its error text in place of libcurl's own
        // message.
        transfer.extra_ca_failed = true;
        return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}

// The text stays empty when the code is CURLE_OK, unless the extra CA file could not be read;
// callers put "no answer" in place of an empty text.
struct Outcome {
    CURLcode code = CURLE_OK;
    std::string error_text{};
};

// Sets up and runs one transfer. `post_body` is null for a GET.
Outcome perform(Transfer& transfer, const HttpOptions& options, std::string_view url,
                std::string_view content_type, const std::string_view* post_body) {
    init_curl_once();
    const std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) return {CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT)};
    CURL* c = curl.get();
    transfer.curl = c;
    // libcurl writes its detailed message here during the transfer, so the buffer must stay in
    // place until curl_easy_perform has returned.
    char error_text[CURL_ERROR_SIZE] = {};
    const std::string target(url);

    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(c, CURLOPT_URL, target.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // Redirects are not followed: a 302 reaches the caller as a status outside 2xx, and no second
    // URL is contacted without passing check_url.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // This option and the next keep the connection to this one request: none is taken over from
    // earlier, and none is left for later.
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    // Keeps libcurl from using signals for its timeouts, which would not suit a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's CONNECT head is not the answer
    // libcurl needs a terminating NUL, which a string_view does not promise; it is there because
    // user_agent views a whole std::string.
    curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent().data());
    // Limits the whole transfer, connecting included. libcurl takes 0 as "no timeout", so zero or
    // a negative value becomes 1 ms.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, options.timeout.count())));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    if (!options.extra_ca_file.empty()) {
        transfer.extra_ca = &options.extra_ca_file;
        curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
        curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &transfer);
    }
    if (transfer.stall_limit.count() > 0) {
        // The clock starts before the connection is made, so name lookup and the handshake count
        // towards the stall limit until bytes move.
        transfer.last_byte = Clock::now();
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
        // Progress calls are off by default; without this on_progress would never run.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }
    // A limit of 0 is not passed on, since libcurl would read it as "no limit"; on_body then
    // refuses the first byte. It also enforces the limit when the server declares no length.
    if (transfer.mode != Mode::post && transfer.max_body > 0) {
        // A declared length over the limit ends the transfer before the body.
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(std::min<std::uint64_t>(
                             transfer.max_body, static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()))));
    }

    // libcurl keeps only a pointer to this list, so it is owned out here and lives past
    // curl_easy_perform.
    std::unique_ptr<curl_slist, SlistFree> headers;
    if (post_body != nullptr) {
        const std::string content_header = "Content-Type: " + std::string(content_type);
        curl_slist* list = curl_slist_append(nullptr, content_header.c_str());
        // No "Expect: 100-continue" round trip before larger bodies.
        if (list != nullptr) list = curl_slist_append(list, "Expect:");
        if (list == nullptr) return {CURLE_OUT_OF_MEMORY, curl_easy_strerror(CURLE_OUT_OF_MEMORY)};
        headers.reset(list);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // The explicit size lets the body hold NUL bytes and end without one. libcurl does not
        // copy the body either, so the caller's bytes must stay valid during the call.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->data());
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }

    Outcome outcome;
    outcome.code = curl_easy_perform(c);
    if (transfer.extra_ca_failed) {
        outcome.error_text = "cannot read the CA file " + options.extra_ca_file.string();
    } else if (outcome.code != CURLE_OK) {
        // Not every failure fills the buffer; the general text for the code stands in when it is
        // empty.
        outcome.error_text = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(outcome.code);
    }
    transfer.curl = nullptr;
    return outcome;
}

}  // namespace

std::string_view user_agent() {
    // Built at the first call and kept for the whole process, so the returned view stays valid.
    static const std::string text = "mirevo-desktop/" + current_version();
    return text;
}

HttpOptions build_http_options() {
    HttpOptions options;
#ifdef MIREVO_TEST_CA_FILE
    options.extra_ca_file = MIREVO_TEST_CA_FILE;
#endif
#ifdef MIREVO_TEST_AUTOMATION
    // A test build may name its test server's CA at run time instead.
    if (const char* file = std::getenv("MIREVO_TEST_CA_FILE"); file != nullptr && *file != '\0') {
        options.extra_ca_file = file;
    }
#endif
    return options;
}

std::expected<HttpStatus, std::string> post_blocking(std::string_view url, std::string_view content_type,
                                                     std::string_view body) {
    return post_blocking(build_http_options(), url, content_type, body);
}

std::expected<HttpStatus, std::string> post_blocking(const HttpOptions& options, std::string_view url,
                                                     std::string_view content_type, std::string_view body) {
    if (auto checked = check_url(url); !checked) return std::unexpected(std::move(checked.error()));
    // Only the content type needs this check; the body may hold any bytes.
    if (has_control_character(content_type)) return std::unexpected("the content type holds a control character");
    try {
        Transfer transfer{.mode = Mode::post};
        const Outcome outcome = perform(transfer, options, url, content_type, &body);
        // The status is read before the curl code, because on_header ends a POST by force: a 204
        // arrives together with a write error and is still the answer. A 500 is likewise returned
        // as a value, not as an error.
        if (transfer.status && !transfer.extra_ca_failed) return *transfer.status;
        return std::unexpected(outcome.error_text.empty() ? "no answer" : outcome.error_text);
    } catch (const std::exception& error) {
        return std::unexpected(std::string("the request stopped: ") + error.what());
    }
}

std::expected<HttpResponse, std::string> get_blocking(const HttpOptions& options, std::string_view url,
                                                      std::size_t max_body) {
    if (auto checked = check_url(url); !checked) return std::unexpected(std::move(checked.error()));
    try {
        Transfer transfer{.mode = Mode::get, .max_body = max_body};
        const Outcome outcome = perform(transfer, options, url, {}, nullptr);
        // Two signs of one fact: on_body counted too many bytes, or libcurl refused the declared
        // length.
        if (transfer.too_long || outcome.code == CURLE_FILESIZE_EXCEEDED) {
            return std::unexpected("the body is longer than " + std::to_string(max_body) + " bytes");
        }
        // Must come before the check of the curl code, since on_header stopped this transfer
        // itself. A 404 is thus a normal response with an empty body, not an error.
        if (transfer.status && !is_2xx(*transfer.status)) return HttpResponse{.status = *transfer.status};
        // A 200 whose connection breaks halfway has a status but also a failing code; it ends
        // here, so a partial body is never returned.
        if (outcome.code != CURLE_OK || !transfer.status) {
            return std::unexpected(outcome.error_text.empty() ? "no answer" : outcome.error_text);
        }
        return HttpResponse{.status = *transfer.status, .body = std::move(transfer.body)};
    } catch (const std::exception& error) {
        return std::unexpected(std::string("the request stopped: ") + error.what());
    }
}

std::expected<std::uint64_t, DownloadError> download_blocking(const HttpOptions& options, std::string_view url,
                                                              int fd, const DownloadLimits& limits) {
    using Kind = DownloadError::Kind;
    if (auto checked = check_url(url); !checked) {
        return std::unexpected(DownloadError{.kind = Kind::failed, .message = std::move(checked.error())});
    }
    try {
        // The descriptor stays the caller's: it is written from its current position and not
        // closed here.
        Transfer transfer{.mode = Mode::download, .max_body = limits.max_bytes, .fd = fd,
                          .stall_limit = limits.stall_limit};
        const Outcome outcome = perform(transfer, options, url, {}, nullptr);
        // Unlike in get_blocking, a status outside 2xx is an error here. This check and the next
        // three come before the general one because each of these stops also leaves a failing curl
        // code, which would hide the real reason.
        if (transfer.status && !is_2xx(*transfer.status)) {
            return std::unexpected(DownloadError{.kind = Kind::status,
                                                 .status = *transfer.status,
                                                 .message = "status " + std::to_string(*transfer.status)});
        }
        if (transfer.too_long || outcome.code == CURLE_FILESIZE_EXCEEDED) {
            return std::unexpected(DownloadError{
                .kind = Kind::too_long,
                .message = "the body is longer than " + std::to_string(limits.max_bytes) + " bytes"});
        }
        if (transfer.stalled) {
            return std::unexpected(DownloadError{
                .kind = Kind::stalled,
                .message = "no byte for " + std::to_string(limits.stall_limit.count()) + " ms"});
        }
        if (transfer.write_error != 0) {
            return std::unexpected(
                DownloadError{.kind = Kind::failed, .message = platform::os_error_text(transfer.write_error)});
        }
        if (outcome.code != CURLE_OK || !transfer.status) {
            return std::unexpected(DownloadError{
                .kind = Kind::failed, .message = outcome.error_text.empty() ? "no answer" : outcome.error_text});
        }
        // Reached only after a complete 2xx transfer. On the error returns above, bytes already
        // written stay in fd, and the caller has to deal with them.
        return transfer.written;
    } catch (const std::exception& error) {
        return std::unexpected(
            DownloadError{.kind = Kind::failed, .message = std::string("the request stopped: ") + error.what()});
    }
}

}  // namespace mirevo::online
