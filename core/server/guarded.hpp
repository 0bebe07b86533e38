#pragma once
// A value that can only be reached through its lock, and that stays unusable once a
// holder of the lock was left by an exception: the value may then be half changed, so
// every later lock() throws LockPoisoned (a broken invariant; the thread's catch-all hands
// it to the panic hook, with the place of the lock() that met it). Locking is allowed through a const reference, as for any
// thread-safe object: the lock, not constness, is what guards the value.
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <source_location>
#include <utility>

#include "core/panic.hpp"

namespace mirevo {

class LockPoisoned : public Panic {
public:
    LockPoisoned(const char* what, std::source_location where) : Panic(what, where) {}
};

template <class T>
class Guarded {
public:
    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    class Locked {
    public:
        Locked(Locked&&) = delete;
        ~Locked() {
            if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }
        T& operator*() const noexcept { return owner_->value_; }
        T* operator->() const noexcept { return &owner_->value_; }

    private:
        friend class Guarded;
        Locked(const Guarded& owner, std::source_location where)
            : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {
            if (owner_->poisoned_) throw LockPoisoned("lock poisoned", where);
        }
        const Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    // Blocks until the lock is free. Never hold the result across I/O, a timer or a wait.
    [[nodiscard]] Locked lock(std::source_location where = std::source_location::current()) const {
        return Locked(*this, where);
    }

private:
    mutable std::mutex mutex_;
    mutable bool poisoned_ = false;  // written and read only under mutex_
    mutable T value_;
};

// The reader-writer form: many readers or one writer. Only a writer poisons it.
template <class T>
class SharedGuarded {
public:
    template <class... Args>
    explicit SharedGuarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
    SharedGuarded(const SharedGuarded&) = delete;
    SharedGuarded& operator=(const SharedGuarded&) = delete;

    class Reading {
    public:
        Reading(Reading&&) = delete;
        const T& operator*() const noexcept { return owner_->value_; }
        const T* operator->() const noexcept { return &owner_->value_; }

    private:
        friend class SharedGuarded;
        Reading(const SharedGuarded& owner, std::source_location where) : owner_(&owner), lock_(owner.mutex_) {
            if (owner_->poisoned_) throw LockPoisoned("lock poisoned", where);
        }
        const SharedGuarded* owner_;
        std::shared_lock<std::shared_mutex> lock_;
    };

    class Writing {
    public:
        Writing(Writing&&) = delete;
        ~Writing() {
            if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }
        T& operator*() const noexcept { return owner_->value_; }
        T* operator->() const noexcept { return &owner_->value_; }

    private:
        friend class SharedGuarded;
        Writing(const SharedGuarded& owner, std::source_location where)
            : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {
            if (owner_->poisoned_) throw LockPoisoned("lock poisoned", where);
        }
        const SharedGuarded* owner_;
        std::unique_lock<std::shared_mutex> lock_;
        int exceptions_;
    };

    [[nodiscard]] Reading read(std::source_location where = std::source_location::current()) const {
        return Reading(*this, where);
    }
    [[nodiscard]] Writing write(std::source_location where = std::source_location::current()) const {
        return Writing(*this, where);
    }

private:
    mutable std::shared_mutex mutex_;
    mutable bool poisoned_ = false;  // written under the exclusive lock, read under either
    mutable T value_;
};

}  // namespace mirevo
