// The generated asset table, linked in from one of the asset-table libraries
// (the default deployment or the test deployment).
#pragma once

#include <cstddef>

namespace cloistra::data::detail {

struct AssetEntry {
  const char* name;
  const unsigned char* gz;  // one gzip member
  std::size_t size;
};

extern const AssetEntry kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;

// Short texts of the deployment that are not files (a key identifier),
// ended by an entry whose name is null.
struct DeploymentValue {
  const char* name;
  const char* value;
};
extern const DeploymentValue kDeploymentValues[];

}  // namespace cloistra::data::detail
