#pragma once
// The mic channel: an unbounded first-in-first-out queue of chunks (16 kHz mono signed 16-bit samples)
// from one sending thread to one receiving one. Sending never takes a lock and never waits: the queue is
// a linked list whose nodes the sender takes back once the receiver has passed them, so that a steady
// stream allocates no nodes. Dropping the sender closes the channel: the receiver takes what is queued,
// then sees it closed. A chunk sent after the receiver is gone is dropped.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <semaphore>
#include <utility>
#include <variant>
#include <vector>

namespace corvella::voice {

using Chunk = std::vector<std::int16_t>;

namespace detail {

class MicQueue {
 public:
  MicQueue() : head_(new Node), first_(head_), seen_tail_(head_), tail_(head_) {}
  ~MicQueue() {
    for (Node* n = first_; n;) {
      Node* next = n->next.load(std::memory_order_relaxed);
      delete n;
      n = next;
    }
  }
  MicQueue(const MicQueue&) = delete;
  MicQueue& operator=(const MicQueue&) = delete;

  // The sender's side.
  bool push(Chunk&& chunk) {
    if (receiver_gone.load(std::memory_order_acquire)) return false;
    Node* n = take_node();
    n->chunk = std::move(chunk);
    n->next.store(nullptr, std::memory_order_relaxed);
    head_->next.store(n, std::memory_order_release);
    head_ = n;
    ready.release();
    return true;
  }
  void close() {
    closed.store(true, std::memory_order_release);
    ready.release();
  }

  // The receiver's side: a chunk, or false when nothing is queued.
  bool pop(Chunk& out) {
    Node* tail = tail_.load(std::memory_order_relaxed);
    Node* n = tail->next.load(std::memory_order_acquire);
    if (!n) return false;
    out = std::move(n->chunk);
    n->chunk = Chunk();
    tail_.store(n, std::memory_order_release);
    return true;
  }

  std::counting_semaphore<> ready{0};  // one for every chunk sent and one for the close
  std::atomic<bool> closed{false}, receiver_gone{false};

 private:
  struct Node {
    std::atomic<Node*> next{nullptr};
    Chunk chunk;
  };

  // A node the receiver has passed, else a new one.
  Node* take_node() {
    if (first_ == seen_tail_) seen_tail_ = tail_.load(std::memory_order_acquire);
    if (first_ != seen_tail_) {
      Node* n = first_;
      first_ = first_->next.load(std::memory_order_relaxed);
      return n;
    }
    return new Node;
  }

  Node* head_;       // the sender's: the last node
  Node* first_;      // the sender's: the oldest node, passed by the receiver unless it is seen_tail_
  Node* seen_tail_;  // the sender's: the receiver's position when last looked at
  std::atomic<Node*> tail_;  // the receiver's: the node taken last (its chunk moved out)
};

}  // namespace detail

class MicSender {
 public:
  explicit MicSender(std::shared_ptr<detail::MicQueue> queue) : queue_(std::move(queue)) {}
  MicSender(MicSender&&) noexcept = default;
  MicSender& operator=(MicSender&& other) noexcept {
    if (this != &other) {
      end();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  MicSender(const MicSender&) = delete;
  MicSender& operator=(const MicSender&) = delete;
  ~MicSender() { end(); }

  // Whether the chunk was queued; false (the chunk dropped) once the receiver is gone.
  bool send(Chunk chunk) { return queue_ && queue_->push(std::move(chunk)); }

 private:
  void end() {
    if (queue_) queue_->close();
    queue_.reset();
  }
  std::shared_ptr<detail::MicQueue> queue_;
};

// What a wait on the channel gives: a chunk, nothing within the time, or the channel closed.
struct MicTimeout {};
struct MicClosed {};
using MicReceived = std::variant<Chunk, MicTimeout, MicClosed>;

class MicReceiver {
 public:
  explicit MicReceiver(std::shared_ptr<detail::MicQueue> queue) : queue_(std::move(queue)) {}
  MicReceiver(MicReceiver&&) noexcept = default;
  MicReceiver& operator=(MicReceiver&&) noexcept = default;
  MicReceiver(const MicReceiver&) = delete;
  MicReceiver& operator=(const MicReceiver&) = delete;
  ~MicReceiver() {
    if (queue_) queue_->receiver_gone.store(true, std::memory_order_release);
  }

  // The next chunk, waiting up to `limit` for one; closed once the sender is gone and all is taken.
  MicReceived receive_for(std::chrono::milliseconds limit) {
    if (!queue_->ready.try_acquire_for(limit)) return MicTimeout{};
    Chunk chunk;
    if (queue_->pop(chunk)) return chunk;
    queue_->ready.release();  // the close's token, left for every later wait
    return MicClosed{};
  }

 private:
  std::shared_ptr<detail::MicQueue> queue_;
};

inline std::pair<MicSender, MicReceiver> mic_channel() {
  auto queue = std::make_shared<detail::MicQueue>();
  return {MicSender(queue), MicReceiver(queue)};
}

}  // namespace corvella::voice
