// The TCP client against real listeners on loopback: connect through the
// operation table, the byte flow both ways, partial writes under a full send
// buffer, a peer that closes, a refused port, and the socket's flags.
#include "net/TCPClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

// A descriptor closed at the end of the scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

bool WaitFor(int fd, short events, int ms = 2000) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, ms) == 1;
}

// A listening socket on 127.0.0.1 at a port the kernel chose.
class Listener {
 public:
  Listener() {
    fd_.fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd_.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_.fd, 4) != 0) return;
    socklen_t len = sizeof a;
    getsockname(fd_.fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  int32_t port() const { return port_; }
  // The next connection, or -1 when none comes within ms.
  int Accept(int ms = 2000) {
    if (!WaitFor(fd_.fd, POLLIN, ms)) return -1;
    return accept(fd_.fd, nullptr, nullptr);
  }

 private:
  Fd fd_;
  int32_t port_ = 0;
};

// A port on 127.0.0.1 where nothing listens.
int32_t ClosedPort() {
  Fd s(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);  // bound, never listening: connects are refused
}

class TCPClientTest : public ::testing::Test {
 protected:
  void TearDown() override {
    CaptureStdout quiet;
    TCPClient_DisposePtr(&client_);
  }
  TCPClient* Make(const char* host, int32_t port) {
    EXPECT_EQ(TCPClient_InitializePtr(host, port, &client_), HostClient_Init_OK);
    return client_;
  }
  int Connect() {
    CaptureStdout quiet;
    return table_.connect(table_.context);
  }

  Listener listener_;
  TCPClient* client_ = nullptr;
  ClientInterface table_{};
};

TEST_F(TCPClientTest, DottedQuadAndLocalhostConnectOnTheFirstCallAndCarryBytesBothWays) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Make(host, listener_.port());
    table_ = TCPClient_Interface(client_);
    ASSERT_EQ(table_.context, client_);
    EXPECT_EQ(client_->state, TCPClient_State_New);
    EXPECT_EQ(Connect(), ClientInterface_Connected);
    EXPECT_EQ(client_->state, TCPClient_State_ConnectIssued);
    Fd peer(listener_.Accept());
    ASSERT_GE(peer.fd, 0);
    ASSERT_TRUE(WaitFor(client_->socket->descriptor, POLLOUT));
    const uint8_t hello[] = "hello";
    EXPECT_EQ(table_.write(table_.context, hello, 5), 5);
    char got[16] = {};
    ASSERT_TRUE(WaitFor(peer.fd, POLLIN));
    EXPECT_EQ(recv(peer.fd, got, sizeof got, 0), 5);
    EXPECT_STREQ(got, "hello");

    uint8_t buffer[16] = {};
    EXPECT_EQ(table_.read(table_.context, buffer, sizeof buffer), 0) << "nothing sent yet";
    ASSERT_EQ(send(peer.fd, "back", 4, 0), 4);
    ASSERT_TRUE(WaitFor(client_->socket->descriptor, POLLIN));
    EXPECT_EQ(table_.read(table_.context, buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "back");
    EXPECT_EQ(client_->socket->state, Socket_State_Active);
    TearDown();
  }
}

TEST_F(TCPClientTest, ASecondConnectWithoutDisconnectKeepsTheSocket) {
  Make("127.0.0.1", listener_.port());
  table_ = TCPClient_Interface(client_);
  ASSERT_EQ(Connect(), ClientInterface_Connected);
  Socket* first = client_->socket;
  int fd = first->descriptor;
  EXPECT_EQ(Connect(), ClientInterface_Connected);
  EXPECT_EQ(client_->socket, first);
  EXPECT_EQ(client_->socket->descriptor, fd);
  Fd peer(listener_.Accept());
  EXPECT_GE(peer.fd, 0);
  Fd none(listener_.Accept(200));
  EXPECT_LT(none.fd, 0) << "a second connection was opened";
}

TEST_F(TCPClientTest, ReadAndWriteWithoutASocketFail) {
  Make("127.0.0.1", listener_.port());
  uint8_t b[4] = {1, 2, 3, 4};
  // Never connected.
  EXPECT_EQ(TCPClient_Read(client_, b, 4), -1);
  EXPECT_EQ(TCPClient_Write(client_, b, 4), -1);
  // Connected, then disconnected.
  table_ = TCPClient_Interface(client_);
  ASSERT_EQ(Connect(), ClientInterface_Connected);
  {
    CaptureStdout out;
    EXPECT_EQ(TCPClient_Disconnect(client_), 1);
    EXPECT_NE(out.Take().find("TCPClient_Disconnect(127.0.0.1:" + std::to_string(listener_.port()) + ");\r\n"),
              std::string::npos);
  }
  EXPECT_EQ(client_->socket, nullptr);
  EXPECT_EQ(client_->state, TCPClient_State_Disconnected);
  EXPECT_EQ(TCPClient_Read(client_, b, 4), -1);
  EXPECT_EQ(TCPClient_Write(client_, b, 4), -1);
  // An absent client.
  EXPECT_EQ(TCPClient_Read(nullptr, b, 4), -1);
  EXPECT_EQ(TCPClient_Write(nullptr, b, 4), -1);
}

TEST_F(TCPClientTest, DisconnectWithoutSocketStillAnswersOneAndAReconnectBuildsAFreshSocket) {
  Make("127.0.0.1", listener_.port());
  table_ = TCPClient_Interface(client_);
  {
    CaptureStdout quiet;
    EXPECT_EQ(TCPClient_Disconnect(client_), 1);
  }
  EXPECT_EQ(client_->state, TCPClient_State_Disconnected);
  ASSERT_EQ(Connect(), ClientInterface_Connected);
  Fd first(listener_.Accept());
  ASSERT_GE(first.fd, 0);
  {
    CaptureStdout quiet;
    EXPECT_EQ(TCPClient_Disconnect(client_), 1);
  }
  ASSERT_EQ(Connect(), ClientInterface_Connected);
  Fd second(listener_.Accept());
  EXPECT_GE(second.fd, 0) << "the reconnect opened no new connection";
}

TEST_F(TCPClientTest, AWriteIntoAFullSendBufferReturnsWhatWasTakenAndTheRestFollowsLater) {
  Make("127.0.0.1", listener_.port());
  table_ = TCPClient_Interface(client_);
  ASSERT_EQ(Connect(), ClientInterface_Connected);
  Fd peer(listener_.Accept());
  ASSERT_GE(peer.fd, 0);
  int small = 4096;
  setsockopt(client_->socket->descriptor, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(peer.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(WaitFor(client_->socket->descriptor, POLLOUT));

  std::vector<uint8_t> data(128 << 10);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  // The peer reads nothing yet: the first write cannot take it all, and
  // writes go on taking parts until a full buffer reports 0, not an error.
  int first = TCPClient_Write(client_, data.data(), static_cast<int>(data.size()));
  ASSERT_GT(first, 0);
  EXPECT_LT(first, static_cast<int>(data.size()));
  size_t sent = static_cast<size_t>(first);
  int w = 1;
  for (int i = 0; i < 1000 && w > 0 && sent < data.size(); ++i) {
    w = TCPClient_Write(client_, data.data() + sent, static_cast<int>(data.size() - sent));
    if (w > 0) sent += static_cast<size_t>(w);
  }
  EXPECT_EQ(w, 0) << "a full send buffer";
  EXPECT_LT(sent, data.size());

  // The caller keeps the rest and sends it as the peer drains: every byte
  // arrives once and in order.
  std::vector<uint8_t> received;
  for (int turn = 0; turn < 100000 && received.size() < data.size(); ++turn) {
    uint8_t chunk[65536];
    ssize_t n = recv(peer.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) received.insert(received.end(), chunk, chunk + n);
    if (sent < data.size()) {
      w = TCPClient_Write(client_, data.data() + sent, static_cast<int>(data.size() - sent));
      ASSERT_GE(w, 0);
      sent += static_cast<size_t>(w);
    }
    if (n <= 0) WaitFor(peer.fd, POLLIN, 100);
  }
  ASSERT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
}

TEST_F(TCPClientTest, APeerThatClosesGivesReadsOfZeroAndWritesFailWithoutSigpipe) {
  Make("127.0.0.1", listener_.port());
  table_ = TCPClient_Interface(client_);
  ASSERT_EQ(Connect(), ClientInterface_Connected);
  {
    Fd peer(listener_.Accept());
    ASSERT_GE(peer.fd, 0);
  }  // closed
  ASSERT_TRUE(WaitFor(client_->socket->descriptor, POLLIN));
  uint8_t b[8];
  EXPECT_EQ(TCPClient_Read(client_, b, sizeof b), 0);
  EXPECT_EQ(TCPClient_Read(client_, b, sizeof b), 0);
  // The first write may still be taken; the peer's reset then fails the
  // next ones (SIGPIPE would end this test process).
  int result = 0;
  for (int i = 0; i < 50 && result >= 0; ++i) {
    result = TCPClient_Write(client_, b, sizeof b);
    if (result >= 0) WaitFor(client_->socket->descriptor, POLLIN | POLLERR, 50);
  }
  EXPECT_EQ(result, -1);
  EXPECT_EQ(client_->socket->state, Socket_State_Error);
}

TEST_F(TCPClientTest, ARefusedPortConnectsAndTheFirstReadOrWriteFails) {
  struct Case {
    const char* name;
    bool read;
  };
  for (Case c : {Case{"read", true}, Case{"write", false}}) {
    SCOPED_TRACE(c.name);
    Make("127.0.0.1", ClosedPort());
    table_ = TCPClient_Interface(client_);
    EXPECT_EQ(Connect(), ClientInterface_Connected) << "the refusal is not seen by connect";
    ASSERT_TRUE(WaitFor(client_->socket->descriptor, POLLOUT | POLLERR));
    uint8_t b[4] = {};
    EXPECT_EQ(c.read ? TCPClient_Read(client_, b, 4) : TCPClient_Write(client_, b, 4), -1);
    EXPECT_EQ(client_->socket->state, Socket_State_Error);
    EXPECT_EQ(Connect(), ClientInterface_Connected) << "until a disconnect, connect keeps reporting 0";
    TearDown();
  }
}

TEST_F(TCPClientTest, TheSocketIsNonBlockingAndNotPassedToChildPrograms) {
  Make("127.0.0.1", listener_.port());
  table_ = TCPClient_Interface(client_);
  ASSERT_EQ(Connect(), ClientInterface_Connected);
  int fd = client_->socket->descriptor;
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  // A child program run now must not hold the connection.
  std::string command = "test -e /proc/$$/fd/" + std::to_string(fd) + " && echo inherited || echo closed";
  std::string output;
  ASSERT_EQ(RunCommand(command, &output), 0);
  EXPECT_EQ(output, "closed\n");
  EXPECT_EQ(client_->socket->address.sin_family, AF_INET);
  EXPECT_EQ(client_->socket->address.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(client_->socket->address.sin_port, htons(static_cast<uint16_t>(listener_.port())));
}

TEST_F(TCPClientTest, AnUnresolvableNameFailsAndOpensNothing) {
  Make("no-such-host.invalid", listener_.port());
  table_ = TCPClient_Interface(client_);
  EXPECT_EQ(Connect(), ClientInterface_Failed);
  EXPECT_EQ(client_->socket, nullptr);
  EXPECT_EQ(client_->state, TCPClient_State_New);
}

TEST_F(TCPClientTest, ConnectLogsTheHostAndDisposeLogsAndClearsThePointer) {
  Make("127.0.0.1", 4242);
  std::string text;
  {
    CaptureStdout out;
    ASSERT_EQ(TCPClient_Connect(client_), ClientInterface_Connected);
    void* address = client_;
    TCPClient_DisposePtr(&client_);
    text = out.Take();
    char expected[64];
    snprintf(expected, sizeof expected, "TCPClient_Dispose(%p)\r\n", address);
    EXPECT_NE(text.find(expected), std::string::npos) << text;
  }
  EXPECT_EQ(client_, nullptr);
  EXPECT_NE(text.find(": TCPClient_Connect(127.0.0.1:4242);\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find(": TCPClient_Disconnect(127.0.0.1:4242);\r\n"), std::string::npos) << text;
  // Absent pointers are left alone.
  TCPClient_DisposePtr(nullptr);
  TCPClient_DisposePtr(&client_);
  TCPClient_Interface_DisposePtr(nullptr);

  // The table's dispose slot frees the record the same way.
  Make("127.0.0.1", 4242);
  void* context = client_;
  client_ = nullptr;
  {
    CaptureStdout quiet;
    TCPClient_Interface_DisposePtr(&context);
  }
  EXPECT_EQ(context, nullptr);
}

TEST_F(TCPClientTest, AMissingHostTextIsRefused) {
  TCPClient* c = nullptr;
  CaptureStdout out;
  EXPECT_EQ(TCPClient_InitializePtr(nullptr, 80, &c), HostClient_Init_BadHost);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(out.Take(), "TCPClient_Initialize: -1\r\n");
}

TEST(SocketTest, AnAdoptedDescriptorIsMadeNonBlockingAndCloseOnExec) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  Socket* s = nullptr;
  ASSERT_EQ(Socket_InitializePtr(SOCK_STREAM, 0, 0, 0, fd, &s), Socket_Init_OK);
  EXPECT_EQ(s->descriptor, fd);
  EXPECT_EQ(s->state, Socket_State_Active);
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  Socket_DisposePtr(&s);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor stays open after dispose";
}

TEST(SocketTest, ASocketThatCannotBeOpenedIsReported) {
  Socket* s = nullptr;
  CaptureStdout out;
  EXPECT_EQ(Socket_InitializePtr(SOCK_STREAM, IPPROTO_UDP, INADDR_LOOPBACK, 9, -1, &s), Socket_Init_NotOpened);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(out.Take(), "Socket_Initialize: -1\r\n");
}

}  // namespace
