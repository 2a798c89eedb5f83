#pragma once
// How the app scheme answers from a source of front-end files: which file a request path
// names, its content type, and for pages the content-security policy with their script hashes.
// The embedded front end serves through these rules, and so can any other source of files.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/asset_provider.h"
#include "framework/ipc.h"
#include "framework/scheme.h"

namespace morva::framework {

// The file under a key ("/channel/index.html"), or nothing.
using AssetGetter = std::function<std::optional<Bytes>(std::string_view key)>;
// The script sources a page's policy allows (see AssetProvider::hashes).
using HashGetter = std::function<std::vector<std::string_view>(std::string_view key)>;

struct PageAnswer {
  std::string key;
  Bytes bytes;
};

// The path of an app-scheme URL: "app://localhost/channel/?x#y" gives "/channel/".
std::string_view request_path(std::string_view url);

// Answers a request path from the source: the path without one trailing "/", percent-decoded
// and without its leading "/" (empty meaning "index.html"), tried as itself, with ".html", with
// "/index.html", then "index.html" alone.
std::optional<PageAnswer> lookup_page(const AssetGetter& get, std::string_view path);
std::optional<PageAnswer> lookup_page(const AssetProvider& assets, std::string_view path);

// The policy with the sources appended to every directive that starts with "script-src".
std::string csp_with_hashes(std::string_view policy, std::span<const std::string_view> sources);

// Content type by extension, else by a look at the content, else "application/octet-stream".
std::string guess_mime(std::string_view path, std::span<const std::uint8_t> content);

// The 200 answer for a page that was found: its content type, plus for HTML the policy with
// the page's hashes when a policy is given.
SchemeResponse page_response(PageAnswer page, const std::optional<std::string>& policy, const HashGetter& hashes);

}  // namespace morva::framework
