#include "web/markup_answer.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvo::web {
namespace {

// A server that the request names fills a page's format; its answer is markup only when every
// tag is one the format writes, with values in the form their place gives them.
TEST(MarkupAnswer, OnlyTheFormatsTagsWithEscapedValuesStandAsMarkup) {
  const std::string row =
      "<TR><TD><A HREF=tarvo.cgi?port=5678&mode=querystudies&query=patientid+=+'%s'>%0.0s "
      "%0.0s%s</A><TD>%s</TR>";
  const std::string field = "<TR><TD>Name<TD><INPUT NAME=Name TYPE=Text VALUE='%s'></TR>";
  const std::string option = "<option value='%s'>%0.0s%s</option>";
  struct Case {
    std::string format, answer;
    bool fits;
  };
  const Case cases[] = {
      // what the server writes for honest and hostile stored values
      {row,
       "<TR><TD><A HREF=tarvo.cgi?port=5678&mode=querystudies&query=patientid+=+'O%27%27B%20"
       "1'> O'B 1</A><TD>&lt;img src=x&gt;</TR><TR><TD><A HREF=tarvo.cgi?port=5678&mode="
       "querystudies&query=patientid+=+'P2'> P2</A><TD>M</TR>",
       true},
      {field, "<TR><TD>Name<TD><INPUT NAME=Name TYPE=Text VALUE='O&#39;Brien x'></TR>", true},
      {option, "<option value='ARCHIVE'>ARCHIVE</option><option value='B'>B</option>", true},
      {option, "", true},
      // a peer's markup
      {row, "<TR><TD><script>document.title='x'</script></TR>", false},
      {row, "<TD><img src=x onerror=alert(1)>", false},
      {row,
       "<TR><TD><A HREF=tarvo.cgi?port=5678&mode=querystudies&query=patientid+=+'x' "
       "onmouseover=alert(1) '> x</A></TR>",
       false},
      {field, "<TR><TD>Name<TD><INPUT NAME=Name TYPE=Text VALUE='x' autofocus onfocus='a'></TR>",
       false},
      {option, "<option value='A'>A</option><option value='x'>x</option><svg onload=a>", false},
      {"<A HREF=%s>%s</A>", "<A HREF=javascript:alert(1)>x</A>", false},
      {"<A HREF=%s>%s</A>", "<A HREF=dir/x.html>x</A>", true},
      {"<A onclick=\"f('%s')\">x</A>", "<A onclick=\"f('a\\x27\\x29')\">x</A>", true},
      {"<A onclick=\"f('%s')\">x</A>", "<A onclick=\"f('a');alert(1)//')\">x</A>", false},
      // formats that hold no tag, or a script element, let no markup through
      {"%s %s", "<b>x</b>", false},
      {"<script>var a='%s'</script>", "<script>var a='1'</script>", false},
      {"", "plain", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AnswerFitsFormat(c.answer, c.format), c.fits) << c.format << "\n" << c.answer;

  // A fitting answer is written in HTML mode, any other as text; the pad byte goes.
  const std::string odd = "<option value='A'>A</option>\n";
  EXPECT_EQ(ShownAnswer(odd + '\0', option), odd);
  EXPECT_EQ(ShownAnswer("<b>x</b>", option), "&lt;b&gt;x&lt;/b&gt;");
  EXPECT_EQ(ShownAnswer("<b>x</b>", ""), "&lt;b&gt;x&lt;/b&gt;");
}

}  // namespace
}  // namespace tarvo::web
