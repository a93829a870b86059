// qt/update/: the updater: the page's updater service (service_updater.cpp),
// the manifest and versions (this header), the package's minisign signature
// (update_signature.h) and its installation over the running executable
// (update_install.h). Only the service touches Qt; the rest is pure code.
//
// The update manifest the updater reads from its endpoint, and semantic
// versions. Manifest: a JSON object with "version" (a semantic version),
// optional "notes" and "pub_date" (strings), and "platforms", a map from
// target name to {"url", "signature"}. Pure code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace cvn::platform::update {

struct SemanticVersion {
    unsigned long long major = 0, minor = 0, patch = 0;
    std::string pre_release;  // without "-"; empty when none
};

// MAJOR.MINOR.PATCH[-PRE][+BUILD], without leading zeros in numbers.
std::optional<SemanticVersion> parse_version(std::string_view text);

// <0, 0, >0 by semantic-version precedence (build metadata ignored).
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

struct Manifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;        // of the package for the target
    std::string signature;  // base64 of its minisign signature file
    OrderedJson raw;        // the manifest as it came
};

// Reads the manifest for `target`. The package URL must be https, or http to
// the loopback when `allow_local` (test builds).
Result<Manifest> parse_manifest(std::string_view body, std::string_view target, bool allow_local);

// The endpoint with "{{target}}" replaced by `target`.
std::string endpoint_for(std::string endpoint, std::string_view target);

}  // namespace cvn::platform::update
