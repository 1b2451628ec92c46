#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace lifecycle {

// Shared state of a OneSlot: the readiness descriptor, which it owns.
class SlotCore {
public:
    // Makes the descriptor; fails as "eventfd: too many open files".
    static std::expected<int, Error> openFd();

    explicit SlotCore(int fd) : fd_(fd) {}

    ~SlotCore();
    SlotCore(const SlotCore&) = delete;
    SlotCore& operator=(const SlotCore&) = delete;

    int fd() const { return fd_; }

    void signal();

private:
    int fd_;
};

// A queue with room for exactly one value, between one writer and one reader.
// Copies share the slot, so a task may keep its copy after the owner is gone.
// put never blocks; fd() turns readable once a value is in.
template <class T>
class OneSlot {
public:
    // Makes an empty slot. It needs one descriptor, which may be refused.
    static std::expected<OneSlot, Error> make() {
        std::expected<int, Error> fd = SlotCore::openFd();
        if (!fd) {
            return std::unexpected(fd.error());
        }
        return OneSlot(std::make_shared<State>(*fd));
    }

    // Returns false, dropping v, when the slot is already full.
    bool put(T v) const {
        {
            std::lock_guard lock(s_->mu);
            if (s_->value) {
                return false;
            }
            s_->value = std::move(v);
        }
        s_->core.signal();
        return true;
    }

    std::optional<T> take() const {
        std::lock_guard lock(s_->mu);
        std::optional<T> v = std::move(s_->value);
        s_->value.reset();
        return v;
    }

    int fd() const { return s_->core.fd(); }

private:
    struct State {
        explicit State(int fd) : core(fd) {}

        SlotCore core;
        std::mutex mu;
        std::optional<T> value;
    };

    explicit OneSlot(std::shared_ptr<State> s) : s_(std::move(s)) {}

    std::shared_ptr<State> s_;
};

}  // namespace lifecycle
