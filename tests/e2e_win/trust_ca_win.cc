// Puts a test CA into (or takes it out of) the current user's Root store, as a user who trusts
// a private CA would: `tw_win_trust_ca add|remove <ca.pem>`.
#include <windows.h>
// windows.h first: wincrypt.h relies on its types.
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Decodes a PEM certificate and adds it to, or removes it from, the current user's Root system
// store, exiting 2 on bad usage, 1 on any failure and 0 otherwise. The file is read whole, so a
// missing or empty file is reported as holding no PEM; CryptStringToBinaryA first runs with no
// buffer only to learn the DER size, then fills a buffer of that size. Adding replaces an equal
// certificate already there. Removing looks up an identical certificate and succeeds when none is
// present. The last error is read before the store is closed, so the close cannot overwrite the
// code printed.
int main(int argc, char** argv) {
  if (argc != 3 || (std::string(argv[1]) != "add" && std::string(argv[1]) != "remove")) {
    std::fprintf(stderr, "usage: tw_win_trust_ca add|remove <ca.pem>\n");
    return 2;
  }
  const bool add = std::string(argv[1]) == "add";
  std::ifstream in(argv[2], std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(in)), {});
  DWORD size = 0;
  if (pem.empty() ||
      !CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &size, nullptr, nullptr)) {
    std::fprintf(stderr, "tw_win_trust_ca: %s holds no PEM certificate\n", argv[2]);
    return 1;
  }
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                       der.data(), &size, nullptr, nullptr);
  HCERTSTORE root =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (root == nullptr) {
    std::fprintf(stderr, "tw_win_trust_ca: the Root store cannot be opened (%lu)\n",
                 GetLastError());
    return 1;
  }
  bool ok = false;
  if (add) {
    ok = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), size,
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != FALSE;
  } else {
    PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
    PCCERT_CONTEXT found = wanted == nullptr
                               ? nullptr
                               : CertFindCertificateInStore(root, X509_ASN_ENCODING, 0,
                                                            CERT_FIND_EXISTING, wanted, nullptr);
    ok = found == nullptr || CertDeleteCertificateFromStore(found) != FALSE;
    if (wanted != nullptr) CertFreeCertificateContext(wanted);
  }
  const DWORD error = GetLastError();
  CertCloseStore(root, 0);
  if (!ok) {
    std::fprintf(stderr, "tw_win_trust_ca: %s failed (%lu)\n", argv[1], error);
    return 1;
  }
  return 0;
}
