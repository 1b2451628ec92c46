#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>

namespace lifecycle {

// Shared state of a OneSlot: the readiness descriptor and the value.
class SlotCore {
public:
    SlotCore();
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
    OneSlot() : s_(std::make_shared<State>()) {}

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
        SlotCore core;
        std::mutex mu;
        std::optional<T> value;
    };

    std::shared_ptr<State> s_;
};

// Waits until at least one of fds is readable and returns its position in
// the list. When several are ready, any of them may be chosen.
size_t waitFirst(std::initializer_list<int> fds);

}  // namespace lifecycle
