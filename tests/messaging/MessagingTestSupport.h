// Byte channels and helpers for the messaging tests: hex texts, an in-memory
// pipe, file-descriptor channels (socketpair, pseudo-terminal), a fault shim
// that sits between a link and its channel, and a full stack of link, network
// and transport.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/foundation/MD5.h"
#include "messaging/wComLink.h"
#include "messaging/wComNetwork.h"
#include "messaging/wComTransport.h"
#include "net/ClientInterface.h"
#include "support/HexBytes.h"
#include "support/TestSupport.h"

// The MD5 digest of bytes.
inline Bytes Md5Of(const void* data, size_t n) {
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, data, n);
  Bytes digest(MD5_DigestSize);
  MD5_Final(digest.data(), &ctx);
  return digest;
}

// The operations of a byte channel, as a link takes them.
struct ChannelOps {
  void* port = nullptr;
  wComLink_OpenFunc open = nullptr;
  wComLink_ReadFunc read = nullptr;
  wComLink_WriteFunc write = nullptr;
  wComLink_CloseFunc close = nullptr;
};

inline void Link_Attach(wComLink* link, const ChannelOps& ops) {
  wComLink_Initialize(link, ops.port, ops.open, ops.read, ops.write, ops.close);
}

// --- in-memory pipe: two byte queues, one per direction ------------------------

struct MemoryPipe {
  std::deque<uint8_t> toB;  // written by side A
  std::deque<uint8_t> toA;  // written by side B

  struct End {
    MemoryPipe* pipe;
    bool isA;
    int opens = 0;
    int closes = 0;
    int openResult = 0;  // what open answers
    std::deque<uint8_t>& in() { return isA ? pipe->toA : pipe->toB; }
    std::deque<uint8_t>& out() { return isA ? pipe->toB : pipe->toA; }
  };
  End a{this, true};
  End b{this, false};

  static int Open(void* p) {
    auto* e = static_cast<End*>(p);
    e->opens++;
    return e->openResult;
  }
  static int Read(void* p, uint8_t* buf, int cap) {
    auto* e = static_cast<End*>(p);
    int n = 0;
    while (n < cap && !e->in().empty()) {
      buf[n++] = e->in().front();
      e->in().pop_front();
    }
    return n;
  }
  static int Write(void* p, const uint8_t* bytes, int count) {
    auto* e = static_cast<End*>(p);
    e->out().insert(e->out().end(), bytes, bytes + count);
    return count;
  }
  static int Close(void* p) {
    static_cast<End*>(p)->closes++;
    return 0;
  }
  static ChannelOps Ops(End* e, bool withOpen = true) {
    ChannelOps o;
    o.port = e;
    o.open = withOpen ? Open : nullptr;
    o.read = Read;
    o.write = Write;
    o.close = withOpen ? Close : nullptr;
    return o;
  }
};

// --- file-descriptor channel (socketpair end, pseudo-terminal end) ------------

struct FdChannel {
  int fd = -1;
  static int Read(void* p, uint8_t* buf, int cap) {
    const ssize_t r = ::read(static_cast<FdChannel*>(p)->fd, buf, static_cast<size_t>(cap));
    if (r < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    return static_cast<int>(r);
  }
  static int Write(void* p, const uint8_t* bytes, int count) {
    const ssize_t r = ::write(static_cast<FdChannel*>(p)->fd, bytes, static_cast<size_t>(count));
    if (r < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    return static_cast<int>(r);
  }
  ChannelOps Ops() {
    ChannelOps o;
    o.port = this;
    o.read = Read;
    o.write = Write;
    return o;
  }
};

// A channel as the byte road of a client that takes the transport table
// (connected from the start: no connect).
inline ClientInterface FdRoad(FdChannel* c) {
  return ClientInterface{
      .context = c, .connect = nullptr, .read = FdChannel::Read, .write = FdChannel::Write, .disconnect = nullptr};
}

inline void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A connected pair of local stream sockets.
struct SocketPair {
  FdChannel a, b;
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      a.fd = fds[0];
      b.fd = fds[1];
      SetNonBlocking(a.fd);
      SetNonBlocking(b.fd);
    }
  }
  ~SocketPair() {
    if (a.fd >= 0) close(a.fd);
    if (b.fd >= 0) close(b.fd);
  }
};

// A pseudo-terminal pair in raw mode: a serial line without hardware.
struct PtyPair {
  FdChannel a, b;  // master, slave
  PtyPair() {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
    for (int fd : {master, slave}) {
      termios t{};
      tcgetattr(fd, &t);
      cfmakeraw(&t);
      tcsetattr(fd, TCSANOW, &t);
      SetNonBlocking(fd);
    }
    a.fd = master;
    b.fd = slave;
  }
  ~PtyPair() {
    if (a.fd >= 0) close(a.fd);
    if (b.fd >= 0) close(b.fd);
  }
};

// --- fault shim under a link ----------------------------------------------------

// Passes reads and writes to an inner channel and spoils them on demand.
struct FaultShim {
  ChannelOps inner;
  const uint64_t* clock = nullptr;  // virtual monotonic ms, for stalls

  int readMax = 0;               // > 0: at most this many bytes per read (1: byte by byte)
  int writeMax = 0;              // > 0: at most this many bytes accepted per write
  int writeZeroes = 0;           // this many next writes accept nothing
  int dropWrites = 0;            // this many next writes are swallowed (the frame is lost)
  int dropData = 0;              // this many next writes that begin a data frame are swallowed
  uint64_t stallUntil = 0;       // reads and writes move nothing before this time
  Bytes garbageBeforeWrite;      // written ahead of the next write
  std::vector<uint64_t> flipAt;  // stream offsets (bytes written) whose lowest bit is flipped
  uint64_t written = 0;          // bytes passed on so far
  uint64_t readBytes = 0;        // bytes read so far
  Bytes log;                     // every byte passed on, in order

  int opens = 0, closes = 0;

  bool Stalled() const { return clock != nullptr && *clock < stallUntil; }

  static int Open(void* p) {
    auto* s = static_cast<FaultShim*>(p);
    s->opens++;
    return s->inner.open != nullptr ? s->inner.open(s->inner.port) : 0;
  }
  static int Close(void* p) {
    auto* s = static_cast<FaultShim*>(p);
    s->closes++;
    return s->inner.close != nullptr ? s->inner.close(s->inner.port) : 0;
  }
  static int Read(void* p, uint8_t* buf, int cap) {
    auto* s = static_cast<FaultShim*>(p);
    if (s->Stalled()) return 0;
    if (s->readMax > 0 && cap > s->readMax) cap = s->readMax;
    const int r = s->inner.read(s->inner.port, buf, cap);
    if (r > 0) s->readBytes += static_cast<uint64_t>(r);
    return r;
  }
  static int Write(void* p, const uint8_t* bytes, int count) {
    auto* s = static_cast<FaultShim*>(p);
    if (s->Stalled()) return 0;
    if (s->writeZeroes > 0) {
      s->writeZeroes--;
      return 0;
    }
    if (s->writeMax > 0 && count > s->writeMax) count = s->writeMax;
    if (s->dropWrites > 0) {
      s->dropWrites--;
      return count;
    }
    if (s->dropData > 0 && count > 0 && bytes[0] == wComLink_Code_Data) {
      s->dropData--;
      return count;
    }
    if (!s->garbageBeforeWrite.empty()) {
      s->PassOn(s->garbageBeforeWrite.data(), static_cast<int>(s->garbageBeforeWrite.size()));
      s->garbageBeforeWrite.clear();
    }
    return s->PassOn(bytes, count);
  }
  int PassOn(const uint8_t* bytes, int count) {
    Bytes copy(bytes, bytes + count);
    for (uint64_t at : flipAt) {
      if (at >= written && at < written + static_cast<uint64_t>(count)) copy[at - written] ^= 1;
    }
    const int w = inner.write(inner.port, copy.data(), count);
    if (w > 0) {
      written += static_cast<uint64_t>(w);
      log.insert(log.end(), copy.begin(), copy.begin() + w);
    }
    return w;
  }
  ChannelOps Ops() {
    ChannelOps o;
    o.port = this;
    o.open = Open;
    o.read = Read;
    o.write = Write;
    o.close = Close;
    return o;
  }
};

// --- a full stack: link, network layer, transport -------------------------------

struct Stack {
  wComLink link{};
  wComNetwork network{};
  wComTransport transport{};

  // Wires the layers as the program's owners do; the network-ID service starts idle
  // unless asked for.
  void Init(const ChannelOps& ops, bool askNetworkId = false) {
    Link_Attach(&link, ops);
    wComNetwork_Initialize(&network);
    if (!askNetworkId) network.serviceState = wComNetwork_Service_Idle;
    wComTransport_Initialize(&transport);
    link.m_FuncOut = {nullptr, &network, wComNetwork_NextMessage, wComNetwork_MessageReceived, nullptr};
    network.m_FuncIn = {nullptr, &link, wComLink_GetMaxSize};
    network.m_FuncOut = {nullptr, &transport, wComTransport_NextMessage, wComTransport_MessageReceived, nullptr};
    transport.m_FuncIn = {nullptr, &network, wComNetwork_GetMaxSize};
  }
  void Work(uint64_t now) {
    wComLink_Work(&link, now);
    wComTransport_Work(&transport, now);
  }
  ~Stack() {
    CaptureStdout quiet;
    wComTransport_Dispose(&transport);
  }
};
