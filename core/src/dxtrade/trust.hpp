// Which certificate authorities the dxTrade connections trust: the system's. On Linux that is the
// system bundle OpenSSL and libcurl find by default; on Windows it is the certificate store
// (Trusted Root Certification Authorities), the store a Windows user manages. A server none of
// them vouches for is refused on both.
#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>

namespace tessmoor::dxtrade {

// Points one libcurl handle at the system's authorities.
void trust_system_roots(CURL* curl);

// Loads the system's authorities into a TLS context for the push stream.
void trust_system_roots(SSL_CTX* context);

}  // namespace tessmoor::dxtrade
