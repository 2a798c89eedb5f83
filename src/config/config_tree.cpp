/*
 * Turns the compiled-in app.json and the release settings into the framework's configuration, and
 * derives the package description from the result. build() is the entry: it runs read_tree(),
 * which copies the literal values section by section, has the content-security policy composed
 * from the host names, and last fills the deployment values into the plugin sections. Failures
 * travel two ways, as returned errors and as exceptions of the JSON library, and build() merges
 * both into one error text. package_info() works on a finished tree.
 */
#include "config/config_tree.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "config/config_text.h"
#include "net/url.h"

namespace morva::config_tree {
namespace {

using framework::AppConfig;
using release_settings::ReleaseSettings;

// The separator is added only once the result holds something, so {"a", "b"} gives "a b" with no
// leading space, and an empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view separator = " ") {
  std::string out;
  for (const auto& part : parts) out.append(out.empty() ? "" : separator).append(part);
  return out;
}

std::string https(const std::string& host) { return "https://" + host; }
std::string wss(const std::string& host) { return "wss://" + host; }

// config/app.json is read strictly: a misspelt key must fail the start, not fall back to a
// default. The refusals read as the library's own, which reports the rest of the tree.
Result<> only_keys(const OrderedJson& object, std::initializer_list<std::string_view> known) {
  if (!object.is_object()) return fail(OrderedJson::type_error::create(302, "expected an object", &object).what());
  // Only unknown keys are refused here; a missing one surfaces when read_tree() asks for it with
  // at().
  for (const auto& [key, value] : object.items())
    if (std::ranges::find(known, std::string_view(key)) == known.end())
      return fail(json_refusal(object, "unknown key \"" + utf8::excerpt(key) + "\""));
  return {};
}

// Release values are filled in here only; the literal file must leave their place empty.
Result<> set_release_value(OrderedJson& object, const std::string& key, const std::string& value) {
  // A key that is already there is refused even when its value is an empty string, so a literal
  // cannot silently compete with the release value.
  if (!object.is_object() || object.contains(key))
    return fail(json_refusal(object, "\"" + key + "\" comes from the release settings"));
  object[key] = value;
  return {};
}

// Returns a pointer into config.plugins, so what the caller writes through it changes the
// configuration itself.
Result<OrderedJson*> plugin_section(AppConfig& config, const std::string& name) {
  auto it = config.plugins.find(name);
  if (it == config.plugins.end())
    return fail(OrderedJson::out_of_range::create(403, "no plugin section \"" + name + "\"", nullptr).what());
  return &it->second;
}

// The library's at() throws for a missing place; the caller turns that into the failure.
Result<> fill_release_values(AppConfig& config, const ReleaseSettings& settings) {
  auto& mobile = MORVA_TRY(plugin_section(config, "deep-link"))->at("mobile");
  // The entries of "mobile" are matched by position: the first gets the product's domain, the
  // second the work one. Swapping them in app.json swaps the hosts.
  MORVA_TRY(set_release_value(mobile.at(0), "host", settings.web_domain));
  MORVA_TRY(set_release_value(mobile.at(1), "host", settings.work_web_domain));
  MORVA_TRY(set_release_value(*MORVA_TRY(plugin_section(config, "updater")), "pubkey", settings.release_key));
  MORVA_TRY(set_release_value(*MORVA_TRY(plugin_section(config, "webBundle")), "base", settings.update_base));
  return {};
}

// Every at(), get() and parse() of the library throws on a malformed tree; build() catches.
Result<AppConfig> read_tree(const ReleaseSettings& settings) {
  auto root = OrderedJson::parse(config_text::get("app.json"));
  MORVA_TRY(only_keys(root, {"productName", "version", "identifier", "app", "build", "bundle", "plugins"}));
  AppConfig config;
  config.product_name = root.at("productName").get<std::string>();
  config.version = root.at("version").get<std::string>();
  config.identifier = root.at("identifier").get<std::string>();

  const auto& app = root.at("app");
  MORVA_TRY(only_keys(app, {"pageGlobalInterface", "macosPrivateInterface", "linuxApplicationId", "windows",
                            "security"}));
  config.page_global_interface = app.at("pageGlobalInterface").get<bool>();
  config.macos_private_interface = app.at("macosPrivateInterface").get<bool>();
  config.linux_application_id = app.at("linuxApplicationId").get<bool>();
  for (const auto& window : app.at("windows").get<std::vector<OrderedJson>>())
    config.windows.push_back(MORVA_TRY(framework::window_from_json(window)));

  const auto& security = app.at("security");
  MORVA_TRY(only_keys(security, {"freezePrototype", "dangerousDisableAssetCspModification",
                                 "assetProtocolEnabled", "capabilities"}));
  // The policy is composed, not read: "csp" is not among the accepted keys, so one written into
  // app.json fails the check above.
  config.security.csp = content_security_policy(settings);
  config.security.freeze_prototype = security.at("freezePrototype").get<bool>();
  config.security.dangerous_disable_asset_csp_modification =
      security.at("dangerousDisableAssetCspModification").get<bool>();
  config.security.asset_protocol_enabled = security.at("assetProtocolEnabled").get<bool>();
  config.security.capabilities = security.at("capabilities").get<std::vector<std::string>>();

  const auto& build = root.at("build");
  MORVA_TRY(only_keys(build, {"devUrl", "frontendDist"}));
  config.dev_url = build.at("devUrl").get<std::string>();
  config.frontend_dist = build.at("frontendDist").get<std::string>();

  const auto& bundle = root.at("bundle");
  MORVA_TRY(only_keys(bundle, {"icon"}));
  config.bundle_icons = bundle.at("icon").get<std::vector<std::string>>();

  const auto& plugins = root.at("plugins");
  MORVA_TRY(only_keys(plugins, {"deep-link", "updater", "webBundle"}));
  // The sections are copied before the release values go in, because fill_release_values() looks
  // them up in config.plugins and not in the parsed text.
  for (const auto& [name, section] : plugins.items()) config.plugins.emplace(name, section);
  MORVA_TRY(fill_release_values(config, settings));
  return config;
}

}  // namespace

std::string content_security_policy(const ReleaseSettings& settings) {
  const auto& h = settings.hosts;
  const std::vector<std::string> directives = {
      "default-src 'self'",
      join({"script-src 'self' 'wasm-unsafe-eval'", https(h.payment_checkout)}),
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' data: blob: https:",
      "font-src 'self' data:",
      join({"connect-src 'self' ipc: http://ipc.localhost https://ipc.localhost data:",
            https(h.product_api), wss(h.product_api), wss(h.product_sfu), https(h.product_sfu),
            https(h.identity_mediator), wss(h.identity_mediator), https(h.work_api), wss(h.work_api),
            wss(h.work_ws), https(h.work_sfu), wss(h.work_sfu), https(h.work_mail)}),
      "media-src 'self' blob: https:",
      "worker-src 'self' blob:",
      join({"frame-src 'self' blob:", https(h.payment_api), https(h.payment_checkout)}),
      "object-src 'none'",
      "base-uri 'self'",
      "form-action 'self'",
      "frame-ancestors 'none'",
  };
  return join(directives, "; ");
}

Result<AppConfig> build(const ReleaseSettings& settings) {
  // The first error is a placeholder that lets the result be assigned inside the try block.
  // Exceptions other than the JSON library's pass through to the caller.
  Result<AppConfig> read = fail("");
  try {
    read = read_tree(settings);
  } catch (const OrderedJson::exception& e) {
    read = fail(e.what());
  }
  if (!read) return fail("configuration tree: " + read.error().text);
  AppConfig& config = *read;
  if (!url::parse(config.dev_url))
    return fail("configuration tree: the development server URL \"" + utf8::excerpt(config.dev_url) +
                           "\" does not parse");
  // config is a reference into read, so without std::move the whole tree would be copied.
  return std::move(config);
}

Result<framework::PackageInfo> package_info(const AppConfig& config) {
  // build() takes the version as plain text, so a malformed one is first refused here.
  auto version = base::SemVer::parse(config.version);
  if (!version)
    return fail("configuration tree: version \"" + utf8::excerpt(config.version) +
                           "\" is not a semantic version");
  return framework::PackageInfo{
      .name = config.product_name,
      .version = std::move(*version),
      .authors = "",
      .description = "Morva \u2014 Secure Team Communication (Native App)",
      .crate_name = "morva-app",
  };
}

}  // namespace morva::config_tree
