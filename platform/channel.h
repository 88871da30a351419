// A first-in-first-out channel with one sender and one receiver. With a capacity, the sender
// waits while that many items are queued, so a receiver that falls behind holds the sender back
// instead of letting the queue grow without end. The receiver sees "disconnected" once the sender
// is gone and every queued item was taken.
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
    std::condition_variable room;
    std::deque<T> queue;
    bool sender_alive = true;
    bool receiver_alive = true;
    bool receiver_waiting = false;
    bool sender_waiting = false;
    size_t capacity = 0;  // 0: unbounded
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Sender(Sender&&) = default;
    Sender& operator=(Sender&&) = default;
    ~Sender() { close(); }

    // False once the receiver is gone; the item is then dropped. Waits while the channel is full.
    bool send(T item) {
      std::unique_lock lock(s_->mutex);
      while (s_->receiver_alive && s_->capacity != 0 && s_->queue.size() >= s_->capacity) {
        s_->sender_waiting = true;
        s_->room.wait(lock);
        s_->sender_waiting = false;
      }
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
      std::deque<T> dropped;
      {
        std::lock_guard lock(s_->mutex);
        s_->receiver_alive = false;
        dropped.swap(s_->queue);
      }
      s_->room.notify_one();  // a waiting sender learns that nobody will take its item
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
      bool wake = s_->sender_waiting;
      lock.unlock();
      if (wake) s_->room.notify_one();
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

  // capacity 0 makes an unbounded channel.
  static std::pair<Sender, Receiver> make(size_t capacity = 0) {
    auto s = std::make_shared<Shared>();
    s->capacity = capacity;
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace bx
