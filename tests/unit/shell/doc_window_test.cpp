/*
 * Tests the opening of document windows, by direct calls to open_doc_window and through the
 * command of the same name. An unknown page or a bad id must come back as an error text, with no
 * window made and no output sent. The label is built from page and id, so a second request for the
 * same pair reaches the window already open. TestApp records notices and take_output empties that
 * record, so a test drains it before the step it wants to observe.
 */
#include "shell/doc_window.h"

#include <gtest/gtest.h>

#include "shell/setup.h"
#include "support/invoke.h"

namespace morva::doc_window {
namespace {

using testing::invoke;
using testing::request;

// Reduces the window notices to "label action" strings, in order. It drains the output, so a
// second call reports what happened since the first.
std::vector<std::string> window_actions(testing::TestApp& t) {
  std::vector<std::string> out;
  for (const auto& line : t.take_output())
    if (line.value("notice", "") == "window") out.push_back(line["label"].get<std::string>() + " " + line["action"].get<std::string>());
  return out;
}

TEST(DocWindow, PageAndIdAreCheckedBeforeAnythingOpens) {
  testing::TestApp t(run::make_builder());
  const std::string page_error = "doc window: unknown page", id_error = "doc window: bad file id";
  const struct {
    std::string page, id, error;
  } cases[] = {
      {"Docs", "a", page_error},
      {"doc", "a", page_error},
      {"docs ", "a", page_error},
      {"slides", "a b", page_error},  // the page is tested first
      {"docs", "", id_error},
      {"docs", std::string(129, 'a'), id_error},
      {"docs", "a.b", id_error},
      {"docs", "a b", id_error},
      {"docs", "a/b", id_error},
      {"docs", "caf\xC3\xA9", id_error},
      {"sheets", "x?y=1", id_error},
  };
  for (const auto& c : cases) {
    auto opened = open_doc_window(t.app(), c.page, c.id);
    ASSERT_FALSE(opened) << c.page << " " << c.id;
    EXPECT_EQ(opened.error().text, c.error) << c.page << " " << c.id;
  }
  EXPECT_TRUE(t.app().windows().empty());
  EXPECT_TRUE(t.take_output().empty());
}

TEST(DocWindow, OneWindowPerDocumentBroughtBackWithoutReloading) {
  testing::TestApp t(run::make_builder());
  ASSERT_TRUE(setup::build_main_window(t.app()));
  t.take_output();

  // The prefix has 9 characters and 9 + 119 = 128, the longest id accepted; the table above
  // refuses 129.
  const std::string id = "abc-123_X" + std::string(119, 'z');  // 128 bytes
  const std::string label = "doc-docs-" + id;
  ASSERT_TRUE(open_doc_window(t.app(), "docs", id));
  auto doc = t.app().window(label);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->url(), "app://localhost/w/docs/?id=" + id);
  EXPECT_EQ(doc->geometry()->width, 1100);
  EXPECT_EQ(doc->geometry()->height, 800);
  EXPECT_EQ(doc->is_focused(), true);
  EXPECT_EQ(window_actions(t), std::vector<std::string>{label + " create"});

  // The second call must not add a "create", as that would load the page again and lose its state.
  ASSERT_TRUE(open_doc_window(t.app(), "docs", id));
  EXPECT_EQ(window_actions(t),
            (std::vector<std::string>{label + " unminimize", label + " show", label + " focus"}));
  EXPECT_EQ(t.app().windows().size(), 2u);

  // The same id under another page is another document.
  auto sheets = invoke(t, request("open_doc_window", {{"page", "sheets"}, {"id", id}}));
  EXPECT_EQ(sheets.json, nullptr);
  EXPECT_TRUE(t.app().window("doc-sheets-" + id));
  EXPECT_EQ(t.app().windows().size(), 3u);
}

TEST(DocWindow, OnlyTheMainWindowMayOpenOne) {
  testing::TestApp t(run::make_builder());
  // The last argument is the label of the calling window. No window is open here, so the refusal
  // rests on the label alone.
  auto refused = invoke(t, request("open_doc_window", {{"page", "docs"}, {"id", "a"}}, "doc-docs-b"));
  EXPECT_EQ(refused.json, "Command open_doc_window not allowed by ACL");
  auto missing = invoke(t, request("open_doc_window", {{"page", "docs"}}));
  EXPECT_EQ(missing.json,
            "invalid args `id` for command `open_doc_window`: command open_doc_window missing required key id");
  EXPECT_TRUE(t.app().windows().empty());
}

}  // namespace
}  // namespace morva::doc_window
