#pragma once
// The compiled-in access-control list: the permission manifests and the grants that the main
// and document window capabilities resolve to (generated from config/acl/).

#include <span>

#include "framework/access.h"

namespace morva::acl {

framework::ManifestTable manifest_table();
std::span<const framework::GrantDef> allowed();
std::span<const framework::GrantDef> denied();

// The access table of this configuration; fails only on a window pattern that does not compile.
Result<framework::AccessTable> access_table();

}  // namespace morva::acl
