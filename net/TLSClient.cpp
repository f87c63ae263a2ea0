#include "net/TLSClient.h"

#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <new>

#include "core/foundation/Log.h"
#include "net/HostClient.h"

namespace {

constexpr char k_Personalisation[] = "DorvTLS01";  // 9 characters
static_assert(sizeof k_Personalisation - 1 == 9);

// 0 when the socket's pending-error option reads as no error.
int PendingError(const Socket* socket) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(socket->descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return -1;
  return error;
}

int Fail(TLSClient* c) {
  c->state = TLSClient_State_Failed;
  return ClientInterface_Failed;
}

// Generator and trust anchors, each once per client: 0 or ClientInterface_Failed.
int PrepareCrypto(TLSClient* c) {
  if (!c->seeded) {
    const int rc =
        mbedtls_ctr_drbg_seed(&c->drbg, mbedtls_entropy_func, &c->entropy,
                              reinterpret_cast<const unsigned char*>(k_Personalisation), sizeof k_Personalisation - 1);
    if (rc != 0) {
      wrintf("TLSClient: mbedtls_ctr_drbg_seed failed: %d\n", rc);
      return Fail(c);
    }
    c->seeded = 1;
  }
  if (!c->caLoaded) {
    if (c->caBundle.empty()) {
      wrintf("TLSClient: CA bundle path not set.\n");
      return Fail(c);
    }
    // A positive result counts certificates that did not parse: a bundle read
    // only in part is refused rather than trusted in part.
    const int rc = mbedtls_x509_crt_parse_file(&c->ca, c->caBundle.c_str());
    if (rc != 0) {
      wrintf("TLSClient: mbedtls_x509_crt_parse_file failed: %d\n", rc);
      return Fail(c);
    }
    c->caLoaded = 1;
  }
  return 0;
}

// Configuration and session, once per client and before the name is looked
// up, so that a name that cannot be verified fails before any traffic: 0 or
// ClientInterface_Failed. The socket joins later (mbedtls_ssl_set_bio).
int SetUpSession(TLSClient* c) {
  if (c->sessionReady) return 0;
  int rc = mbedtls_ssl_config_defaults(&c->config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                       MBEDTLS_SSL_PRESET_DEFAULT);
  if (rc != 0) {
    wrintf("TLSClient: mbedtls_ssl_config_defaults failed: %d\n", rc);
    return Fail(c);
  }
  mbedtls_ssl_conf_authmode(&c->config, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_rng(&c->config, mbedtls_ctr_drbg_random, &c->drbg);
  mbedtls_ssl_conf_ca_chain(&c->config, &c->ca, nullptr);
  mbedtls_ssl_conf_min_version(&c->config, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);

  rc = mbedtls_ssl_setup(&c->ssl, &c->config);
  if (rc != 0) {
    wrintf("TLSClient: mbedtls_ssl_setup failed: %d\n", rc);
    return Fail(c);
  }
  rc = c->host.length > TLSClient_HostMax ? MBEDTLS_ERR_SSL_BAD_INPUT_DATA
                                          : mbedtls_ssl_set_hostname(&c->ssl, c->host.text);
  if (rc != 0) {
    wrintf("TLSClient: mbedtls_ssl_set_hostname failed: %d\n", rc);
    return Fail(c);
  }
  c->sessionReady = 1;
  return 0;
}

int ClampCount(size_t n) { return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

// Want-read and want-write become 0; other results pass unchanged.
int MapIO(int rc) { return rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE ? 0 : rc; }

}  // namespace

int TLSClient_InitializePtr(const char* host, int32_t port, const char* caBundle, TLSClient** out) {
  TLSClient* c = nullptr;
  if (int rc = HostClient_InitializePtr("TLSClient", host, port, &c); rc != HostClient_Init_OK) return rc;
  c->caBundle = caBundle != nullptr ? caBundle : "";
  mbedtls_ssl_init(&c->ssl);
  mbedtls_ssl_config_init(&c->config);
  mbedtls_ctr_drbg_init(&c->drbg);
  mbedtls_entropy_init(&c->entropy);
  mbedtls_x509_crt_init(&c->ca);
  *out = c;
  return HostClient_Init_OK;
}

ClientInterface TLSClient_Interface(TLSClient* client) {
  return ClientInterface{
      .context = client,
      .connect = TLSClient_Connect,
      .read = TLSClient_Read,
      .write = TLSClient_Write,
      .disconnect = TLSClient_Disconnect,
  };
}

int TLSClient_Connect(void* context) {
  TLSClient* c = static_cast<TLSClient*>(context);
  if (c->state == TLSClient_State_SetUp) return ClientInterface_Connected;
  if (c->state == TLSClient_State_Failed || c->state == TLSClient_State_Disconnected) return ClientInterface_Failed;
  if (PrepareCrypto(c) != 0 || SetUpSession(c) != 0) return ClientInterface_Failed;

  const int opened = HostClient_Open("TLSClient", c, SOCK_STREAM, IPPROTO_TCP);
  if (opened == Dorv_DNSClient_Pending) {
    c->state = TLSClient_State_Waiting;
    return ClientInterface_Pending;
  }
  if (opened == -2) {
    wrintf("TLSClient: Socket_InitializePtr failed: %d\n", opened);
    return Fail(c);
  }
  if (opened != Dorv_DNSClient_Resolved && opened != Dorv_DNSClient_StaleResolved) {
    wrintf("TLSClient: DNS resolve failed: %i\n", opened);
    return Fail(c);
  }
  // An error already pending on the fresh socket (a refused or unreachable
  // address) is final: opening a new socket on every pass instead would spin
  // and log at the pass rate until the caller's time-out. A connect still in
  // progress reads as no error and completes inside the handshake.
  if (const int error = PendingError(c->socket); error != 0) {
    wrintf("TLSClient: Socket not connected: %s\n", error > 0 ? strerror(error) : "no pending-error option");
    return Fail(c);
  }
  // The handshake writes each flight as several small records; waiting on
  // the peer's delayed acknowledgement between them costs tens of ms.
  const int one = 1;
  setsockopt(c->socket->descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  mbedtls_ssl_set_bio(&c->ssl, c->socket, tlsclient_bio_send, tlsclient_bio_recv, nullptr);
  c->state = TLSClient_State_SetUp;
  return ClientInterface_Connected;
}

int TLSClient_Read(void* context, uint8_t* buffer, int size) {
  TLSClient* c = static_cast<TLSClient*>(context);
  if (c->state != TLSClient_State_SetUp || size <= 0) return -1;
  return MapIO(mbedtls_ssl_read(&c->ssl, buffer, static_cast<size_t>(size)));
}

int TLSClient_Write(void* context, const uint8_t* bytes, int count) {
  TLSClient* c = static_cast<TLSClient*>(context);
  if (c->state != TLSClient_State_SetUp || count <= 0) return -1;
  return MapIO(mbedtls_ssl_write(&c->ssl, bytes, static_cast<size_t>(count)));
}

int TLSClient_Disconnect(void* context) {
  TLSClient* c = static_cast<TLSClient*>(context);
  if (c->state == TLSClient_State_SetUp && c->ssl.state == MBEDTLS_SSL_HANDSHAKE_OVER) {
    mbedtls_ssl_close_notify(&c->ssl);  // one try: the socket never waits
  }
  if (c->socket != nullptr && c->socket->descriptor >= 0) {
    close(c->socket->descriptor);
    c->socket->descriptor = -1;
  }
  c->state = TLSClient_State_Disconnected;
  return 1;
}

void TLSClient_Interface_DisposePtr(void** context) {
  if (context == nullptr || *context == nullptr) return;
  TLSClient* c = static_cast<TLSClient*>(*context);
  mbedtls_x509_crt_free(&c->ca);
  mbedtls_ssl_free(&c->ssl);
  mbedtls_ssl_config_free(&c->config);
  mbedtls_ctr_drbg_free(&c->drbg);
  mbedtls_entropy_free(&c->entropy);
  Socket_DisposePtr(&c->socket);
  wString_Dispose(&c->host);
  delete c;
  *context = nullptr;
}

int tlsclient_bio_send(void* context, const unsigned char* bytes, size_t count) {
  Socket* s = static_cast<Socket*>(context);
  const ssize_t n = send(s->descriptor, bytes, static_cast<size_t>(ClampCount(count)), MSG_NOSIGNAL);
  if (n > 0) return static_cast<int>(n);
  if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return MBEDTLS_ERR_SSL_WANT_WRITE;
  s->state = Socket_State_Error;
  // A connect still completing (or failing) shows in the pending error.
  return PendingError(s) != 0 ? MBEDTLS_ERR_SSL_WANT_WRITE : MBEDTLS_ERR_SSL_INTERNAL_ERROR;
}

int tlsclient_bio_recv(void* context, unsigned char* buffer, size_t size) {
  Socket* s = static_cast<Socket*>(context);
  const int n = Socket_Read(s, buffer, ClampCount(size));
  if (n > 0) return n;
  if (n == 0) return MBEDTLS_ERR_SSL_WANT_READ;
  return PendingError(s) == 0 ? MBEDTLS_ERR_SSL_INTERNAL_ERROR : MBEDTLS_ERR_SSL_WANT_READ;
}
