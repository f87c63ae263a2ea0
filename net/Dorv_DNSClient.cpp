#include "net/Dorv_DNSClient.h"

#include <arpa/inet.h>
#include <strings.h>

Dorv_DNSClient* g_Dorv_DNSClient = nullptr;

// The cache and its task follow; until then names other than "localhost"
// and dotted quads do not resolve.
int Dorv_DNSClient_Resolve(const char* host, uint32_t* address) {
  if (host == nullptr || address == nullptr) return Dorv_DNSClient_Error;
  if (strcasecmp(host, "localhost") == 0) {
    *address = INADDR_LOOPBACK;
    return Dorv_DNSClient_Resolved;
  }
  in_addr parsed{};
  if (inet_pton(AF_INET, host, &parsed) == 1) {
    *address = ntohl(parsed.s_addr);
    return Dorv_DNSClient_Resolved;
  }
  return Dorv_DNSClient_Error;
}
