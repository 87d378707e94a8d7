// The default deployment, as every user's launcher embeds it.
#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data/asset.h"
#include "installer/metadata.h"
#include "installer/signature.h"

namespace cloistra::installer {
namespace {

TEST(DefaultDeployment, SigningKeyLetsTheProgramStartForYears) {
  LoadTrustAnchors();  // stops the program on a bad anchor
  std::string id = data::MustDeploymentValue("signing_key_id");
  std::string keys = data::MustAsset("installer/" + id + ".asc");
  // Loads the key ring as of 3650 days from now instead of today, so the test looks at the future
  // state of the embedded key.
  const std::time_t tenYears = std::time(nullptr) + 10LL * 365 * 86400;
  auto r = BundleKeyRing::Load(keys, id, tenYears);
  EXPECT_TRUE(r) << r.error().What();
}

TEST(DefaultDeployment, EndpointsArePlaceholders) {
  const InstallURLs& u = installURLs();
  for (const auto* table : {&u.DownloadsURLs, &u.DownloadsKerrows, &u.UpdateURLs, &u.UpdateKerrows}) {
    for (const char* channel : {"release", "alpha"}) {
      // Must stop the test on a missing channel, since at() below would throw.
      ASSERT_TRUE(table->contains(channel));
      std::string host = table->at(channel).substr(table->at(channel).find("://") + 3);
      host = host.substr(0, host.find('/'));
      EXPECT_TRUE(host.ends_with(".invalid") || host.ends_with(".example")) << host;
    }
  }
}

}  // namespace
}  // namespace cloistra::installer
