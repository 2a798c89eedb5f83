/*
 * Feeds small HTML texts to the inline script scanner and compares the script bodies it finds, in
 * order. The cases cover what opens a script, what closes it, and which surrounding constructs
 * hide one.
 */
#include "base/html_scripts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Copies each body into a string so that a whole result can be compared with a literal list.
std::vector<std::string> scripts(std::string_view html) {
  std::vector<std::string> out;
  for (const auto text : morva::html_scripts::inline_scripts(html)) out.emplace_back(text);
  return out;
}

using Texts = std::vector<std::string>;

TEST(HtmlScripts, InlineScriptsInDocumentOrder) {
  EXPECT_EQ(scripts("<head><script>a()</script></head><body><script type=module>\nb()\n</script></body>"),
            (Texts{"a()", "\nb()\n"}));
  // An empty script still counts: the result is one empty string, not an empty list.
  EXPECT_EQ(scripts("<script></script>"), (Texts{""}));
  EXPECT_EQ(scripts("<p>no scripts</p>"), Texts{});
}

TEST(HtmlScripts, ScriptsWithSrcAreSkipped) {
  EXPECT_EQ(scripts("<script src=/app.js></script><script>x</script>"), (Texts{"x"}));
  // The attribute name decides, in either case, and a src without a value is enough to skip the
  // script.
  EXPECT_EQ(scripts("<SCRIPT SRC='/a.js'></SCRIPT><script defer src></script>"), Texts{});
  // "data-src" is another attribute, and a quoted value may say anything.
  EXPECT_EQ(scripts("<script data-src=\"/a.js\" title='src=x'>y</script>"), (Texts{"y"}));
}

TEST(HtmlScripts, TagNamesAndEndTagsIgnoreCase) {
  EXPECT_EQ(scripts("<ScRiPt>a</sCrIpT><script>b</SCRIPT >"), (Texts{"a", "b"}));
  EXPECT_EQ(scripts("<script>c</script\t>"), (Texts{"c"}));
  // The end tag's name may be followed by a blank or a slash before the ">".
  EXPECT_EQ(scripts("<script>d</script/>"), (Texts{"d"}));
}

TEST(HtmlScripts, QuotedAttributeValuesMayHoldGreaterThan) {
  EXPECT_EQ(scripts("<script nonce=\"a>b\">x</script>"), (Texts{"x"}));
  EXPECT_EQ(scripts("<script data-x='>' >y</script>"), (Texts{"y"}));
  // A quoted ">" in another element does not open a script either.
  EXPECT_EQ(scripts("<div title=\"<script>\">z</div><script>w</script>"), (Texts{"w"}));
}

TEST(HtmlScripts, TextThatOnlyLooksLikeAnEndTagStaysInTheScript) {
  // "</scripts>" goes on with another letter and "</scrip'" stops one short, so neither ends the
  // script.
  EXPECT_EQ(scripts("<script>s = '</scripts>'; t = '</scrip'</script>"), (Texts{"s = '</scripts>'; t = '</scrip'"}));
  EXPECT_EQ(scripts("<scripts>x</scripts><script>y</script>"), (Texts{"y"}));
}

TEST(HtmlScripts, CommentsAndRawTextHideScripts) {
  EXPECT_EQ(scripts("<!-- <script>hidden()</script> --><script>shown()</script>"), (Texts{"shown()"}));
  EXPECT_EQ(scripts("<!--><script>a</script>"), (Texts{"a"}));  // "<!-->" is a whole comment
  // The contents of style and textarea are text up to their own end tags, so the script tags
  // inside them open nothing.
  EXPECT_EQ(scripts("<style>/* <script>x</script> */</style><textarea><script>y</script></textarea><script>z</script>"),
            (Texts{"z"}));
  // The script's own text is not parsed as HTML.
  EXPECT_EQ(scripts("<script>a = '<!--'</script><script>b</script>"), (Texts{"a = '<!--'", "b"}));
}

TEST(HtmlScripts, UnterminatedInputEndsTheScan) {
  EXPECT_EQ(scripts("<script>a</script><script>never closed"), (Texts{"a"}));
  EXPECT_EQ(scripts("<script>a</script><script"), (Texts{"a"}));
  // The open comment swallows the rest of the input, including a complete script; what was found
  // before it is kept.
  EXPECT_EQ(scripts("<script>a</script><!-- open comment <script>b</script>"), (Texts{"a"}));
  // Without its ">" the end tag is incomplete, so "a" is not reported at all.
  EXPECT_EQ(scripts("<script>a</script"), Texts{});
}

}  // namespace
