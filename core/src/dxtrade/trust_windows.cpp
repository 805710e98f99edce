// Windows: OpenSSL does its own verification, so the authorities come from the system's ROOT
// certificate store: libcurl reads it itself when asked, and the push stream's context gets each
// certificate copied in.
#include "dxtrade/trust.hpp"

#include <openssl/x509.h>

#include <windows.h>
#include <wincrypt.h>

namespace tessmoor::dxtrade {

void trust_system_roots(CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
}

void trust_system_roots(SSL_CTX* context) {
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) return;  // nothing trusted: every server is refused
    X509_STORE* trusted = SSL_CTX_get_cert_store(context);
    const CERT_CONTEXT* cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        const unsigned char* der = cert->pbCertEncoded;
        X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
        if (x509 == nullptr) continue;
        X509_STORE_add_cert(trusted, x509);  // a duplicate is refused harmlessly
        X509_free(x509);
    }
    CertCloseStore(store, 0);
}

}  // namespace tessmoor::dxtrade
