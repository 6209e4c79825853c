/*
 * Reads a deployment manifest from an already parsed JSON value through the generic record reader.
 */
#include "parts/manifest.hpp"

namespace brannix::parts::manifest {

platform::Result<DeploymentManifest> read_manifest(const boost::json::value& data) {
  return platform::json::read<DeploymentManifest>(data);
}

}  // namespace brannix::parts::manifest
