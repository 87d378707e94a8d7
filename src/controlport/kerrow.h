// Kerrow services on the daemon: records, the RSA key encoding they travel
// in, and a listener whose connections arrive through a service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "controlport/reply.h"
#include "core/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace cloistra::controlport {

class Conn;

// An owned RSA private key.
class RsaKey {
 public:
  // A fresh key from the system's random source (for services that bring their own).
  static Result<RsaKey> Generate(int bits);
  explicit RsaKey(EVP_PKEY* key) : key_(key, &freeKey) {}
  int Bits() const;
  EVP_PKEY* Get() const { return key_.get(); }

 private:
  static void freeKey(EVP_PKEY* k);
  std::shared_ptr<EVP_PKEY> key_;
};

// PKCS#1 RSAPrivateKey DER (two primes) in both directions.
Result<std::vector<std::byte>> EncodePrivateKeyDER(const RsaKey& key);
Result<RsaKey> DecodePrivateKeyDER(std::span<const std::byte> der);

struct KerrowPortSpec {
  std::uint16_t VirtPort = 0;
  std::string Target;  // empty: the daemon's default for the port
};

// A key of a type this client does not decode, kept as the daemon sent it.
struct KerrowPrivateKey {
  std::string KeyType;
  std::string Key;
};

using KerrowKey = std::variant<std::monostate, RsaKey, KerrowPrivateKey>;

struct KerrowInfo {
  std::string KerrowID;
  KerrowKey PrivateKey;
  Response RawResponse;
};

// Reads an ADD_KERROW reply: the service ID, and the private key when
// `wantKey` (an RSA1024 key arrives as base64 of its DER form; a key of any
// other type is kept as sent). A key nobody asked for is an error.
Result<KerrowInfo> ParseAddKerrowReply(Response resp, bool wantKey);

// A local TCP listener on 127.0.0.1 published as a kerrow service. It
// refers to the Conn it was made on, which must outlive it.
class KerrowListener {
 public:
  KerrowListener(Conn* conn, int fd, KerrowInfo info, std::uint16_t virtPort);
  ~KerrowListener();
  KerrowListener(const KerrowListener&) = delete;
  KerrowListener& operator=(const KerrowListener&) = delete;

  int Fd() const { return fd_; }
  // The next connection that came through the service.
  Result<int> Accept();
  // ("tcp", "<service id>.kerrow:<virtual port>").
  std::pair<std::string, std::string> Addr() const;
  const KerrowInfo& Info() const { return info_; }
  // Closes the local listener, then removes the service.
  Status Close();

 private:
  Conn* conn_;
  int fd_;
  KerrowInfo info_;
  std::uint16_t virtPort_;
};

}  // namespace cloistra::controlport
