// Build-time tool: writes a C++ source that carries files inside the program.
//
//   mirevo_embed_assets <output.cpp> <function> (brotli|raw) <path>=<file>...
//
// "brotli" stores each file compressed at the highest quality and also the SHA-256 of
// every ".js" file as a content-security-policy hash source; "raw" stores the bytes as
// they are. The generated functions are declared in app/shell/asset_table.hpp.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string compress(const std::string& data) {
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
    if (size == 0) size = data.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        throw std::runtime_error("brotli compression failed");
    }
    out.resize(size);
    return out;
}

std::string hash_source(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string encoded(4 * ((length + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(length));
    encoded.resize(static_cast<std::size_t>(n));
    return "'sha256-" + encoded + "'";
}

std::string literal(const std::string& bytes) {
    std::ostringstream out;
    out << "{";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 24 == 0) out << "\n";
        out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ",";
    }
    out << "0}";
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: mirevo_embed_assets <output.cpp> <function> (brotli|raw) <path>=<file>...\n";
        return 2;
    }
    try {
        const std::string output = argv[1];
        const std::string function = argv[2];
        const bool brotli = std::string(argv[3]) == "brotli";
        std::ostringstream source;
        source << "// Generated at build time; do not edit.\n#include \"app/shell/asset_table.hpp\"\n\n"
               << "namespace mirevo {\nnamespace {\n\n";
        std::vector<std::string> rows;
        std::vector<std::string> hashes;
        for (int i = 4; i < argc; ++i) {
            const std::string spec = argv[i];
            const auto eq = spec.find('=');
            if (eq == std::string::npos) throw std::runtime_error("not <path>=<file>: " + spec);
            const std::string path = spec.substr(0, eq);
            const std::string data = read_file(spec.substr(eq + 1));
            const std::string stored = brotli ? compress(data) : data;
            const std::string name = "data" + std::to_string(i);
            source << "constexpr unsigned char " << name << "[] = " << literal(stored) << ";\n";
            rows.push_back("    {\"" + path + "\", {reinterpret_cast<const char*>(" + name + "), " +
                           std::to_string(stored.size()) + "}, " + std::to_string(data.size()) + "},\n");
            if (brotli && path.size() > 3 && path.ends_with(".js")) hashes.push_back(hash_source(data));
        }
        source << "\nconst EmbeddedFile files[] = {\n";
        for (const auto& row : rows) source << row;
        if (rows.empty()) source << "    {\"\", {}, 0},\n";
        source << "};\n\n";
        source << "constexpr std::string_view hashes[] = {\n";
        for (const auto& hash : hashes) source << "    \"" << hash << "\",\n";
        if (hashes.empty()) source << "    \"\",\n";
        source << "};\n\n}  // namespace\n\n";
        source << "std::span<const EmbeddedFile> " << function << "() noexcept {\n"
               << "    return std::span<const EmbeddedFile>(files, " << rows.size() << ");\n}\n\n";
        if (brotli) {
            source << "std::span<const std::string_view> " << function << "_script_hashes() noexcept {\n"
                   << "    return std::span<const std::string_view>(hashes, " << hashes.size() << ");\n}\n\n";
        }
        source << "}  // namespace mirevo\n";

        const std::string text = source.str();
        std::ofstream out(output, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + output);
    } catch (const std::exception& error) {
        std::cerr << "mirevo_embed_assets: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
