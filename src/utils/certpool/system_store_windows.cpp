// Reading the Windows certificate stores; no OpenSSL here, so that this part
// can be tested on its own.
#include <windows.h>
#include <wincrypt.h>

#include "utils/certpool/system_store.h"

namespace certpool {
namespace {

bool disallowed(HCERTSTORE store, PCCERT_CONTEXT cert) {
  if (!store) return false;
  BYTE hash[20];
  DWORD size = sizeof hash;
  if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &size)) return false;
  CRYPT_HASH_BLOB blob{size, hash};
  PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                    CERT_FIND_SHA1_HASH, &blob, nullptr);
  if (!found) return false;
  CertFreeCertificateContext(found);
  return true;
}

}  // namespace

errors::Result<std::vector<std::string>> TrustedRootsDer() {
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (!roots) return errors::Error::New("open ROOT certificate store: Windows error " + std::to_string(GetLastError()));
  // Missing is the same as empty: nothing is distrusted.
  HCERTSTORE distrusted = CertOpenSystemStoreW(0, L"Disallowed");
  std::vector<std::string> out;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(roots, nullptr); c;
       c = CertEnumCertificatesInStore(roots, c)) {
    if (disallowed(distrusted, c)) continue;
    out.emplace_back(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
  }
  if (distrusted) CertCloseStore(distrusted, 0);
  CertCloseStore(roots, 0);
  return out;
}

}  // namespace certpool
