// X.509 certificates and certificate requests for a key pair on the token,
// signed on the token with SHA-256 (PKCS#1 v1.5).
#pragma once

#include "token.h"

#include <openssl/evp.h>

#include <string>

namespace kestrune::tool {

// A subject such as "/CN=alice/O=Example"; UsageError if it is not of that form.
struct CertificateFields {
    std::string subject;
    long days = 365;
};

// A self-signed certificate (a CA certificate of its own, so that
// `openssl verify -CAfile` takes it) for `publicKey`, signed with `privateKey`
// on the token. DER.
Bytes selfSignedCertificate(EVP_PKEY *publicKey, const Record &privateKey, const CertificateFields &fields);

// A PKCS#10 certificate request for `publicKey`, signed on the token. DER.
Bytes certificateRequest(EVP_PKEY *publicKey, const Record &privateKey, const CertificateFields &fields);

// The PEM form ("CERTIFICATE" or "CERTIFICATE REQUEST") of a DER encoding.
Bytes certificatePem(const Bytes &der, bool request);

// The token's PKCS#1 v1.5 signature of a DigestInfo with `privateKey`.
Bytes signOnToken(const Record &privateKey, const Bytes &digestInfoBytes);

}  // namespace kestrune::tool
