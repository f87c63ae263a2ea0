// The TLS client behind the transport table, for HTTPS. It runs TLS over the
// same non-blocking IPv4 Socket as the TCP client: the server's certificate
// is always verified against the CA bundle given at creation (the "ca_bundle"
// setting), the host name is sent for SNI and checked against the
// certificate, and TLS 1.2 is the lowest version taken. connect only prepares
// the context; the handshake runs inside the first reads and writes.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstdint>
#include <string>

#include "core/foundation/wString.h"
#include "net/ClientInterface.h"
#include "net/Socket.h"

enum TLSClient_State : int32_t {
  TLSClient_State_Failed = -1,
  TLSClient_State_New = 0,
  TLSClient_State_Waiting = 1,  // for the name or the socket
  TLSClient_State_SetUp = 3,    // context ready; handshake inside read and write
  TLSClient_State_Disconnected = 4,
};

constexpr size_t TLSClient_HostMax = 255;  // longest name for SNI and verification

struct TLSClient {
  wString host;                     // server name: resolution, SNI and verification
  int32_t port;                     // TCP port, host byte order
  int32_t state;                    // TLSClient_State
  std::string caBundle;             // path of the CA certificates (PEM or DER)
  Socket* socket;                   // owned; none before the first connect
  mbedtls_ssl_context ssl;          // the TLS session
  mbedtls_ssl_config config;        // its configuration
  mbedtls_ctr_drbg_context drbg;    // random generator
  mbedtls_entropy_context entropy;  // its seed source
  mbedtls_x509_crt ca;              // trust anchors
  uint8_t seeded;                   // 1 once the generator has been seeded
  uint8_t caLoaded;                 // 1 once the bundle has been parsed whole
  uint8_t sessionReady;             // 1 once configuration, session and host name are set
};

// A new client for host and port that trusts the certificates in caBundle:
// 0; -1 out of memory; -2 the host text cannot be set up (prints
// "TLSClient_Initialize: %i\r\n" with -1). On failure out is untouched.
int TLSClient_InitializePtr(const char* host, int32_t port, const char* caBundle, TLSClient** out);
// The operation table over this client.
ClientInterface TLSClient_Interface(TLSClient* client);

// 0 the context is set up (at once when it already is); 2 the name is being
// resolved; 3 failed (state -1): the generator, the CA bundle (unreadable,
// empty path, or certificates that do not all parse), the name, the socket,
// an error the new socket reports at once (a refused address), or the TLS
// set-up (a host name over 255 characters among them). Each failure logs.
int TLSClient_Connect(void* context);
// The TLS read, handshake first when needed: bytes read; 0 when the library
// must read or write more first; any other library error unchanged (negative),
// the peer's close notification among them; -1 before set-up.
int TLSClient_Read(void* context, uint8_t* buffer, int size);
// The TLS write, handshake first when needed: bytes taken (at most a record's
// worth); 0 want-read or want-write; other library errors negative; -1 before set-up.
int TLSClient_Write(void* context, const uint8_t* bytes, int count);
// Sends close-notify when the handshake has completed, closes the socket's
// descriptor, state 4; 1.
int TLSClient_Disconnect(void* context);

// Frees the CA chain, the session with its buffers, the generator, the
// entropy source, the socket, the host text and the record, and clears the
// pointer; nothing when either is absent.
void TLSClient_Interface_DisposePtr(void** context);

// The transport callbacks given to the TLS library; context is the Socket.
int tlsclient_bio_send(void* context, const unsigned char* bytes, size_t count);
int tlsclient_bio_recv(void* context, unsigned char* buffer, size_t size);
