// The fixture generator's release, checked end to end with cloistra-diag
// against the test deployment's anchors.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "core/fsutil.h"
#include "installer/metadata.h"
#include "installer/signature.h"

namespace cloistra {
namespace {

namespace fs = std::filesystem;

// The exit code of a command with its output; the status is -1 when the command could not be
// started or did not exit normally.
struct Outcome {
  int status;
  std::string out;
};

// Standard error is merged into the output, so a test that compares `out` exactly also proves that
// nothing else was printed on either stream.
Outcome run(const std::string& cmd) {
  Outcome r{-1, ""};
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string dep(const std::string& name) { return JoinPath(TEST_DEPLOYMENT, name); }

// Builds a small browser tree and has the generator make a release of it once for the whole suite.
// The tests share these files: what they add goes under dir_ with names of its own, and the
// generated release is only read.
class ReleaseAcceptance : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/release_acceptance.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    tree_ = dir_ + "/tree";
    ::umask(022);
    struct F {
      const char* path;
      const char* data;
      unsigned mode;
    };
    for (F f : {F{"Browser/start-vesk-browser", "#!/bin/sh\nexec ./firefox \"$@\"\n", 0755},
                F{"Browser/firefox", "\x7f" "ELF stand-in", 0755}, F{"Browser/libxul.so", "library", 0644},
                F{"Browser/VeskBrowser/Data/Browser/profiles.ini", "[General]\n", 0600},
                F{"Browser/VeskBrowser/Docs/ChangeLog.txt", "7.0.1\n", 0644}}) {
      std::string p = JoinPath(tree_, f.path);
      ASSERT_TRUE(MkdirAll(p.substr(0, p.rfind('/')), 0755));
      // Written as 0600 first and given its real mode by chmod, which, unlike the creation of a
      // file, is not subject to the umask. The extraction test later compares these modes.
      ASSERT_TRUE(WriteFileAtomic(p, f.data, 0600));
      ASSERT_EQ(::chmod(p.c_str(), f.mode), 0);
    }
    Outcome r = run(fmt::format("{} release --tree {} --deployment {} --docroot {}/docroot --base https://localhost:47443",
                            RELEASEGEN, tree_, TEST_DEPLOYMENT, dir_));
    ASSERT_EQ(r.status, 0) << r.out;
    dist_ = dir_ + "/docroot/dist/veskbrowser/7.0.1/";
    bundle_ = dist_ + "vesk-browser-linux64-7.0.1_en-US.tar.xz";
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static std::string verifyBundle(const std::string& sig) {
    // The key ID comes from a file of the deployment and also names the key ring: for an ID X the
    // ring is X.asc.
    std::string id = ReadFile(dep("signing_key_id")).value_or("");
    return fmt::format("{} verify-bundle {} {} --keyring {} --key-id {}", DIAG, bundle_, sig, dep(id + ".asc"), id);
  }
  static std::string verifyMar(const std::string& mar) {
    return fmt::format("{} verify-mar {} --cert {} --cert {} --cert {}", DIAG, mar, dep("release_primary_6.5.der"),
                       dep("release_primary.der"), dep("release_secondary.der"));
  }

  static inline std::string dir_, tree_, dist_, bundle_;
};

TEST_F(ReleaseAcceptance, VerifyBundleAcceptsOnlyTheGeneratedSignature) {
  Outcome ok = run(verifyBundle(bundle_ + ".asc"));
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(ok.out, "ok\n");

  std::string id = ReadFile(JoinPath(TEST_DEPLOYMENT, "other_key_id")).value_or("");
  // A well-formed signature over the right bundle, but made with the other key, so the key alone
  // can be the reason for the refusal.
  Outcome sign = run(fmt::format("{} sign {} {} {} {}/other.asc", RELEASEGEN, dep("other-secret.asc"), id, bundle_, dir_));
  ASSERT_EQ(sign.status, 0) << sign.out;
  Outcome other = run(verifyBundle(dir_ + "/other.asc"));
  EXPECT_EQ(other.status, 1);
  // The other key is not in the ring; the one line is ours, none is the
  // OpenPGP library's own.
  EXPECT_THAT(other.out, ::testing::MatchesRegex("openpgp: [^\n]*\n"));

  std::string ring = dep(ReadFile(dep("signing_key_id")).value_or("") + ".asc");
  // Bundle, signature and ring are all the right ones here; only the key ID asked for is not in
  // the ring.
  Outcome badID = run(fmt::format("{} verify-bundle {} {}.asc --keyring {} --key-id 0123456789ABCDEF", DIAG, bundle_,
                                  bundle_, ring));
  EXPECT_EQ(badID.status, 1);
  EXPECT_EQ(badID.out, "no key with ID 0123456789ABCDEF in the key ring\n");

  // A signature over other bytes (the partial update) does not carry over.
  Outcome sigOfOther =
      run(fmt::format("{} sign {} {} {}vesk-browser-linux64-7.0-7.0.1_en-US.incremental.mar {}/mar.asc", RELEASEGEN,
                      dep("bundle-secret.asc"), ReadFile(dep("signing_key_id")).value_or(""), dist_, dir_));
  // Makes sure that signing itself worked, so that the refusal below is about the signature and
  // not about a missing file.
  ASSERT_EQ(sigOfOther.status, 0) << sigOfOther.out;
  Outcome wrong = run(verifyBundle(dir_ + "/mar.asc"));
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.out, "ok\n");
}

TEST_F(ReleaseAcceptance, VerifyMarAcceptsKnownPlusUnknownAndRejectsAChangedByte) {
  std::string complete = dist_ + "vesk-browser-linux64-7.0.1_en-US.mar";
  // The archive also carries a signature by a key that is not among the three certificates given,
  // and this must not make it fail.
  Outcome ok = run(verifyMar(complete));
  EXPECT_EQ(ok.status, 0) << ok.out;
  Outcome partial = run(verifyMar(dist_ + "vesk-browser-linux64-7.0-7.0.1_en-US.incremental.mar"));
  EXPECT_EQ(partial.status, 0) << partial.out;

  std::string mar = ReadFile(complete).value_or("");
  // Keeps the index below in range, as size() - 10 would wrap around for a very short or empty
  // string.
  ASSERT_GT(mar.size(), 100u);
  // Flips a single bit and leaves the length as it was, so only the signature check can notice the
  // change.
  mar[mar.size() - 10] ^= 0x01;  // in the index, after the signatures
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/changed.mar", mar, 0644));
  Outcome bad = run(verifyMar(dir_ + "/changed.mar"));
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "signature verification error\n");

  // Only the certificates named count: the complete archive is signed by
  // release_primary and the unknown key, not by release_secondary.
  Outcome unknown = run(fmt::format("{} verify-mar {} --cert {}", DIAG, complete, dep("unknown.der")));
  EXPECT_EQ(unknown.status, 0) << unknown.out;
  Outcome none = run(fmt::format("{} verify-mar {} --cert {}", DIAG, complete, dep("release_secondary.der")));
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "signature verification error\n");
}

TEST_F(ReleaseAcceptance, ExtractReproducesTheTree) {
  std::string dest = dir_ + "/installed";
  Outcome r = run(fmt::format("{} extract {} {}", DIAG, bundle_, dest));
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> want, got;
  for (auto& e : fs::recursive_directory_iterator(tree_)) want.push_back(fs::relative(e.path(), tree_).string());
  for (auto& e : fs::recursive_directory_iterator(dest)) got.push_back(fs::relative(e.path(), dest).string());
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  // Fatal on a difference, since the loop below looks up each name in both trees. Both lists are
  // sorted first because directory iteration has no fixed order.
  ASSERT_EQ(got, want);
  for (const std::string& rel : want) {
    SCOPED_TRACE(rel);
    struct stat a, b;
    // lstat looks at the entry itself, so a symbolic link would be compared as a link and not as
    // its target.
    ASSERT_EQ(::lstat(JoinPath(tree_, rel).c_str(), &a), 0);
    ASSERT_EQ(::lstat(JoinPath(dest, rel).c_str(), &b), 0);
    // st_mode holds the file type as well as the permissions, so a directory in place of a file is
    // noticed too.
    EXPECT_EQ(a.st_mode, b.st_mode);
    if (S_ISREG(a.st_mode)) {
      // The two fallbacks differ on purpose: if neither file could be read, the comparison still
      // fails.
      EXPECT_EQ(ReadFile(JoinPath(tree_, rel)).value_or("a"), ReadFile(JoinPath(dest, rel)).value_or("b"));
      // In whole seconds, and for regular files only; the times of directories are not compared.
      EXPECT_EQ(a.st_mtime, b.st_mtime);
    }
  }
}

TEST_F(ReleaseAcceptance, MetadataLeadsToTheServedFiles) {
  std::string root = dir_ + "/docroot/veskbrowser/update_3/release/";
  auto listing = installer::GetDownloadsEntry("linux64", "en-US", ReadFile(root + "downloads.json").value_or(""));
  ASSERT_TRUE(listing) << listing.error().What();
  EXPECT_EQ(listing->Version, "7.0.1");
  const std::string base = "https://localhost:47443";
  // Fatal, because the next line cuts off this many characters. What remains is the path below the
  // document root: base + "/dist/x" becomes docroot + "/dist/x".
  ASSERT_TRUE(listing->Entry.Binary.starts_with(base));
  EXPECT_TRUE(FileExists(dir_ + "/docroot" + listing->Entry.Binary.substr(base.size())));
  EXPECT_EQ(listing->Entry.Sig, listing->Entry.Binary + ".asc");

  installer::InstallURLs urls;
  urls.UpdateURLs["release"] = base + "/veskbrowser/update_3/release";
  config::Manifest installed;
  installed.Channel = "release";
  installed.Architecture = "linux64";
  // Older than the release, so the description at this URL has an update to offer.
  installed.Version = "7.0";
  installed.Locale = "en-US";
  auto url = installer::UpdateURL(urls, installed, false);
  ASSERT_TRUE(url);
  auto entry = installer::GetUpdateEntry(ReadFile(dir_ + "/docroot" + url->substr(base.size())).value_or(""));
  // Two levels: the outer result says that the description could be parsed, the inner one that it
  // contains an update.
  ASSERT_TRUE(entry && entry->has_value());
  // The complete archive and the incremental one from 7.0.
  ASSERT_EQ((*entry)->Patch.size(), 2u);
  for (const installer::Patch& p : (*entry)->Patch) {
    SCOPED_TRACE(p.Url);
    std::string mar = ReadFile(dir_ + "/docroot" + p.Url.substr(base.size())).value_or("");
    EXPECT_EQ(p.Size, static_cast<std::int64_t>(mar.size()));
    // A SHA-512 digest is exactly 64 bytes; EVP_Digest stores that length in n.
    unsigned char d[64];
    unsigned n = 0;
    EVP_Digest(mar.data(), mar.size(), d, &n, EVP_sha512(), nullptr);
    std::string hex;
    // Two lower-case digits for each byte, 128 in all. The comparison is exact, so the description
    // has to use lower case as well.
    for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", d[i]);
    EXPECT_EQ(p.HashFunction, "SHA512");
    EXPECT_EQ(p.HashValue, hex);
    EXPECT_TRUE(installer::VerifyVeskBrowserMAR(installer::AsBytes(mar)));
  }

  // The installed version's own description offers nothing.
  installed.Version = "7.0.1";
  auto current = installer::UpdateURL(urls, installed, false);
  auto none = installer::GetUpdateEntry(ReadFile(dir_ + "/docroot" + current->substr(base.size())).value_or(""));
  // Having no update is a successful answer with an empty value, not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace cloistra
