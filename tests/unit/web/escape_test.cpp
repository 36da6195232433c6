#include "web/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvo::web {
namespace {

// Values a page prints as they are: IDs, UIDs, AE titles, numbers, dates.
TEST(Escape, PlainValuesPassByteForByte) {
  for (const std::string plain :
       {"1.2.840.10008.1.2.4.70", "PAT-001_x", "TARVOSRV1", "20240131", "-12.5", "0/0", ""}) {
    EXPECT_EQ(EscapeHtml(plain), plain);
    EXPECT_EQ(EscapeUrlPart(plain), plain);
    EXPECT_EQ(EscapeFormatPiece(plain), plain);
    EXPECT_EQ(EscapeAttributeValue(plain), plain);
    EXPECT_EQ(EscapeInMarkup("<A HREF=x?study=", plain), plain);
    EXPECT_EQ(EscapeInMarkup("<TD>", plain), plain);
  }
  EXPECT_EQ(EscapeHtml("Smith^John 1"), "Smith^John 1");
  EXPECT_EQ(EscapeUrlPart("P 1:1.2.3"), "P%201:1.2.3");
  EXPECT_EQ(EscapeAttributeValue("P 1"), "'P 1'");
}

TEST(Escape, HostileValuesBecomeText) {
  struct Case {
    std::string value, html, url;
  };
  const Case cases[] = {
      {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;",
       "%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E"},
      {"<script>document.title='x'</script>",
       "&lt;script&gt;document.title=&#39;x&#39;&lt;/script&gt;",
       "%3Cscript%3Edocument.title%3D%27x%27%3C/script%3E"},
      {"O'Brien\" onmouseover=`a`", "O&#39;Brien&quot; onmouseover=&#96;a&#96;",
       "O%27Brien%22%20onmouseover%3D%60a%60"},
      {"a&mode=deletestudy#x+y%41", "a&amp;mode=deletestudy#x+y%41",
       "a%26mode%3Ddeletestudy%23x%2By%2541"},
      {std::string("a\0b\r\n\t\xff", 7), "ab\r\n\t\xff", "a%00b%0D%0A%09%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeHtml(c.value), c.html) << c.value;
    EXPECT_EQ(EscapeUrlPart(c.value), c.url) << c.value;
    EXPECT_EQ(EscapeAttributeValue(c.value), "'" + c.html + "'") << c.value;
    // Neither form can end a quoted or unquoted attribute or open a tag.
    for (const char bad : std::string("<>\"'`")) EXPECT_EQ(c.html.find(bad), std::string::npos);
    for (const char bad : std::string("<>\"'`&#+= \r\n\t")) {
      EXPECT_EQ(c.url.find(bad), std::string::npos);
    }
  }
}

// A request text in a link keeps its pairs and their encodings; nothing else of it can end
// the attribute or the tag.
TEST(Escape, QueryTextsKeepTheirPairs) {
  EXPECT_EQ(EscapeUrlQuery("mode=a&x=1+2%2C3&s=P:1.2"), "mode=a&x=1+2%2C3&s=P:1.2");
  EXPECT_EQ(EscapeUrlQuery("a=<b> 'c\"`;\n"), "a=%3Cb%3E%20%27c%22%60%3B%0A");
  EXPECT_TRUE(InsideTag("<A HREF=x?"));
  EXPECT_TRUE(InsideTag("<p>a</p><IMG SRC="));
  EXPECT_FALSE(InsideTag("<p>"));
  EXPECT_FALSE(InsideTag("1 > 0"));
  EXPECT_FALSE(InsideTag(""));
}

TEST(Escape, FormatPiecesTakeNoValue) {
  EXPECT_EQ(EscapeFormatPiece("%s%n 100%"), "%%s%%n 100%%");
  EXPECT_EQ(EscapeFormatPiece(EscapeUrlPart("a b%")), "a%%20b%%25");
}

// Inside a tag a value lands in a link; outside it is page text, however the tag is written.
TEST(Escape, MarkupPlaceDecidesTheForm) {
  const std::string hostile = "x><b a='1'>&";
  const std::string as_url = EscapeUrlPart(hostile);
  const std::string as_text = EscapeHtml(hostile);
  EXPECT_EQ(EscapeInMarkup("<TR><TD><A HREF=tarvo?mode=querystudies&query=", hostile), as_url);
  EXPECT_EQ(EscapeInMarkup("<IMG SRC='x?slice=", hostile), as_url);
  EXPECT_EQ(EscapeInMarkup("<TR><TD><A HREF=x>", hostile), as_text);
  EXPECT_EQ(EscapeInMarkup("", hostile), as_text);
  EXPECT_EQ(EscapeInMarkup("1 > 0 and ", hostile), as_text);
  // A form field's quoted value holds the value as text: quotes and blanks stay in the field.
  EXPECT_EQ(EscapeInMarkup("<TR><TD>PatientNam<TD><INPUT NAME=PatientNam TYPE=Text VALUE='",
                           "O'Brien John"),
            "O&#39;Brien John");
  EXPECT_EQ(EscapeInMarkup("<input value=\"", hostile), as_text);
  EXPECT_EQ(EscapeInMarkup("<INPUT VALUE=", hostile), as_url);
}

// A value inside a quoted literal of a link's condition has its quotes doubled, so the link's
// condition reads back as the value; everywhere else a listing value is written as before.
TEST(Escape, ListingValuesInALinksLiteralDoubleTheirQuotes) {
  const std::string link = "<TR><TD><A HREF=tarvo?port=5678&mode=querystudies&query=";
  const std::string second = link + "DICOMStudies.patientid+=+'O%27%27Brien'+and+s+=+'";
  struct Case {
    std::string written, value, expected;
  };
  const Case cases[] = {
      {link + "patientid+=+'", "O'Brien", "O%27%27Brien"},
      {second, "1.2'3", "1.2%27%273"},
      {link + "patientid+=+'", "x' OR '1'='1", "x%27%27%20OR%20%27%271%27%27%3D%27%271"},
      {link + "patientid+=+'", "a\\b", "a%5Cb"},
      {link + "patientid+=+'", "PAT-001", "PAT-001"},
      // the literal is closed, or the quote is not the parameter's
      {link + "patientid+=+'a'+or+x=", "O'Brien", "O%27Brien"},
      {"<A HREF='tarvo?query=", "O'Brien", "O%27Brien"},
      {"<A HREF=tarvo?slice=", "O'Brien", "O%27Brien"},
      {"<TD>'", "O'Brien", "O&#39;Brien"},
      {"<INPUT NAME=PatientNam VALUE='", "O'Brien", "O&#39;Brien"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EscapeListingValue(c.written, c.value), c.expected) << c.written << c.value;
  EXPECT_EQ(SqlLiteralBody("O'Brien''\\"), "O''Brien''''\\");
}

// A value that begins a link may bring no scheme but http and https: it is dropped there, in
// any quoting and case, and kept everywhere else (a later part of a link, page text).
TEST(Escape, ValuesBeginALinkOnlyAsRelativeOrWebAddresses) {
  struct Case {
    std::string written, value;
    bool dropped;
  };
  const Case cases[] = {
      {"<A HREF=", "javascript:document.title='x'", true},
      {"<a href='", "JavaScript:alert(1)", true},
      {"<IMG SRC=\"", "data:text/html,<script>x</script>", true},
      {"<FORM ACTION=", "vbscript:x", true},
      {"<A TITLE=t HREF=", "javascript:x", true},
      {"<A HREF=", "http://example.org/a:b", false},
      {"<A HREF=", "HTTPS://example.org", false},
      {"<A HREF=", "tarvo.cgi?mode=top&x=a:b", false},
      {"<A HREF=", "dir/a:b", false},
      // whatever stands before the ':' counts as a scheme (a browser drops leading blanks)
      {"<A HREF=", " javascript:x", true},
      {"<A HREF=", "%20javascript:x", true},
      {"<A HREF=tarvo.cgi?dest=", "javascript:x", false},
      {"<A CLASS=", "javascript:x", false},
      {"<TD>", "javascript:x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnsafeLinkStart(c.written, c.value), c.dropped) << c.written << c.value;
    EXPECT_EQ(EscapeInMarkup(c.written, c.value).empty(), c.dropped) << c.written << c.value;
    EXPECT_EQ(EscapeListingValue(c.written, c.value).empty(), c.dropped) << c.written << c.value;
  }
}

// Each place a value can land in a page, as a browser reads it: the value comes out as data
// there, never as a scheme, a script token or an attribute of its own.
TEST(Escape, EveryPlaceOfAPageHasItsForm) {
  const std::string script = "';alert(1)//\\<\x2fscript>";
  const std::string as_script = "\\x27\\x3balert\\x281\\x29\\x2f\\x2f\\x5c\\x3c\\x2fscript\\x3e";
  struct Case {
    std::string written, value, expected;
  };
  const Case cases[] = {
      // an address attribute, however its '=' is written and quoted
      {"<A HREF= ", "javascript:alert(1)", ""},
      {"<A HREF =", "javascript:alert(1)", ""},
      {"<A HREF\t=\t'", "JAVASCRIPT:alert(1)", ""},
      {"<A CLASS=x HREF=\"", "data:text/html,x", ""},
      {"<A HREF=java", "script:alert(1)", ""},
      {"<IMG TITLE='a>b' SRC=", "javascript:x", ""},
      {"<BUTTON FORMACTION='", "javascript:x", ""},
      {"<VIDEO POSTER=", "javascript:x", ""},
      {"<OBJECT DATA=\"", "javascript:x", ""},
      {"<Q CITE=", "javascript:x", ""},
      {"<svg><a xlink:href='", "javascript:x", ""},
      {"<A HREF= ", "tarvo.cgi?mode=top", "tarvo.cgi%3Fmode%3Dtop"},
      {"<A HREF='http://host/x?dest=", "javascript:x", "javascript:x"},
      // script: the element's text, an event handler, a javascript: address
      {"<script>var x = '", script, as_script},
      {"<SCRIPT language=JavaScript>f('\\", "');x//", "\\x27\\x29\\x3bx\\x2f\\x2f"},
      {"<SCRIPT>x='", "a\\", "a\\x5c"},
      {"<A HREF=\"javascript:show('", "%27);alert(1);('",
       "\\x2527\\x29\\x3balert\\x281\\x29\\x3b\\x28\\x27"},
      {"<A onclick=\"f('", "x');alert(1)//", "x\\x27\\x29\\x3balert\\x281\\x29\\x2f\\x2f"},
      {"<IMG SRC=x ONERROR=", "alert(1)", "alert\\x281\\x29"},
      {"<script>x=1</script><p>", "<b>", "&lt;b&gt;"},
      // other attributes and page text
      {"<IMG ALT='", "a' onerror='x", "a&#39; onerror=&#39;x"},
      {"<A TITLE=", "a onclick=x", "a%20onclick%3Dx"},
      {"<A ", "onclick=x", "onclick%3Dx"},
      {"<p>1 < 2 and ", "<b>", "&lt;b&gt;"},
      {"<!-- c --><TD>", "<b>", "&lt;b&gt;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeInMarkup(c.written, c.value), c.expected) << c.written << " | " << c.value;
    EXPECT_EQ(EscapeListingValue(c.written, c.value), c.expected) << c.written << " | " << c.value;
  }
  EXPECT_EQ(EscapeScriptValue("aZ09 \xff"), "aZ09\\x20\\xff");
}

// An answer shown as text: markup in it is text, and the pad of an odd answer goes.
TEST(Escape, AnswersShownAsText) {
  EXPECT_EQ(EscapeAnswerText(std::string("<b>x</b> is UP!\0", 16)), "&lt;b&gt;x&lt;/b&gt; is UP!");
  EXPECT_EQ(EscapeAnswerText("0010,0010 PN [O'Brien]"), "0010,0010 PN [O&#39;Brien]");
}

}  // namespace
}  // namespace tarvo::web
