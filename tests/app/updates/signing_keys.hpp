#pragma once
// Minisign keys and signatures made by Debian's `minisign` for the updater's tests, so that
// the verifier is checked against the tool that signs releases, not against itself.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/support/temp_folder.hpp"

namespace mirevo::test {

inline std::string base64_of(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

inline bool run_quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

enum class SignatureForm { prehashed, legacy };

// One key pair in a folder of its own. Paths hold no characters that the shell treats
// specially (the temporary folder's name is letters, digits and "-").
class SigningKey {
public:
    explicit SigningKey(std::string_view name = "key") : folder_("mirevo-minisign") {
        pub_ = (folder_ / (std::string(name) + ".pub")).string();
        sec_ = (folder_ / (std::string(name) + ".key")).string();
        ok_ = run_quietly("minisign -G -W -p " + pub_ + " -s " + sec_);
    }
    [[nodiscard]] bool ok() const { return ok_; }
    // The base64 of the public-key file: the form of the build setting.
    [[nodiscard]] std::string public_key() const { return base64_of(read_bytes(pub_)); }
    // The base64 of the signature file of `content` with this trusted comment: the form of
    // the manifest's "signature". Empty when minisign failed.
    [[nodiscard]] std::string sign(std::string_view content, std::string_view trusted_comment,
                                   SignatureForm form = SignatureForm::prehashed) const {
        const std::string file = (folder_ / "payload").string();
        write_bytes(file, content);
        const std::string sig = file + ".minisig";
        std::filesystem::remove(sig);
        const std::string legacy = form == SignatureForm::legacy ? " -l" : "";
        if (!run_quietly("minisign -S" + legacy + " -s " + sec_ + " -m " + file + " -x " + sig + " -t '" +
                         std::string(trusted_comment) + "'")) {
            return {};
        }
        return base64_of(read_bytes(sig));
    }

private:
    TempFolder folder_;
    std::string pub_;
    std::string sec_;
    bool ok_ = false;
};

}  // namespace mirevo::test
