// The transport operation table. Every byte-stream client (relay, cloud
// link, HTTP, the TCP carrier block) moves its bytes through it and never
// learns whether plain TCP or TLS lies below. Every operation returns at
// once: nothing waits for the network.
#pragma once

#include <cstdint>

// Results of connect.
enum ClientInterface_ConnectResult : int {
  ClientInterface_Connected = 0,  // up, or (plain TCP) the non-blocking connect has been issued
  ClientInterface_Pending = 2,    // not yet (name resolution or the TLS set-up still running): call again later
  ClientInterface_Failed = 3,
};

struct ClientInterface {
  void* context;                                          // the connection record handed to every operation
  int (*connect)(void* context);                          // ClientInterface_ConnectResult
  int (*read)(void* context, uint8_t* buffer, int size);  // bytes read (1..size); 0 nothing now; < 0 error
  int (*write)(void* context, const uint8_t* bytes,
               int count);           // bytes accepted (may be < count); 0 would block; < 0 error
  int (*disconnect)(void* context);  // closes the connection; 1
};
