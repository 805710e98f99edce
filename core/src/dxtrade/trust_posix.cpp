// Linux: the bundle libcurl was built with, and OpenSSL's default paths.
#include "dxtrade/trust.hpp"

namespace tessmoor::dxtrade {

void trust_system_roots(CURL*) {}

void trust_system_roots(SSL_CTX* context) {
    SSL_CTX_set_default_verify_paths(context);
}

}  // namespace tessmoor::dxtrade
