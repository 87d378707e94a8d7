// The armoured detached signature that comes with a downloaded bundle,
// checked against the embedded (test) signing key.
//
// Inputs stop at 2 KiB. The OpenPGP library writes a line to standard error
// for every armour header it does not know, and the verifier captures and
// filters those lines, so the time per input grows with the number of
// header lines the fuzzer packs in (four-kilobyte inputs ran at about a
// thousand a second, almost all of it in those writes). A signature from the
// deployment's Ed25519 key is about 230 bytes armoured and one from an
// RSA-4096 key under 1 KiB, so 2 KiB still holds a block of two of the
// largest and a run of headers besides.
// fuzz options: -max_len=2048
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "installer/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)cloistra::installer::ValidatePGPSignature(cloistra::installer::AsBytes("bundle"), in);
  return 0;
}
