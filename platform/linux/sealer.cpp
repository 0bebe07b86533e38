// The Linux stand-in for per-user data protection: ChaCha20-Poly1305 under a random
// 256-bit key that only this user can read, kept outside the app-data folder.
//
// Blob layout: "MVSL" | version 1 | 12-byte nonce | ciphertext | 16-byte tag.
// The associated data is the 5-byte header followed by the entropy, so a blob opens
// only under the same key and entropy, and not at all once any byte has changed.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "platform/sealer.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace mirevo::platform {
namespace {

constexpr std::string_view magic{"MVSL"};
constexpr std::uint8_t version = 1;
// The four magic bytes plus the version byte; open() takes its offsets from this, so it must match
// what header() builds.
constexpr std::size_t header_size = 5;
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;
constexpr std::size_t key_size = 32;

using Key = std::array<std::uint8_t, key_size>;


using Fd = UniqueFd;

// One deleter for both OpenSSL handles, so each early return in run_aead frees them.
struct CipherFree {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

enum class Direction { seal, open };

// One AEAD pass. For `open`, `tag` is read; for `seal`, it is written.
bool run_aead(Direction direction, const Key& key, const std::uint8_t* nonce, std::string_view aad,
              std::string_view input, std::string& output, std::uint8_t* tag) {
    // OpenSSL takes lengths as int, so a longer input is refused here before the casts below could
    // cut it.
    if (input.size() > static_cast<std::size_t>(INT_MAX) || aad.size() > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr));
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    if (!cipher || !ctx) return false;
    const int encrypt = direction == Direction::seal ? 1 : 0;
    if (EVP_CipherInit_ex2(ctx.get(), cipher.get(), key.data(), nonce, encrypt, nullptr) != 1) return false;
    int length = 0;
    // A null output pointer tells OpenSSL that these bytes are associated data: authenticated but
    // not encrypted. They have to go in before the input.
    if (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &length,
                                         reinterpret_cast<const unsigned char*>(aad.data()),
                                         static_cast<int>(aad.size())) != 1) {
        return false;
    }
    // The cipher works as a stream, so the output is exactly as long as the input, with no padding
    // to make room for.
    output.assign(input.size(), '\0');
    int produced = 0;
    if (!input.empty()) {
        if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(output.data()), &produced,
                             reinterpret_cast<const unsigned char*>(input.data()),
                             static_cast<int>(input.size())) != 1) {
            return false;
        }
    }
    // The expected tag must be set before the final step, which compares it with the computed one.
    if (direction == Direction::open) {
        OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, tag_size),
                               OSSL_PARAM_construct_end()};
        if (EVP_CIPHER_CTX_set_params(ctx.get(), params) != 1) return false;
    }
    // Only a place for the final call to write to; this cipher has nothing left to give out at
    // that point, so a length other than 0 counts as failure.
    unsigned char rest[16];
    int final_length = 0;
    // For opening, this is where a wrong key, entropy or an altered byte shows.
    if (EVP_CipherFinal_ex(ctx.get(), rest, &final_length) != 1 || final_length != 0 ||
        static_cast<std::size_t>(produced) != input.size()) {
        // When opening, the decrypted text is already in the output before the tag has been
        // checked, so it is wiped and cannot reach the caller unauthenticated.
        OPENSSL_cleanse(output.data(), output.size());
        output.clear();
        return false;
    }
    // The tag exists only once the final step has run, so it is fetched here.
    if (direction == Direction::seal) {
        OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, tag_size),
                               OSSL_PARAM_construct_end()};
        if (EVP_CIPHER_CTX_get_params(ctx.get(), params) != 1) return false;
    }
    return true;
}

std::string header() {
    std::string h(magic);
    h.push_back(static_cast<char>(version));
    return h;
}

// Creates the missing folders of `folder` with mode 0700, as the XDG rules ask.
std::expected<void, std::string> make_private_folders(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    // Goes from the root down, one mkdir per level. A level that exists gives EEXIST and is passed
    // over with its mode unchanged, so 0700 applies only to folders made here.
    for (const auto& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected("cannot create " + partial.string() + ": " + os_error_text(errno));
        }
    }
    return {};
}

// Seals and opens blobs under one key, which is loaded from the key file at first use and then
// kept in memory. Both directions get it through key_for(), but only sealing may create it. The
// mutable members let the const methods fill that cache, and the mutex guards it.
class LinuxSealer final : public Sealer {
public:
    LinuxSealer(std::filesystem::path key_file, std::string_view entropy)
        : key_file_(std::move(key_file)), entropy_(entropy) {}

    // Wipes the cached key, so it does not linger in freed memory.
    ~LinuxSealer() override {
        if (key_) OPENSSL_cleanse(key_->data(), key_->size());
    }

    std::expected<std::string, std::string> seal(std::string_view plain) const override {
        const auto key = key_for(Direction::seal);
        if (!key) return std::unexpected(key.error());
        std::string blob = header();
        std::array<std::uint8_t, nonce_size> nonce{};
        // A random 96-bit nonce per blob: this key seals a handful of files per change.
        if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
            return std::unexpected(std::string("seal: system random source failed"));
        }
        std::string ciphertext;
        std::array<std::uint8_t, tag_size> tag{};
        // At this point the blob holds just its header, so header plus entropy is the same
        // associated data that open() rebuilds. The nonce must not be appended before this call.
        if (!run_aead(Direction::seal, *key, nonce.data(), blob + entropy_, plain, ciphertext, tag.data())) {
            return std::unexpected(std::string("seal: encryption failed"));
        }
        // Nonce, ciphertext and tag follow in the order open() cuts them. A 10-byte text gives 5 +
        // 12 + 10 + 16 = 43 bytes.
        blob.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
        blob += ciphertext;
        blob.append(reinterpret_cast<const char*>(tag.data()), tag.size());
        return blob;
    }

    std::expected<std::string, std::string> open(std::string_view sealed) const override {
        // The smallest blob, that of an empty text, has 5 + 12 + 0 + 16 = 33 bytes. Checking the
        // size first keeps the indexing and the subtraction below within bounds.
        if (sealed.size() < header_size + nonce_size + tag_size || !sealed.starts_with(magic)) {
            return std::unexpected(std::string("open: not a sealed blob"));
        }
        if (static_cast<std::uint8_t>(sealed[magic.size()]) != version) {
            return std::unexpected("open: unsupported sealed blob version " +
                                   std::to_string(static_cast<std::uint8_t>(sealed[magic.size()])));
        }
        // Asked for only after the format checks, so data that is no blob of this version is
        // refused without touching the key file.
        const auto key = key_for(Direction::open);
        if (!key) return std::unexpected(key.error());
        const auto* nonce = reinterpret_cast<const std::uint8_t*>(sealed.data() + header_size);
        const std::string_view ciphertext =
            sealed.substr(header_size + nonce_size, sealed.size() - header_size - nonce_size - tag_size);
        // Copied because run_aead takes a writable tag pointer, while the sealed bytes are
        // read-only.
        std::array<std::uint8_t, tag_size> tag{};
        std::copy_n(sealed.end() - tag_size, tag_size, tag.begin());
        std::string plain;
        const std::string aad = std::string(sealed.substr(0, header_size)) + entropy_;
        if (!run_aead(Direction::open, *key, nonce, aad, ciphertext, plain, tag.data())) {
            return std::unexpected(std::string(
                "open: the sealed blob does not open under this user's key (other key, other entropy or altered data)"));
        }
        return plain;
    }

private:
    // Gives a copy of the key: from memory, else from the file, else newly created when sealing.
    // Failures are not cached, so a later call tries the file again.
    std::expected<Key, std::string> key_for(Direction direction) const {
        // Held through loading and creating too, so that two threads sealing for the first time do
        // not both set out to make a key; the second finds it cached.
        std::lock_guard lock(mutex_);
        if (key_) return *key_;
        auto loaded = read_key();
        if (!loaded) return std::unexpected(loaded.error());
        // The outer result is the error, the inner one tells whether the file exists.
        if (*loaded) {
            key_ = **loaded;
            return *key_;
        }
        if (direction == Direction::open) {
            // Creating a key here could never open the blob; leave the folder as it is.
            return std::unexpected("sealing key " + key_file_.string() +
                                   " does not exist, so files sealed under it cannot be opened");
        }
        auto created = create_key();
        if (!created) return std::unexpected(created.error());
        key_ = *created;
        return *key_;
    }

    // The key, none when the file does not exist, or an error for anything that is not
    // a private 32-byte regular file of this user: such a file is never replaced,
    // because a new key would make every sealed file unreadable.
    std::expected<std::optional<Key>, std::string> read_key() const {
        // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps a FIFO under this
        // name from blocking the open. Neither changes how a regular file is read.
        Fd fd(::open(key_file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
        if (fd.get() < 0) {
            const int code = errno;
            // Only a missing file counts as no key yet. Other failures must stay errors, or
            // sealing would go on to create a key.
            if (code == ENOENT) return std::optional<Key>{};
            if (code == ELOOP) return std::unexpected("sealing key " + key_file_.string() + " is a symbolic link");
            return std::unexpected("cannot open sealing key " + key_file_.string() + ": " + os_error_text(code));
        }
        struct stat info {};
        // Examines the open descriptor, not the path, so the checks below concern the very file
        // that is then read, even if the name is replaced meanwhile.
        if (::fstat(fd.get(), &info) != 0) {
            return std::unexpected("cannot examine sealing key " + key_file_.string() + ": " + os_error_text(errno));
        }
        const std::string where = "sealing key " + key_file_.string();
        if (!S_ISREG(info.st_mode)) return std::unexpected(where + " is not a regular file");
        if (info.st_uid != ::geteuid()) return std::unexpected(where + " belongs to another user");
        // Any permission for group or others is refused: 0640 leaves 040 under the mask and fails,
        // while 0600 and 0400 leave 0 and pass.
        if ((info.st_mode & 077) != 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
            return std::unexpected(where + " has mode " + mode +
                                   "; it must be readable only by its owner (chmod 600)");
        }
        if (info.st_size != static_cast<off_t>(key_size)) {
            return std::unexpected(where + " holds " + std::to_string(info.st_size) + " bytes instead of " +
                                   std::to_string(key_size));
        }
        Key key{};
        std::size_t got = 0;
        // A read may return fewer bytes than asked or be interrupted by a signal, so it goes on
        // until all 32 are in. An end of file here means the file shrank after its size was
        // checked.
        while (got < key.size()) {
            const ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected("cannot read " + where + ": " + os_error_text(errno));
            if (n == 0) return std::unexpected(where + " is shorter than " + std::to_string(key_size) + " bytes");
            got += static_cast<std::size_t>(n);
        }
        return std::optional<Key>{key};
    }

    // Writes a new key beside the final name and links it into place, so that another
    // process starting at the same moment either sees no key file or a whole one, and
    // exactly one key wins.
    std::expected<Key, std::string> create_key() const {
        const std::filesystem::path folder = key_file_.parent_path();
        if (auto made = make_private_folders(folder); !made) return std::unexpected(made.error());

        Key key{};
        // Eight random bytes become 16 hex digits in the temporary name, two per byte: 0x3f gives
        // 3f. This keeps processes that start together off each other's file.
        std::array<std::uint8_t, 8> suffix{};
        if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1 ||
            RAND_bytes(suffix.data(), static_cast<int>(suffix.size())) != 1) {
            return std::unexpected(std::string("seal: system random source failed"));
        }
        std::string name = "." + key_file_.filename().string() + ".";
        for (const std::uint8_t b : suffix) name += "0123456789abcdef"[b >> 4], name += "0123456789abcdef"[b & 15];
        // In the same folder as the key, because a hard link or a rename cannot cross file
        // systems.
        const std::filesystem::path temporary = folder / (name + ".tmp");

        // O_EXCL insists on a new file, so the key is not written into one that already exists.
        Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.get() < 0) return std::unexpected("cannot create " + temporary.string() + ": " + os_error_text(errno));
        // Removes the temporary file and wipes the key on each failure before it is placed. The
        // error code comes in as an argument because unlink may change errno.
        auto fail = [&](std::string what, int code) -> std::expected<Key, std::string> {
            ::unlink(temporary.c_str());
            OPENSSL_cleanse(key.data(), key.size());
            return std::unexpected(what + " " + temporary.string() + ": " + os_error_text(code));
        };
        // The mode given to open is reduced by the umask; this sets exactly 0600 whatever the
        // umask is.
        if (::fchmod(fd.get(), 0600) != 0) return fail("cannot protect", errno);
        std::size_t put = 0;
        while (put < key.size()) {
            const ssize_t n = ::write(fd.get(), key.data() + put, key.size() - put);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail("cannot write", errno);
            put += static_cast<std::size_t>(n);
        }
        // The contents must reach the disk before the final name exists, or a crash could leave a
        // key file with missing bytes, which read_key() would then refuse.
        if (::fsync(fd.get()) != 0) return fail("cannot flush", errno);
        if (const int code = fd.close(); code != 0) return fail("cannot close", code);

        // link fails with EEXIST when the name is taken, where a plain rename would replace the
        // other key and make whatever was sealed under it unreadable.
        int placed = ::link(temporary.c_str(), key_file_.c_str());
        if (placed != 0 && (errno == EPERM || errno == EOPNOTSUPP || errno == EXDEV)) {
            // File systems without hard links; this rename still refuses to overwrite.
            placed = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, key_file_.c_str(), RENAME_NOREPLACE);
        }
        // Saved before the unlink below, which may overwrite errno. After a successful link that
        // unlink removes just the second name; after the rename there is nothing left to remove.
        const int place_error = placed == 0 ? 0 : errno;
        ::unlink(temporary.c_str());
        if (place_error == EEXIST) {
            // Another process created the key first; use its key.
            OPENSSL_cleanse(key.data(), key.size());
            // The other file goes through the same checks as at a normal start. Our own key has
            // sealed nothing yet, so dropping it loses nothing.
            auto theirs = read_key();
            if (!theirs) return std::unexpected(theirs.error());
            if (!*theirs) return std::unexpected("sealing key " + key_file_.string() + " vanished while created");
            return **theirs;
        }
        if (place_error != 0) {
            OPENSSL_cleanse(key.data(), key.size());
            return std::unexpected("cannot create sealing key " + key_file_.string() + ": " + os_error_text(place_error));
        }
        // Flushes the folder so that the new name survives a crash as well. A failure is ignored,
        // since the key is already in place and usable.
        Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() >= 0) (void)::fsync(dir.get());
        return key;
    }

    const std::filesystem::path key_file_;
    const std::string entropy_;
    mutable std::mutex mutex_;
    mutable std::optional<Key> key_;
};

}  // namespace

// Takes the environment values as arguments, so the choice depends on nothing else. An empty or
// relative XDG_CONFIG_HOME is passed over for HOME: with HOME at /home/u the key goes to
// /home/u/.config/app.mirevo.desktop/seal.key.
std::expected<std::filesystem::path, std::string> seal_key_path(std::optional<std::string_view> xdg_config_home,
                                                                std::optional<std::string_view> home) {
    std::filesystem::path base;
    if (xdg_config_home && !xdg_config_home->empty() && xdg_config_home->front() == '/') {
        base = std::filesystem::path(*xdg_config_home);
    } else if (home && !home->empty() && home->front() == '/') {
        base = std::filesystem::path(*home) / ".config";
    } else {
        return std::unexpected(std::string("cannot place the sealing key: neither XDG_CONFIG_HOME nor HOME is an "
                                           "absolute path"));
    }
    return base / "app.mirevo.desktop" / "seal.key";
}

std::expected<std::filesystem::path, std::string> default_seal_key_path() {
    // Keeps an unset variable apart from an empty one. The views point into the environment itself
    // and are copied into a path before the call returns.
    auto env = [](const char* name) -> std::optional<std::string_view> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string_view(value);
    };
    return seal_key_path(env("XDG_CONFIG_HOME"), env("HOME"));
}

// Touches no file yet: a missing or refused key shows at the first seal or open, not here.
std::shared_ptr<Sealer> system_sealer(std::filesystem::path key_file, std::string_view entropy) {
    return std::make_shared<LinuxSealer>(std::move(key_file), entropy);
}

}  // namespace mirevo::platform
