/*
 * Opens a separate window for one document, or raises the window already open for it. The command
 * takes page and id from the request, rejects the call if either is missing, and replies with the
 * result of open_doc_window. That function checks both values before it puts them into a label or
 * URL. The label is the key that ties a window to its document: app.window(label) finds it again,
 * so no list of open windows is kept here.
 */
#include "shell/doc_window.h"

#include <algorithm>
#include <string_view>

#include "framework/args.h"
#include "shell/commands.h"
#include "shell/menu.h"
#include "shell/setup.h"
#include "shell/shell_nav.h"

namespace morva::doc_window {

namespace args = framework::args;
using framework::App;

namespace {

// name is both the accepted argument and a URL path segment; title_word goes into the window
// title.
struct Page {
  std::string_view name;
  std::string_view title_word;
};
constexpr Page kPages[] = {{"docs", "Docs"}, {"sheets", "Sheets"}, {"books", "Books"}};

// Only characters that need no escaping in a label or a URL.
bool is_file_id(std::string_view id) {
  // all_of is true for an empty string, so emptiness needs its own test.
  return !id.empty() && id.size() <= kMaxFileId && std::ranges::all_of(id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

Result<> open_doc_window(App& app, const std::string& page, const std::string& id) {
  const auto* kind = std::ranges::find(kPages, std::string_view(page), &Page::name);
  if (kind == std::end(kPages)) return fail("doc window: unknown page");
  if (!is_file_id(id)) return fail("doc window: bad file id");

  // Page "docs" with id "a1" gives "doc-docs-a1". No page name contains a dash, so two different
  // pairs cannot share a label, even though ids may contain dashes.
  const std::string label = "doc-" + page + "-" + id;
  if (auto open = app.window(label)) {
    // Brought forward as it is: its page is neither reloaded nor navigated.
    (void)open->unminimize();
    (void)open->show();
    return open->set_focus();
  }

  framework::WindowConfig entry;
  entry.label = label;
  entry.create = false;
  entry.url = "w/" + page + "/?id=" + id;
  entry.title = std::string(menu::kBrand) + " " + std::string(kind->title_word);
  entry.width = 1100;
  entry.height = 800;
  entry.min_width = 640;
  entry.min_height = 480;
  entry.center = true;
  entry.zoom_hotkeys_enabled = true;

  // The main window's page hooks; no download hook, and a close request closes for good.
  auto builder = framework::WindowBuilder::from_config(app, entry);
  builder.initialization_script(setup::kOsMarkerScript);
  builder.on_navigation([&app](const std::string& url) { return shell_nav::on_navigation_text(app, url); });
  builder.on_new_window(shell_nav::on_new_window);
  MORVA_TRY(builder.build());
  return {};
}

void open_doc_window_command(App& app, const framework::InvokeRequest& call, const framework::Responder& responder) {
  auto page = args::required<std::string>(call, "page");
  if (!page) return responder.reject(page.error());
  auto id = args::required<std::string>(call, "id");
  if (!id) return responder.reject(id.error());
  commands::reply(responder, open_doc_window(app, *page, *id));
}

}  // namespace morva::doc_window
