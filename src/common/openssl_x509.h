// Owners for OpenSSL's certificate types, apart from the others: only the
// tool handles certificates, and Windows' own headers define some of these
// names as macros.
#pragma once

#include "common/openssl.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kestrune::common {

using X509Ptr = Owned<X509, X509_free>;
using X509ReqPtr = Owned<X509_REQ, X509_REQ_free>;
using X509NamePtr = Owned<X509_NAME, X509_NAME_free>;
using X509ExtensionPtr = Owned<X509_EXTENSION, X509_EXTENSION_free>;

}  // namespace kestrune::common
