/*
 * Checks against the machine's real certificate stores that a root leaves the trusted list once
 * the user's Disallowed store holds it. The test reads the list, distrusts the first root, reads
 * again, then removes that entry so the user's trust ends as it began.
 */
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "utils/certpool/system_store.h"

namespace {

// Compares the whole DER encoding, so only the very same certificate matches.
bool holds(const std::vector<std::string>& ders, PCCERT_CONTEXT c) {
  std::string want(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
  return std::find(ders.begin(), ders.end(), want) != ders.end();
}

TEST(TrustedRoots, TheRootStoreLessWhatIsDisallowed) {
  auto before = certpool::TrustedRootsDer();
  ASSERT_TRUE(before.ok()) << before.error().Message();
  ASSERT_FALSE(before->empty()) << "the ROOT store is empty";
  // A DER certificate is an ASN.1 SEQUENCE, whose tag byte is 0x30.
  for (const auto& der : *before) ASSERT_EQ(static_cast<unsigned char>(der[0]), 0x30) << "not DER";

  // Distrust one of the roots for this user, then trust it again.
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  ASSERT_NE(roots, nullptr);
  PCCERT_CONTEXT victim = CertEnumCertificatesInStore(roots, nullptr);
  ASSERT_NE(victim, nullptr);
  ASSERT_TRUE(holds(*before, victim));
  HCERTSTORE distrusted = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                                        L"Disallowed");
  ASSERT_NE(distrusted, nullptr);
  ASSERT_TRUE(CertAddCertificateContextToStore(distrusted, victim, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  CertCloseStore(distrusted, 0);  // Wine writes the store out on close

  auto after = certpool::TrustedRootsDer();
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(holds(*after, victim));
  // EXPECT rather than ASSERT here, so that a mismatch still reaches the cleanup below.
  EXPECT_EQ(after->size() + 1, before->size());

  distrusted = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Disallowed");
  ASSERT_NE(distrusted, nullptr);
  // Deletion acts on the store a context came from, so the entry is looked up here instead of
  // passing victim, which belongs to ROOT.
  if (PCCERT_CONTEXT again = CertFindCertificateInStore(distrusted, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                        CERT_FIND_EXISTING, victim, nullptr))
    CertDeleteCertificateFromStore(again);  // frees the context too
  CertCloseStore(distrusted, 0);
  CertFreeCertificateContext(victim);
  CertCloseStore(roots, 0);
}

}  // namespace
