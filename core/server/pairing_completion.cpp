#include "core/server/pairing_completion.hpp"

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/crypto/digest.hpp"
#include "core/frame/frame_io.hpp"
#include "core/frame/message.hpp"
#include "core/server/handshake.hpp"
#include "core/server/pairing_window.hpp"
#include "core/server/registry.hpp"

namespace mirevo {
namespace {

using Refusal = std::unexpected<std::string>;

// The staged record leaves the list and the records it replaced come back at their
// places; nothing when the staged record is gone already (replaced or forgotten meanwhile).
void take_back(std::vector<Phone>& phones, const StagedPairing& staged) {
    const auto ours = std::find_if(phones.begin(), phones.end(), [&](const Phone& phone) {
        return phone.id == staged.phone.id && phone.token == staged.phone.token;
    });
    if (ours == phones.end()) return;
    phones.erase(ours);
    // A record of the id that came meanwhile (a pairing after this one) stays alone.
    if (find_phone(phones, staged.phone.id) != nullptr) return;
    for (const auto& [place, phone] : staged.replaced) {
        const std::size_t at = std::min(place, phones.size());
        phones.insert(phones.begin() + static_cast<std::ptrdiff_t>(at), phone);
    }
}

// take_back undone: the records it brought back leave, the staged record is appended
// again; nothing when another record of the id came meanwhile.
void put_again(std::vector<Phone>& phones, const StagedPairing& staged) {
    std::erase_if(phones, [&](const Phone& phone) {
        return phone.id == staged.phone.id &&
               std::any_of(staged.replaced.begin(), staged.replaced.end(),
                           [&](const auto& replaced) { return replaced.second.token == phone.token; });
    });
    if (find_phone(phones, staged.phone.id) != nullptr) return;
    phones.push_back(staged.phone);
}

// The outcome of a registry write, told on the writer's thread and awaited by the
// connection's task on its own executor (the link thread): the task serves nothing else
// meanwhile, the other phones go on.
class WrittenSignal {
public:
    explicit WrittenSignal(const asio::any_io_executor& executor)
        : channel_(std::make_shared<Channel>(executor, 1)) {}

    [[nodiscard]] std::function<void(const std::expected<void, std::string>&)> teller() const {
        return [weak = std::weak_ptr<Channel>(channel_)](const std::expected<void, std::string>& written) {
            auto channel = weak.lock();
            if (!channel) return;
            std::string error = written ? std::string() : written.error();
            asio::post(channel->get_executor(), [weak, error = std::move(error)]() mutable {
                if (auto open = weak.lock()) (void)open->try_send(std::error_code{}, std::move(error));
            });
        };
    }
    // The write's outcome; none when the wait was cut short (the task is ending).
    asio::awaitable<std::optional<std::expected<void, std::string>>> wait() {
        auto [cut, error] = co_await channel_->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (cut) co_return std::nullopt;
        if (!error.empty()) co_return std::expected<void, std::string>(std::unexpected(std::move(error)));
        co_return std::expected<void, std::string>{};
    }

private:
    // An empty text for a write that brought the change to the file, else its error.
    using Channel = asio::experimental::channel<void(std::error_code, std::string)>;
    std::shared_ptr<Channel> channel_;
};

asio::awaitable<bool> write_message(TlsStream& stream, HandshakeKind kind, const std::string& payload) {
    auto written = co_await write_frame(stream, static_cast<std::uint8_t>(kind), std::string_view(payload));
    co_return written.has_value();
}

}  // namespace

StagedPairing stage_pairing(Server& server, const PhoneHello& hello,
                            std::function<void(const std::expected<void, std::string>&)> written) {
    const std::uint64_t now = server.clock->unix_now();
    StagedPairing staged;
    staged.phone.id = hello.id;
    staged.phone.name = phone_name_or_default(hello.name);
    staged.phone.model = hello.model;
    staged.phone.token = random_hex_token();
    staged.phone.paired_at = now;
    staged.phone.last_seen = now;

    auto state = server.state.lock();
    auto& phones = state->store.phones;
    for (std::size_t i = phones.size(); i-- > 0;) {
        if (phones[i].id == hello.id) {
            staged.replaced.emplace(staged.replaced.begin(), i, std::move(phones[i]));
            phones.erase(phones.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    phones.push_back(staged.phone);
    state->store.unsaved.push_back(
        UnsavedChange{[staged](std::vector<Phone>& list) { take_back(list, staged); }, std::move(written)});
    return staged;
}

void commit_pairing(Server& server, const IpAddress& peer) {
    {
        auto state = server.state.lock();
        clear_backoff(*state, peer);
    }
    broadcast(server, ServerEvent{ServerEvent::Changed{}});
}

void roll_back_pairing(Server& server, const StagedPairing& staged) {
    {
        auto state = server.state.lock();
        take_back(state->store.phones, staged);
        state->store.unsaved.push_back(
            UnsavedChange{[staged](std::vector<Phone>& list) { put_again(list, staged); }, {}});
    }
    save_registry_soon(server);
}

asio::awaitable<std::expected<Phone, std::string>> complete_pairing(std::shared_ptr<Server> server, TlsStream& stream,
                                                                    const PhoneHello& hello, IpAddress peer) {
    WrittenSignal saved(co_await asio::this_coro::executor);
    StagedPairing staged = stage_pairing(*server, hello, saved.teller());
    save_registry_soon(*server);
    const auto written = co_await saved.wait();
    // A wait cut short leaves the record to take back; a failed write has taken it already.
    if (!written) roll_back_pairing(*server, staged);
    if (!written || !*written) co_return Refusal("protocol");
    const std::string payload = nlohmann::json{{"token", staged.phone.token}}.dump();
    if (!co_await write_message(stream, HandshakeKind::Token, payload)) {
        roll_back_pairing(*server, staged);
        co_return Refusal("protocol");
    }
    commit_pairing(*server, peer);
    co_return std::move(staged.phone);
}

}  // namespace mirevo
