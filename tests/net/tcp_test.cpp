// Host TCP connections and listeners, the read buffer and the resolver.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "support/late_deadline_checks.h"
#include "support/net_helpers.h"
#include "net/bufreader.h"
#include "net/resolve.h"
#include "net/tcp.h"
#include "support/cloexec.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using test::RawClient;

// Runs real TCP over this machine's own addresses, then the resolver and the buffered reader. Many
// tests start from connectedPair(), act on one end and check what the other end sees; the
// BufReader tests lay their reader over the server end. Blackhole gives the dial tests a peer that
// leaves them waiting, so that only a deadline or a cancel ends the attempt. An Error is true on
// failure and a Result is true on success, so EXPECT_FALSE around a write means that it worked.
struct Pair {
  ListenerPtr ln;
  ConnPtr client, server;
};

// Dial and accept can run one after the other on a single thread, because the kernel completes the
// handshake and queues the connection before accept() is called. Port 0 lets the kernel choose a
// free port, which addr() then reports.
Pair connectedPair() {
  Pair p;
  auto ln = listenTCP("tcp", "127.0.0.1:0");
  EXPECT_TRUE(ln) << ln.error().message();
  p.ln = *ln;
  auto c = dialTCP(Context(), "tcp", p.ln->addr().text);
  EXPECT_TRUE(c) << c.error().message();
  p.client = std::move(*c);
  auto s = p.ln->accept();
  EXPECT_TRUE(s);
  p.server = std::move(*s);
  return p;
}

// Ends on an error just as on the end of stream, so a stream cut short shows only when the caller
// compares the content.
std::string readAllConn(Conn& c) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = c.read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// A listening port whose accept queue is full, so that further connection attempts hang.
class Blackhole {
 public:
  Blackhole() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 0);
    // sa{} left the port at zero, so bind chose one; getsockname writes it back into sa, which the
    // connects below use as their destination.
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Nothing accepts here. On Linux a backlog of 0 still queues one connection, so three attempts
    // more than fill it. They are non-blocking because a connect that finds the queue full would
    // hang the constructor.
    for (int i = 0; i < 3; ++i) {
      int c = test::cloexecSocket(AF_INET, SOCK_STREAM, /*nonBlocking=*/true);
      ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers_.push_back(c);
    }
    // Leaves time for the handshakes to fill the queue before a test dials.
    std::this_thread::sleep_for(50ms);
  }
  ~Blackhole() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  uint16_t port_;
  std::vector<int> fillers_;
};

TEST(Tcp, ExchangeAndAddresses) {
  Pair p = connectedPair();
  EXPECT_EQ(p.client->remoteAddr().text, p.ln->addr().text);
  EXPECT_EQ(p.server->remoteAddr().text, p.client->localAddr().text);
  EXPECT_EQ(p.server->remoteAddr().network, "tcp");
  EXPECT_EQ(p.server->remoteAddr().ip, IP::v4(127, 0, 0, 1));

  std::string big(1 << 20, 'x');
  // The megabyte may not fit in the socket buffers, so the write needs a reader running beside it.
  // closeWrite() then gives readAllConn the end of stream it waits for.
  std::thread w([&] { EXPECT_FALSE(p.client->write(big.data(), big.size())); EXPECT_FALSE(p.client->closeWrite()); });
  EXPECT_EQ(readAllConn(*p.server), big);
  w.join();
}

TEST(Tcp, HalfCloseKeepsTheOtherDirection) {
  Pair p = connectedPair();
  ASSERT_FALSE(p.client->write("ping", 4));
  ASSERT_FALSE(p.client->closeWrite());
  EXPECT_EQ(readAllConn(*p.server), "ping");  // end of stream after the data
  ASSERT_FALSE(p.server->write("pong", 4));   // the server can still answer
  (void)p.server->close();
  // The server had read all its input before closing, so the close does not reset the connection
  // and "pong" still arrives.
  EXPECT_EQ(readAllConn(*p.client), "pong");
}

TEST(Tcp, ReadDeadline) {
  Pair p = connectedPair();
  char c;
  p.server->setReadDeadline(Clock::now() + 50ms);
  auto r = p.server->read(&c, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrKind::Timeout)) << r.error().message();
  // A timeout does not spoil the connection: once the deadline is lifted, the same end reads
  // again.
  p.server->setReadDeadline(kNoDeadline);
  ASSERT_FALSE(p.client->write("a", 1));
  r = p.server->read(&c, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
}

TEST(Tcp, CallsPastTheirDeadlineMoveNothing) {
  Pair p = connectedPair();
  test::expectLateCallsMoveNothing(*p.server, *p.client);
}

TEST(Tcp, CloseWakesBlockedReadAndAccept) {
  Pair p = connectedPair();
  std::thread t([&] {
    char c;
    auto r = p.server->read(&c, 1);
    EXPECT_FALSE(r);
  });
  // Gives the thread time to block in read(), so that close() has a sleeping call to wake.
  std::this_thread::sleep_for(50ms);
  (void)p.server->close();
  t.join();
  char c;
  EXPECT_TRUE(p.server->write(&c, 1));  // fails after close

  // Several accepts blocked at once; once close() returns the address is free again, even
  // before their threads have run.
  std::vector<std::thread> accepts;
  for (int i = 0; i < 4; i++) accepts.emplace_back([&] { EXPECT_FALSE(p.ln->accept()); });
  std::this_thread::sleep_for(50ms);
  (void)p.ln->close();
  EXPECT_FALSE(dialTCP(Context::withTimeout(Context(), 1s), "tcp", p.ln->addr().text));
  // p.ln is closed but still held, so the port must come free through close() itself and not
  // through the listener's destruction.
  auto again = listenTCP("tcp", p.ln->addr().text);
  EXPECT_TRUE(again.ok()) << again.error().message();
  for (auto& t : accepts) t.join();
}

TEST(Tcp, CallsAfterCloseAreOfKindClosed) {
  Pair p = connectedPair();
  (void)p.server->close();
  char c = 'x';
  auto r = p.server->read(&c, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrKind::Closed)) << r.error().message();
  Error w = p.server->write(&c, 1);
  EXPECT_TRUE(w.is(ErrKind::Closed)) << w.message();
  // A second close() is not silent: it reports Closed as well.
  EXPECT_TRUE(p.server->close().is(ErrKind::Closed));
}

TEST(Tcp, DialErrors) {
  auto ln = listenTCP("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  // Copied first, since ln is overwritten below. With no listener left on that port, the dial is
  // refused.
  std::string addr = (*ln)->addr().text;
  (void)(*ln)->close();
  ln = {Error("x")};  // release the port
  auto r = dialTCP(Context(), "tcp", addr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dial tcp " + addr + ": connection refused");

  // An unsupported network, a missing port, a port given by name and an IPv4 address under tcp6
  // each fail.
  EXPECT_FALSE(dialTCP(Context(), "udp", "127.0.0.1:1"));
  EXPECT_FALSE(dialTCP(Context(), "tcp", "127.0.0.1"));
  EXPECT_FALSE(dialTCP(Context(), "tcp", "127.0.0.1:http"));
  EXPECT_FALSE(dialTCP(Context(), "tcp6", "127.0.0.1:1"));
}

TEST(Tcp, DialHonoursDeadlineAndCancel) {
  Blackhole bh;
  auto start = Clock::now();
  auto r = dialTCP(Context::withTimeout(Context(), 200ms), "tcp", bh.addr());
  ASSERT_FALSE(r) << "the full accept queue did not hold the connection attempt";
  EXPECT_TRUE(r.error().is(ErrKind::Timeout)) << r.error().message();
  EXPECT_LT(Clock::now() - start, 5s);

  // This context has no deadline, so the cancel from the other thread must end the dial, and the
  // error must be Canceled, not Timeout.
  Context ctx = Context::withCancel(Context());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  r = dialTCP(ctx, "tcp", bh.addr());
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrKind::Canceled)) << r.error().message();
}

TEST(Tcp, DialsNamesAndListensOnAnyAddress) {
  auto ln = listenTCP("tcp", ":0");
  ASSERT_TRUE(ln) << ln.error().message();
  auto c = dialTCP(Context(), "tcp", "localhost:" + std::to_string((*ln)->addr().port));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE((*ln)->accept());
  auto busy = listenTCP("tcp", "127.0.0.1:" + std::to_string((*ln)->addr().port));
  EXPECT_FALSE(busy);
}

TEST(Resolve, LookupIP) {
  auto lit = lookupIP(Context(), "::1");
  ASSERT_TRUE(lit);
  EXPECT_EQ(lit->size(), 1u);
  auto local = lookupIP(Context(), "localhost");
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_FALSE(local->empty());
  // The host's own setup decides whether localhost gives the IPv4 address, the IPv6 one or both.
  for (IP ip : *local) EXPECT_TRUE(ip == IP::v4(127, 0, 0, 1) || ip == *parseIP("::1")) << ip.str();

  // The length 15 keeps the zero byte inside the string: 9 letters, the zero, then 5 more. Cut at
  // the zero it would read "localhost" and resolve.
  for (std::string bad : {std::string(""), std::string("localhost\0.evil", 15), std::string("no-such-host.invalid")}) {
    auto r = lookupIP(Context(), bad);
    EXPECT_FALSE(r) << bad;
  }
  Context done = Context::withCancel(Context());
  done.cancel();
  // The same name resolved above, so the failure comes from the cancelled context.
  auto r = lookupIP(done, "localhost");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrKind::Canceled));
}

TEST(BufReader, LinesPeekAndFullReads) {
  Pair p = connectedPair();
  std::string input = "GET / HTTP/1.1\r\nshort\nabcdefghij\r\n" + std::string(20, 'z') + "\n";
  ASSERT_FALSE(p.client->write(input.data(), input.size()));
  BufReader br(*p.server, 8);  // a tiny buffer: lines span several fills
  // Peeking does not consume: the 'G' is still the first byte of the line read next.
  EXPECT_EQ(*br.peekByte(), 'G');
  EXPECT_EQ(*br.readLine(100), "GET / HTTP/1.1");
  EXPECT_EQ(*br.readLine(100), "short");
  EXPECT_EQ(*br.readLine(10), "abcdefghij");  // the limit does not count "\r\n"
  auto tooLong = br.readLine(10);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(), "line too long");

  Pair q = connectedPair();
  ASSERT_FALSE(q.client->write("abc", 3));
  (void)q.client->closeWrite();
  BufReader br2(*q.server);
  char buf[8];
  ASSERT_FALSE(br2.readFull(buf, 2));
  // One byte of "abc" is left. Asking for two and getting one is an unexpected EOF; the next call
  // gets nothing at all, which is a plain EOF.
  Error e = br2.readFull(buf, 2);
  EXPECT_EQ(e.message(), "unexpected EOF");
  EXPECT_EQ(br2.readFull(buf, 1).message(), "EOF");
}

TEST(BufReader, HeldBytesComeFirstThenLargeReadsBypass) {
  Pair p = connectedPair();
  ASSERT_FALSE(p.client->write("\x05rest", 5));
  BufReader br(*p.server, 4096);
  // The peek leaves bytes held in br, and the reads below must return those before anything newer
  // from the socket.
  EXPECT_EQ(*br.peekByte(), 5);
  std::this_thread::sleep_for(20ms);
  std::string big(100000, 'q');
  std::thread w([&] { (void)p.client->write(big.data(), big.size()); (void)p.client->closeWrite(); });
  std::string got;
  std::vector<char> buf(65536);
  for (;;) {
    auto n = br.read(buf.data(), buf.size());
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  w.join();
  EXPECT_EQ(got, "\x05rest" + big);
}

}  // namespace
}  // namespace tavrin
