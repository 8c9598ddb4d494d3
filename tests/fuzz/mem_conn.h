#pragma once
// An in-memory connection for the fuzzers: reads hand out a fixed input in small pieces and
// then end of stream, writes are dropped. A latch, when given, opens once the connection is
// destroyed, that is once whoever owned it is done with it.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "net/conn.h"

namespace tavrin::fuzz {

struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;

  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
  }
};

class MemConn final : public Conn {
 public:
  explicit MemConn(std::string input, std::shared_ptr<Latch> done = nullptr, size_t piece = 7)
      : in_(std::move(input)), piece_(piece), done_(std::move(done)) {}
  ~MemConn() override {
    if (done_) done_->release();
  }

  Result<size_t> read(void* buf, size_t n) override {
    std::lock_guard lk(mu_);
    if (closed_) return Error("use of closed connection");
    size_t k = std::min({n, piece_, in_.size() - pos_});
    std::memcpy(buf, in_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Error write(const void*, size_t) override {
    std::lock_guard lk(mu_);
    if (closed_) return Error("use of closed connection");
    return {};
  }
  Error close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    return {};
  }
  void setReadDeadline(Deadline) override {}
  void setWriteDeadline(Deadline) override {}
  Addr localAddr() const override { return Addr::tcp(IP::v4(127, 0, 0, 1), 1080); }
  Addr remoteAddr() const override { return Addr::tcp(IP::v4(127, 0, 0, 1), 40000); }

 private:
  std::mutex mu_;
  std::string in_;
  size_t piece_;
  size_t pos_ = 0;
  bool closed_ = false;
  std::shared_ptr<Latch> done_;
};

}  // namespace tavrin::fuzz
