// Workload identity federations: one `--federation` value (white-space
// separated key=value words naming the federation's id, audience, one cloud
// and whether it is the primary one) to a SandboxFederation, and the one-line
// text the views show.
#pragma once

#include <map>
#include <string>

#include "cli/internal/base/errors.h"

namespace kovra::sandbox::v1 {
class SandboxFederation;
}  // namespace kovra::sandbox::v1

namespace kovra::cli {

// The cloud of each cloud key a federation value may carry.
const std::map<std::string, std::string>& federationKeyClouds();

// Parses one value; a bad one is a usage error naming --federation.
error parseFederation(const std::string& value, sandbox::v1::SandboxFederation& out);

// "aws arn:… as session, audience sts, token /run/…, primary".
std::string federationText(const sandbox::v1::SandboxFederation& f);

}  // namespace kovra::cli
