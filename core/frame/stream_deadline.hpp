#pragma once
// One deadline for a run of operations on one stream: the handshake's reads and writes,
// from the TLS accept to the phone's proof, share the budget of the accept instant plus
// 10 s. The deadline's timer is armed once; when it fires, it cancels the operation that
// is waiting at that moment, and a stop from outside (an eviction) does the same. Each
// operation is bound to the deadline's cancellation slot (bind) while it is in flight
// (InFlight), so nothing races a timer per operation.
//
// Threads: everything runs on the stream's executor (the connection's strand); another
// thread stops it by posting stop() there.
#include <memory>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>

namespace mirevo {

template <class Timer = asio::steady_timer>
class StreamDeadline {
    struct Core;  // below; named here so that InFlight can hold one

public:
    using time_point = typename Timer::time_point;

    // A deadline that has already passed counts as passed from the start, so the first
    // operation already knows it may not wait; its timer still fires, at once, and cancels
    // an operation bound to it all the same.
    StreamDeadline(const asio::any_io_executor& executor, time_point at)
        : core_(std::make_shared<Core>(executor, at)) {
        core_->passed = at <= Timer::clock_type::now();
        core_->timer.expires_at(at);
        core_->timer.async_wait([weak = std::weak_ptr<Core>(core_)](std::error_code ec) {
            if (ec) return;
            if (auto core = weak.lock()) core->stop(true);
        });
    }
    ~StreamDeadline() { core_->timer.cancel(); }
    StreamDeadline(const StreamDeadline&) = delete;
    StreamDeadline& operator=(const StreamDeadline&) = delete;

    [[nodiscard]] time_point at() const noexcept { return core_->at; }
    // The deadline fired (or had passed when it was made).
    [[nodiscard]] bool passed() const noexcept { return core_->passed; }
    // Stopped from outside: the operation in flight was cancelled and later ones must not start.
    [[nodiscard]] bool stopped() const noexcept { return core_->stopped; }

    // Cancels the operation in flight and marks the deadline stopped.
    void stop() { core_->stop(false); }

    // The token of one operation, cancelled by the deadline or by stop().
    template <class Token>
    [[nodiscard]] auto bind(Token&& token) {
        return asio::bind_cancellation_slot(core_->signal.slot(), std::forward<Token>(token));
    }
    // Cancels the operation in flight the way the deadline does: for a caller that forwards
    // a cancellation of its own.
    void cancel_in_flight(asio::cancellation_type type) {
        if (core_->in_flight) core_->signal.emit(type);
    }

    // Marks an operation bound with bind() as in flight for its lifetime: the deadline's
    // signal is emitted only then, never into the handler of an operation that has ended.
    class InFlight {
    public:
        explicit InFlight(StreamDeadline& deadline) noexcept : core_(*deadline.core_) { core_.in_flight = true; }
        ~InFlight() { core_.in_flight = false; }
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;

    private:
        Core& core_;
    };

private:
    struct Core {
        Core(const asio::any_io_executor& executor, time_point deadline) : at(deadline), timer(executor) {}
        void stop(bool by_deadline) {
            (by_deadline ? passed : stopped) = true;
            if (in_flight) signal.emit(asio::cancellation_type::terminal);
        }
        time_point at;
        Timer timer;
        asio::cancellation_signal signal;
        bool in_flight = false;
        bool passed = false;
        bool stopped = false;
    };
    std::shared_ptr<Core> core_;
};

}  // namespace mirevo
