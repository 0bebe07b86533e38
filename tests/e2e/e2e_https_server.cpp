// The online services' side of the desktop program's end-to-end test: the tests' HTTPS server
// (its own test CA, 127.0.0.1 only) run as a program of its own.
//
//   e2e_https_server [<path>=<status> | <path>=@<file> | <path>=<ms>ms@<file>] ...
//       answers each <path> with that status and an empty body, or with 200 and the bytes of
//       <file> (after <ms> milliseconds when given: a download that takes a while); any other
//       path gets 404. Prints "ready <port> <CA file>" once it listens, then
//       one line of JSON for each request it receives ({"connection", "method", "target",
//       "headers": [[name, value], ...], "body"}). Each line of its standard input is one more
//       reply of the same form (a test that needs the port in a reply's body sends it then),
//       confirmed with the line {"served": <path>}; it ends when its standard input closes.
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/https_test_server.hpp"

namespace {

using namespace mirevo::testing;

std::mutex output_mutex;

void print_line(const nlohmann::json& line) {
    std::lock_guard lock(output_mutex);
    std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

bool add_reply(HttpsTestServer& server, const std::string& argument) {
    const auto equals = argument.find('=');
    if (equals == std::string::npos || equals == 0 || argument[0] != '/') return false;
    const std::string path = argument.substr(0, equals);
    std::string value = argument.substr(equals + 1);
    std::chrono::milliseconds delay{0};
    if (const auto at = value.find("ms@"); at != std::string::npos && at > 0 && at <= 6 &&
        value.find_first_not_of("0123456789") == at) {
        delay = std::chrono::milliseconds(std::stoi(value.substr(0, at)));
        value = value.substr(at + 2);
    }
    if (value.starts_with('@')) {
        // Read in one go: a release archive is tens of megabytes.
        std::ifstream file(value.substr(1), std::ios::binary | std::ios::ate);
        if (!file) return false;
        std::string body(static_cast<std::size_t>(file.tellg()), '\0');
        file.seekg(0);
        if (!file.read(body.data(), static_cast<std::streamsize>(body.size()))) return false;
        server.serve(path, HttpsReply{.status = 200, .body = std::move(body), .delay = delay});
        return true;
    }
    try {
        std::size_t used = 0;
        const int status = std::stoi(value, &used);
        if (used != value.size() || status < 100 || status > 599) return false;
        server.serve(path, HttpsReply{.status = status});
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

nlohmann::json request_line(const RecordedRequest& request) {
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [name, value] : request.headers) headers.push_back({name, value});
    return nlohmann::json{{"connection", request.connection}, {"method", request.method},
                          {"target", request.target},         {"headers", std::move(headers)},
                          {"body", request.body}};
}

}  // namespace

int main(int argc, char** argv) {
    try {
        HttpsTestServer server;
        for (int i = 1; i < argc; ++i) {
            if (!add_reply(server, argv[i])) {
                std::cerr << "e2e_https_server: not <path>=<status> or <path>=@<file>: " << argv[i] << "\n";
                return 2;
            }
        }
        std::cout << "ready " << server.port() << " " << server.ca_file().string() << std::endl;

        std::atomic<bool> input_closed{false};
        std::thread watcher([&input_closed, &server] {
            std::string line;
            while (std::getline(std::cin, line)) {
                if (add_reply(server, line)) {
                    print_line({{"served", line.substr(0, line.find('='))}});
                } else {
                    std::cerr << "e2e_https_server: not a reply: " << line << std::endl;
                }
            }
            input_closed = true;
        });
        std::size_t printed = 0;
        while (!input_closed) {
            (void)server.wait_for_requests(printed + 1, std::chrono::milliseconds(100));
            const auto requests = server.requests();
            for (; printed < requests.size(); ++printed) print_line(request_line(requests[printed]));
        }
        watcher.join();
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "e2e_https_server: " << error.what() << "\n";
        return 1;
    }
}
