// An unbounded first-in-first-out channel with one sender and one receiver. The sender never
// waits; the receiver sees "disconnected" once the sender is gone and every queued item was taken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace bx {

enum class RecvStatus { kItem, kTimeout, kDisconnected };

template <class T>
class Channel {
  struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    bool sender_alive = true;
    bool receiver_alive = true;
    bool receiver_waiting = false;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Sender(Sender&&) = default;
    Sender& operator=(Sender&&) = default;
    ~Sender() { close(); }

    // False once the receiver is gone; the item is then dropped.
    bool send(T item) {
      std::unique_lock lock(s_->mutex);
      if (!s_->receiver_alive) return false;
      s_->queue.push_back(std::move(item));
      bool wake = s_->receiver_waiting;
      lock.unlock();
      if (wake) s_->ready.notify_one();
      return true;
    }

    void close() {
      if (!s_) return;
      {
        std::lock_guard lock(s_->mutex);
        s_->sender_alive = false;
      }
      s_->ready.notify_one();
      s_.reset();
    }

   private:
    std::shared_ptr<Shared> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) = default;
    Receiver& operator=(Receiver&&) = default;
    ~Receiver() {
      if (!s_) return;
      std::lock_guard lock(s_->mutex);
      s_->receiver_alive = false;
      s_->queue.clear();
    }

    // Waits without a limit for the next item.
    RecvStatus recv(T& out) { return recv_until(out, std::nullopt); }

    // Waits at most until the deadline.
    RecvStatus recv_until(T& out, std::optional<std::chrono::steady_clock::time_point> deadline) {
      if (!local_.empty()) return take(out);
      std::unique_lock lock(s_->mutex);
      while (s_->queue.empty()) {
        if (!s_->sender_alive) return RecvStatus::kDisconnected;
        s_->receiver_waiting = true;
        if (deadline) {
          if (s_->ready.wait_until(lock, *deadline) == std::cv_status::timeout &&
              s_->queue.empty() && s_->sender_alive) {
            s_->receiver_waiting = false;
            return RecvStatus::kTimeout;
          }
        } else {
          s_->ready.wait(lock);
        }
        s_->receiver_waiting = false;
      }
      // Take everything queued in one go, so that a busy sender and the receiver meet on the
      // mutex once per batch rather than once per item.
      local_.swap(s_->queue);
      lock.unlock();
      return take(out);
    }

    // True when an item can be taken without waiting.
    bool ready() {
      if (!local_.empty()) return true;
      std::lock_guard lock(s_->mutex);
      return !s_->queue.empty();
    }

   private:
    RecvStatus take(T& out) {
      out = std::move(local_.front());
      local_.pop_front();
      return RecvStatus::kItem;
    }

    std::shared_ptr<Shared> s_;
    std::deque<T> local_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<Shared>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace bx
